#!/usr/bin/env python3
"""What a short kdr run costs as a whole process, beside the programs a user
would compare it with: the CPU time (user + system, from wait4) of

  - `kdr cat ARCHIVE NAMESPACE ID` of one local entry, against `unzip -p` of
    the same file from a zip of the folder `kdr extract` wrote;
  - `kdr --version`, against a C program that links zstd only and prints
    its version.

Each pair runs alternately, after a few unmeasured runs; medians are shown
with their ratio beside the target (PASS/MISS, never fatal). The zip is made
with `zip` when it is installed, with Python's zipfile (deflate) otherwise.
Exits non-zero only when something it runs fails.

Usage: bench/startup_bench.py BUILD_DIR [--runs N]
"""
import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile

CAT_TARGET = 1.1
VERSION_TARGET = 2.0

ZSTD_VERSION_C = r"""
#include <stdio.h>
#include <zstd.h>
int main(void) {
  printf("zstd %s\n", ZSTD_versionString());
  return 0;
}
"""


def cpu_ms(argv):
    """Runs argv with its output discarded; its user + system CPU in ms."""
    with open(os.devnull, "wb") as null:
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1)])
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"startup_bench: {' '.join(argv)} failed")
    return (usage.ru_utime + usage.ru_stime) * 1000


def compare(name, ours, theirs, runs, target):
    for _ in range(3):
        cpu_ms(ours)
        cpu_ms(theirs)
    a, b = [], []
    for _ in range(runs):
        a.append(cpu_ms(ours))
        b.append(cpu_ms(theirs))
    ma, mb = statistics.median(a), statistics.median(b)
    ratio = ma / mb if mb > 0 else float("inf")
    verdict = "PASS" if ratio <= target else "MISS"
    print(f"{name:<34} {ma:7.2f} ms  vs {mb:7.2f} ms  {ratio:5.2f}x  (target <= {target}x)  {verdict}")


def run(argv, **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if r.returncode != 0:
        sys.exit(f"startup_bench: {' '.join(argv)} failed: {r.stderr.strip()}")
    return r.stdout


def zstd_program(work):
    source = os.path.join(work, "zstd_version.c")
    with open(source, "w") as f:
        f.write(ZSTD_VERSION_C)
    flags = shlex.split(run(["pkg-config", "--cflags", "--libs", "libzstd"]))
    program = os.path.join(work, "zstd_version")
    run([os.environ.get("CC", "cc"), "-O2", source, "-o", program] + flags)
    return program


def make_zip(folder, path):
    if shutil.which("zip"):
        run(["zip", "-q", "-r", path, "."], cwd=folder)
        return "zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for root, _, files in os.walk(folder):
            for name in sorted(files):
                full = os.path.join(root, name)
                z.write(full, os.path.relpath(full, folder))
    return "Python's zipfile"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    kdr = os.path.abspath(os.path.join(args.build_dir, "kdr"))
    generator = os.path.abspath(os.path.join(args.build_dir, "sample_world"))
    for program in (kdr, generator):
        if not os.path.exists(program):
            sys.exit(f"startup_bench: {program} not found (build the kdr and sample_world targets)")
    unzip = shutil.which("unzip")

    with tempfile.TemporaryDirectory(prefix="kdr-startup-") as work:
        world = os.path.join(work, "world")
        run([generator, world])
        archive = os.path.join(work, "world.kdr")
        run([kdr, "convert", "-q", "-o", archive, "--portal", os.path.join(world, "client_portal.dat"),
             "--cell", os.path.join(world, "client_cell_1.dat")])
        folder = os.path.join(work, "extracted")
        run([kdr, "extract", "-q", archive, folder])
        # The largest compressed entry: one a reader would fetch on its own.
        entries = [line.split() for line in run([kdr, "ls", archive]).splitlines()]
        label, file_id = max((e for e in entries if e[5] == "zstd"), key=lambda e: int(e[3]))[:2]
        member = f"{label}/{file_id[2:]}.bin"
        if not os.path.exists(os.path.join(folder, member)):
            sys.exit(f"startup_bench: the extracted folder has no {member}")
        zip_path = os.path.join(work, "extracted.zip")
        made_with = make_zip(folder, zip_path)

        print(f"startup: CPU time (user + system) of whole processes, median of {args.runs}, alternating")
        if unzip:
            compare(f"kdr cat {label} {file_id} / unzip -p", [kdr, "cat", archive, label, file_id],
                    [unzip, "-p", zip_path, member], args.runs, CAT_TARGET)
            print(f"  (zip made with {made_with})")
        else:
            print("kdr cat / unzip -p: skipped, unzip is not installed")
        compare("kdr --version / zstd-only C program", [kdr, "--version"], [zstd_program(work)], args.runs,
                VERSION_TARGET)


if __name__ == "__main__":
    main()
