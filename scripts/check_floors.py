#!/usr/bin/env python3
"""Fails when a file of kelvadorin/tools includes a header of a floor above its own.

The tools are built in floors, each calling only those below it (the order is the
one kelvadorin/README.md gives):

    base (error, id_text, text, and tools/base/)  io  net  run  input  image  inspect  extract  patch  sync
    top (dat2kdr, dat_shard, spell_export, kinematics_derivation)

The arrows that still run back up are listed in KNOWN below, each to be taken out as
its module moves to its floor; any other is refused, so none is added. An arrow listed
that no longer exists is refused too, so that the list only ever shrinks.

Usage: check_floors.py REPOSITORY_ROOT
"""

import os
import re
import sys

ORDER = ["base", "io", "net", "run", "input", "image", "inspect", "extract", "patch", "sync", "top"]
BASE_FILES = {"error", "id_text", "text"}

# (including file, included header), relative to kelvadorin/tools.
KNOWN = {
    ("io/archive_output.cpp", "run/archive_writer.hpp"),
    ("image/texture_lookup.hpp", "inspect/record_json.hpp"),
    ("image/texture_lookup.cpp", "inspect/entry_lookup.hpp"),
    ("input/extracted_folder_manifest.cpp", "extract/extract.hpp"),
    ("input/extracted_folder_walk.cpp", "extract/extract.hpp"),
    ("input/extracted_folder.cpp", "extract/extract.hpp"),
    ("input/extracted_folder.cpp", "inspect/integrity.hpp"),
    ("input/extracted_folder.cpp", "kinematics_derivation.hpp"),
    ("input/spell_source.cpp", "inspect/entry_lookup.hpp"),
    ("input/spell_source.cpp", "inspect/integrity.hpp"),
    ("input/spell_source.cpp", "inspect/namespace_check.hpp"),
    ("input/spell_source.hpp", "spell_export.hpp"),
    ("patch/patch_sync_source.hpp", "sync/sync_source.hpp"),
}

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
    found = set()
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
                    found.add((relative, header))
                    if (relative, header) not in KNOWN:
                        refused.append(f"kelvadorin/tools/{relative}:{number}: includes {header}, "
                                       f"a floor above its own ({floor(header)} over {floor(relative)})")
    for relative, header in sorted(KNOWN - found):
        refused.append(f"check_floors: {relative} no longer includes {header}: take it out of KNOWN")
    for line in refused:
        print(line, file=sys.stderr)
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
