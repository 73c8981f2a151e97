#!/usr/bin/env python3
"""Fails when a file of kelvadorin/tools includes a header of a floor above its own.

The tools are built in floors, each calling only those below it (the order is the
one kelvadorin/README.md gives):

    base (error, id_text, text, and tools/base/)  io  net  run  input  image  inspect  extract  patch  sync
    top (dat2kdr, dat_shard, spell_export, kinematics_derivation)

Every arrow that would run back up is refused, naming the line.

Usage: check_floors.py REPOSITORY_ROOT
"""

import os
import re
import sys

ORDER = ["base", "io", "net", "run", "input", "image", "inspect", "extract", "patch", "sync", "top"]
BASE_FILES = {"error", "id_text", "text"}


INCLUDE = re.compile(r'\s*#\s*include\s+"kelvadorin/tools/([^"]+)"')


def floor(relative):
    parts = relative.split("/")
    if len(parts) == 1:
        return "base" if parts[0].rsplit(".", 1)[0] in BASE_FILES else "top"
    if parts[0] not in ORDER:
        raise SystemExit(f"check_floors: kelvadorin/tools/{parts[0]}/ is on no floor; add it to ORDER")
    return parts[0]


def main():
    tools = os.path.join(sys.argv[1], "kelvadorin", "tools")
    refused = []
    for folder, _, names in os.walk(tools):
        for name in sorted(names):
            if not name.endswith((".cpp", ".hpp")) or name.endswith("_test.cpp"):
                continue
            relative = os.path.relpath(os.path.join(folder, name), tools)
            with open(os.path.join(folder, name), encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    included = INCLUDE.match(line)
                    if not included:
                        continue
                    header = included.group(1)
                    if ORDER.index(floor(header)) <= ORDER.index(floor(relative)):
                        continue
                    refused.append(f"kelvadorin/tools/{relative}:{number}: includes {header}, "
                                   f"a floor above its own ({floor(header)} over {floor(relative)})")
    for line in refused:
        print(line, file=sys.stderr)
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
