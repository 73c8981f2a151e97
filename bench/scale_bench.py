#!/usr/bin/env python3
"""What one entry costs as an archive grows: archives of 2,000, 100,000 and
1,000,000 cell records of 64 bytes (made by the scale_archive program), each
with the index-order integrity manifest, and at 1,000,000 also with the first
form, as archives written before it carry (what every reader paid before).

For each it prints:
  - a fresh `kdr cat` of one entry, checked: CPU time (user + system, median
    of runs alternating with the peers below) and its peak resident memory,
    file-backed pages (the binary, its libraries) included, so that it
    bounds the anonymous memory from above;
  - the same entry by `unzip -p` from a zip of the same records (its central
    directory is read whole: what to beat) and by `sqlite3 -A -x` from a
    SQLite archive of them (a B-tree: what to match);
  - a cold `kdr cat URL` (nginx on loopback): requests and bytes asked for;
  - the JavaScript reader's openArchive(URL) + get: requests and bytes;
  - Python Archive(path) + get in one process (median).
And at the largest size, `kdr sync URL` (nginx on loopback) bytes received
and requests, onto an up-to-date copy and onto the release before one where
100 records changed (60 edited to other sizes, 20 added, 20 removed), and
the size of the patch between those two releases; and the static viewer on a
deep link to a texture among as many cell records (requests for the archive).

Targets (PASS/MISS, never fatal): at 1,000,000 entries `kdr cat` within 1.5×
its CPU at 2,000, peak resident memory under 24 MiB, URL reads of at
most 4 requests and 640 KiB; a sync onto an up-to-date copy receives at most
256 KiB, and one across 100 changed records at most 1 MiB. Exits non-zero
only when something it runs fails.

Usage: bench/scale_bench.py BUILD_DIR [--runs N] [--sizes 2000,100000,1000000]
"""
import argparse
import json
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "kelvadorin", "testing"))
import viewer_browser  # noqa: E402  (its Nginx)

BUDGET_REQUESTS = 4
BUDGET_BYTES = 640 * 1024
MEMORY_TARGET_MIB = 24
CPU_GROWTH_TARGET = 1.5
SYNC_SAME_BYTES = 256 * 1024
SYNC_CHANGED_BYTES = 1024 * 1024
SYNC_RELEASE_EDITS = ["--changed", "60", "--added", "20", "--removed", "20"]


def record_id(i):
    return ((0x0100 + i // 64) << 16) | (0x0100 + i % 64)


def run(argv, cwd=None):
    """Runs argv, output discarded; (CPU ms, peak RSS KiB). Spawned, not forked:
    a forked child's peak would count this process's own pages."""
    argv = [argv[0] if os.path.isabs(argv[0]) else shutil.which(argv[0])] + list(argv[1:])
    with open(os.devnull, "wb") as null, tempfile.TemporaryFile() as err:
        pid = os.posix_spawn(argv[0], argv, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1),
                                           (os.POSIX_SPAWN_DUP2, err.fileno(), 2)])
        _, status, usage = os.wait4(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            err.seek(0)
            sys.exit(f"scale_bench: {' '.join(argv)} failed: {err.read().decode(errors='replace')}")
    return (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_maxrss


def peak_kib(argv, work):
    """The peak resident memory of argv in KiB, as GNU time reports it: its
    child is forked from time's own small image, so that the figure is the
    program's, not this Python process's."""
    report = os.path.join(work, "time.txt")
    best = 0
    for _ in range(3):
        run(["/usr/bin/time", "-f", "%M", "-o", report, *argv])
        best = max(best, int(open(report).read().split()[-1]))
    return best


def medians(commands, runs):
    """Each command's median CPU ms and peak RSS KiB, runs alternating."""
    for argv, cwd in commands:
        run(argv, cwd)
    cpu = [[] for _ in commands]
    rss = [[] for _ in commands]
    for _ in range(runs):
        for k, (argv, cwd) in enumerate(commands):
            c, r = run(argv, cwd)
            cpu[k].append(c)
            rss[k].append(r)
    return [(statistics.median(c), max(r)) for c, r in zip(cpu, rss)]


def asked_bytes(requests):
    total = 0
    for _, _, _, ranges in requests:
        for first, last in re.findall(r"(\d+)-(\d+)", ranges):
            total += int(last) - int(first) + 1
    return total


def write_peers(archive, count, zip_path, sqlar_path):
    sys.path.insert(0, os.path.join(SOURCE, "python"))
    import kelvadorin
    with kelvadorin.Archive(archive) as a, zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED) as z, \
            sqlite3.connect(sqlar_path) as db:
        db.execute("CREATE TABLE sqlar(name TEXT PRIMARY KEY, mode INT, mtime INT, sz INT, data BLOB)")
        rows = []
        for i in range(count):
            name = f"vuz/cell/{record_id(i):08X}.bin"
            data = a.get("vuz/cell", record_id(i))
            z.writestr(name, data)
            rows.append((name, 0o100644, 0, len(data), data))
        db.executemany("INSERT INTO sqlar VALUES (?, ?, ?, ?, ?)", rows)


def make_peers(work, count, archive):
    """A zip and a SQLite archive of the same records, named as kdr extract names them.
    Written by another process: the programs measured here are spawned from this
    one, and a spawned child's peak memory counts this process's pages until it
    execs."""
    zip_path = os.path.join(work, f"cells-{count}.zip")
    sqlar_path = os.path.join(work, f"cells-{count}.sqlar")
    if not os.path.exists(zip_path) or not os.path.exists(sqlar_path):
        subprocess.run([sys.executable, __file__, "--write-peers", archive, str(count), zip_path, sqlar_path],
                       check=True)
    return zip_path, sqlar_path


def python_open_get_ms(archive, file_id, runs):
    code = (
        "import sys, time, statistics, kelvadorin\n"
        "t = []\n"
        f"for _ in range({runs}):\n"
        "    s = time.perf_counter()\n"
        f"    with kelvadorin.Archive({archive!r}) as a: a.get('vuz/cell', {file_id})\n"
        "    t.append((time.perf_counter() - s) * 1000)\n"
        "print(statistics.median(t))\n")
    env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python"))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"scale_bench: python open + get failed: {out.stderr}")
    return float(out.stdout)


def js_requests(nginx, name, file_id):
    reader = os.path.join(SOURCE, "web", "reader")
    if not os.path.isdir(os.path.join(reader, "node_modules")):
        return None
    code = (f"import {{ openArchive }} from {os.path.join(reader, 'index.js')!r};\n"
            f"const a = await openArchive({nginx.url + name!r});\n"
            f"await a.get('vuz/cell', {file_id});\n")
    nginx.requests()
    out = subprocess.run(["node", "--input-type=module", "-e", code], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"scale_bench: the JavaScript reader failed: {out.stderr}")
    return nginx.requests()


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--write-peers":
        write_peers(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--sizes", default="2000,100000,1000000")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    kdr = os.path.join(build, "kdr")
    maker = os.path.join(build, "scale_archive")
    os.environ.setdefault("KELVADORIN_LIBRARY", os.path.join(build, "kelvadorin", "capi", "libkelvadorin.so"))
    sizes = [int(s) for s in args.sizes.split(",")]

    with tempfile.TemporaryDirectory(prefix="kdr-scale-") as work:
        www = os.path.join(work, "www")
        os.makedirs(www)
        archives = []
        for count in sizes:
            archives.append((count, "index-order manifest", f"cells-{count}.kdr", []))
            if count == max(sizes):
                archives.append((count, "first-form manifest (before)", f"cells-{count}-first.kdr", ["--first-form"]))
        for count, _, name, flags in archives:
            subprocess.run([maker, os.path.join(www, name), str(count), *flags], check=True)
        nginx = viewer_browser.Nginx(www, os.path.join(work, "nginx"))
        try:
            bare = peak_kib([kdr, "--version"], work)
            base_cpu = None
            print(f"{'entries':>9} {'manifest':<30} {'cat ms':>7} {'peak MiB':>8} {'unzip ms':>9} {'sqlite ms':>10} "
                  f"{'URL req':>8} {'URL KiB':>8} {'JS req':>7} {'JS KiB':>7} {'py ms':>7}")
            misses = []
            for count, form, name, _ in archives:
                path = os.path.join(www, name)
                picked = record_id(count * 2 // 3)
                zip_path, sqlar_path = make_peers(work, count, path)
                out_dir = os.path.join(work, "x")
                os.makedirs(out_dir, exist_ok=True)
                entry = f"vuz/cell/{picked:08X}.bin"
                (cat_ms, _), (unzip_ms, _), (sqlite_ms, _) = medians([
                    ([kdr, "cat", path, "vuz/cell", f"0x{picked:08X}", "-o", os.path.join(work, "one")], None),
                    (["unzip", "-p", zip_path, entry], None),
                    (["sqlite3", "-A", "-x", "-C", out_dir, "-f", sqlar_path, entry], None),
                ], args.runs)
                memory_mib = peak_kib([kdr, "cat", path, "vuz/cell", f"0x{picked:08X}", "-o", os.path.join(work, "one")],
                                      work) / 1024
                nginx.requests()
                run([kdr, "cat", nginx.url + name, "vuz/cell", f"0x{picked:08X}", "-o", os.path.join(work, "one")])
                url = nginx.requests()
                js = js_requests(nginx, name, picked)
                py_ms = python_open_get_ms(path, picked, args.runs)
                js_text = (f"{len(js):>7} {asked_bytes(js) / 1024:>7.0f}" if js is not None else f"{'-':>7} {'-':>7}")
                print(f"{count:>9} {form:<30} {cat_ms:>7.1f} {memory_mib:>8.1f} {unzip_ms:>9.1f} {sqlite_ms:>10.1f} "
                      f"{len(url):>8} {asked_bytes(url) / 1024:>8.0f} {js_text} {py_ms:>7.2f}", flush=True)
                if "before" in form:
                    continue
                if base_cpu is None:
                    base_cpu = cat_ms
                if count == 1_000_000:
                    checks = [
                        (f"kdr cat CPU {cat_ms:.1f} ms within {CPU_GROWTH_TARGET}× the {base_cpu:.1f} ms at {sizes[0]}",
                         cat_ms <= CPU_GROWTH_TARGET * base_cpu),
                        (f"kdr cat peak resident memory {memory_mib:.1f} MiB (all of it: code, libraries and "
                         f"the anonymous memory within it; {bare / 1024:.1f} MiB for kdr --version), under "
                         f"{MEMORY_TARGET_MIB}",
                         memory_mib < MEMORY_TARGET_MIB),
                        (f"kdr cat URL {len(url)} requests, {asked_bytes(url) // 1024} KiB (at most {BUDGET_REQUESTS}, 640)",
                         len(url) <= BUDGET_REQUESTS and asked_bytes(url) <= BUDGET_BYTES),
                    ]
                    if js is not None:
                        checks.append((f"JavaScript reader {len(js)} requests, {asked_bytes(js) // 1024} KiB (at most "
                                       f"{BUDGET_REQUESTS}, 640)", len(js) <= BUDGET_REQUESTS and asked_bytes(js) <= BUDGET_BYTES))
                    for text, ok in checks:
                        print(f"  {'PASS' if ok else 'MISS'}  {text}")
                        if not ok:
                            misses.append(text)
            misses += sync_at_scale(kdr, maker, nginx, www, work, max(sizes))
            misses += viewer_deep_link(kdr, build, work, max(sizes))
        finally:
            nginx.stop()
    return 0


def viewer_deep_link(kdr, build, work, count):
    """The static viewer (headless Chromium, nginx) opened on a deep link to a
    texture of an archive of the sample world's portal records and `count`
    cell records: the archive requests until the picture shows and the list
    is paged to it. Skipped without the browser."""
    print(f"\nthe static viewer, a deep link to a texture among {count} cell records")
    if missing := viewer_browser.missing(need_nginx=True):
        print(f"  SKIP  {', '.join(missing)} missing")
        return []
    world = os.path.join(work, "world")
    cells = os.path.join(work, "cells")
    site = os.path.join(work, "site")
    os.makedirs(cells)
    subprocess.run([os.path.join(build, "sample_world"), world], check=True, capture_output=True)
    for i in range(count):
        file_id = record_id(i)
        with open(os.path.join(cells, f"{file_id:08X}.bin"), "wb") as f:
            f.write(file_id.to_bytes(4, "little") + bytes((i * 7 + k) & 0xFF for k in range(60)))
    viewer_browser.kdr_output(kdr, "viewer", site)
    subprocess.run([kdr, "convert", "-q", "--portal", os.path.join(world, "client_portal.dat"), "--cell", cells,
                    "-o", os.path.join(site, "big.kdr")], check=True)
    shutil.rmtree(cells)
    nginx = viewer_browser.Nginx(site, os.path.join(work, "viewer-nginx"))
    driver = None
    try:
        driver = viewer_browser.browser(os.path.join(work, "profile"), os.path.join(work, "downloads"))
        viewer = viewer_browser.Viewer(driver, f"{nginx.url}index.html")
        texture = viewer_browser.TEXTURES[0]
        nginx.requests()
        driver.get(f"{viewer.url}?archive=big.kdr#archive=big.kdr&entry={viewer_browser.NAMESPACE}:{texture}")
        viewer.wait_detail(f"{viewer_browser.NAMESPACE}:{texture}")
        viewer.wait.until(lambda d: viewer.css("#entries").get_attribute("data-state") == "ready")
        shown = viewer.css("#picture-box").is_displayed()
        paged = bool(driver.find_elements(viewer_browser.By.CSS_SELECTOR, f'#entries tr.selected[data-id="{texture}"]'))
        asked = [r for r in nginx.requests() if r[1].endswith(".kdr")]
    finally:
        if driver:
            driver.quit()
        nginx.stop()
    ok = shown and paged and len(asked) <= BUDGET_REQUESTS
    text = (f"viewer deep link: picture {'shown' if shown else 'NOT shown'}, list {'paged to it' if paged else 'NOT paged'}, "
            f"{len(asked)} requests for the archive (at most {BUDGET_REQUESTS})")
    print(f"  {'PASS' if ok else 'MISS'}  {text}")
    return [] if ok else [text]


def sync_received(kdr, url, target):
    out = subprocess.run([kdr, "sync", "--json", url, target], check=True, capture_output=True, text=True).stdout
    doc = json.loads(out)
    return doc["bytes_received"], doc["requests"]


def sync_at_scale(kdr, maker, nginx, www, work, count):
    """kdr sync of the largest archive onto a copy of itself and onto the
    release before it; the targets, PASS or MISS."""
    name = f"cells-{count}.kdr"
    before = os.path.join(work, "before.kdr")
    subprocess.run([maker, os.path.join(www, "release.kdr"), str(count), *SYNC_RELEASE_EDITS], check=True)
    subprocess.run([maker, before, str(count)], check=True)
    cases = [
        ("up-to-date copy", name, SYNC_SAME_BYTES),
        ("100 records changed", "release.kdr", SYNC_CHANGED_BYTES),
    ]
    print(f"\nkdr sync URL onto a copy of {count} entries")
    misses = []
    for what, source, budget in cases:
        target = os.path.join(work, "target.kdr")
        shutil.copyfile(before, target)
        received, requests = sync_received(kdr, nginx.url + source, target)
        ok = received <= budget
        text = (f"kdr sync, {what}: {received / 1024:.0f} KiB received in {requests} requests "
                f"(at most {budget // 1024} KiB)")
        print(f"  {'PASS' if ok else 'MISS'}  {text}")
        if not ok:
            misses.append(text)
    # The same release as a patch: what it carries beside the 100 records.
    patch = os.path.join(work, "release.patch.kdr")
    made = subprocess.run([kdr, "diff", "-q", before, os.path.join(www, "release.kdr"), "--patch-out", patch],
                          capture_output=True, text=True)
    if made.returncode not in (0, 1) or not os.path.exists(patch):
        sys.exit(f"scale_bench: kdr diff --patch-out failed: {made.stderr}")
    size = os.path.getsize(patch)
    ok = size <= SYNC_CHANGED_BYTES
    text = f"patch across 100 changed records: {size / 1024:.0f} KiB (at most {SYNC_CHANGED_BYTES // 1024} KiB)"
    print(f"  {'PASS' if ok else 'MISS'}  {text}")
    if not ok:
        misses.append(text)
    return misses


if __name__ == "__main__":
    sys.exit(main())
