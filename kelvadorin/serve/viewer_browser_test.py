#!/usr/bin/env python3
"""The archive viewer in a real browser: headless Chromium, driven by Selenium, on `kdr serve`.

Serves the sample world as `sample`, opens the page, picks the archive, opens textures and
checks each picture's size and a grid of its pixels (read back through a canvas) against
`kdr show --png` decoded by Pillow, draws them in the grid, opens a setup and checks its
decoded document against `kdr show`, opens an entry without a decoder and checks the first
line of its hex dump and its download against `kdr cat`, and opens an entry that is not
there and checks that the server's message is shown; the archive downloads whole from its
facts, which offer its boot shard too. Screenshots go to OUT_DIR.

Exits 77 (skipped) when Chromium, its WebDriver or Selenium is missing.

Usage: viewer_browser_test.py KDR SAMPLE_WORLD OUT_DIR
"""

import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
import viewer_browser as vb  # noqa: E402

SKIP = 77


def check_setup(viewer, kdr, archive, failures):
    want = json.loads(vb.kdr_output(kdr, "show", archive, vb.NAMESPACE, vb.SETUP))["record"]
    viewer.filter("setup", vb.SETUP[2:])
    detail = viewer.open_entry(vb.SETUP)
    if detail.get_attribute("data-state") != "ready" or not viewer.css("#json-box").is_displayed():
        failures.append(f"setup {vb.SETUP}: no decoded document ({viewer.css('#detail-note').text})")
        return
    shown = json.loads(viewer.css("#json").get_attribute("textContent"))
    for field in ("id", "parts", "flags"):
        if shown.get(field) != want[field]:
            failures.append(f"setup {vb.SETUP}: {field} is {shown.get(field)!r}, kdr show says {want[field]!r}")


def check_absent(viewer, failures):
    viewer.driver.get(f"{viewer.url}#archive=sample&entry={vb.NAMESPACE}:{vb.ABSENT}")
    detail = viewer.wait_detail(f"{vb.NAMESPACE}:{vb.ABSENT}")
    note = viewer.css("#detail-note")
    if detail.get_attribute("data-state") != "error" or not note.is_displayed() or not note.text.strip():
        failures.append(f"{vb.ABSENT}: state {detail.get_attribute('data-state')!r}, message {note.text!r}")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    if missing := vb.missing():
        print(f"viewer_browser_test: SKIPPED: {', '.join(missing)} missing: run scripts/install-deps.sh", file=sys.stderr)
        sys.exit(SKIP)
    kdr, sample_world, out_dir = sys.argv[1:]
    os.makedirs(out_dir, exist_ok=True)
    failures = []
    with tempfile.TemporaryDirectory(prefix="kdr-viewer-") as work:
        archive = vb.make_archive(kdr, sample_world, work)
        expected = {t: vb.expected_picture(kdr, archive, t, work) for t in vb.TEXTURES}
        downloads = os.path.join(work, "downloads")
        os.makedirs(downloads)
        server = vb.KdrServe(kdr, archive)
        driver = None
        try:
            driver = vb.browser(os.path.join(work, "profile"), downloads)
            viewer = vb.Viewer(driver, server.url)
            viewer.open_page("sample")
            vb.check_archive_download(viewer, archive, downloads, failures, shard=True)
            vb.check_sizes(viewer, kdr, archive, failures)
            vb.check_textures(viewer, expected, failures)
            viewer.css('#picture-box button[data-zoom="4"]').click()
            driver.save_screenshot(os.path.join(out_dir, "viewer-texture.png"))
            vb.check_grid(viewer, failures)
            driver.save_screenshot(os.path.join(out_dir, "viewer-grid.png"))
            check_setup(viewer, kdr, archive, failures)
            driver.save_screenshot(os.path.join(out_dir, "viewer-setup.png"))
            vb.check_hex_dump(viewer, kdr, archive, failures)
            vb.check_download(viewer, kdr, archive, downloads, failures)
            check_absent(viewer, failures)
        except vb.TimeoutException as e:
            failures.append(f"the page did not get there: {e.msg or 'timed out'}")
            driver.save_screenshot(os.path.join(out_dir, "viewer-timeout.png"))
        finally:
            if driver:
                failures += vb.page_errors(driver)
                driver.quit()
            # Nonzero after a crash, or under the sanitizers after a report at exit.
            if (status := server.stop()) != 0:
                failures.append(f"kdr serve exited with status {status} when stopped")
    for f in failures:
        print(f"FAIL {f}", file=sys.stderr)
    if failures and server.stderr:
        print(f"kdr serve said:\n{''.join(server.stderr)}", file=sys.stderr)
    print(f"screenshots in {out_dir}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
