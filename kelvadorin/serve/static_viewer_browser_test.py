#!/usr/bin/env python3
"""The static viewer in a real browser: `kdr viewer` writes the page into a folder, nginx on
127.0.0.1 serves it with the sample world's archive beside it, and headless Chromium reads
the archive through the JavaScript reader with range requests; then the same page, with no
archive on the server, opens the archive file picked with its file input.

Checked each time: textures against `kdr show --png` (natural size, pixels read back through
a canvas), the grid of pictures, a hex dump against `kdr show --as raw`, a download against
`kdr cat`, the archive downloaded whole, and the note that decoded records need `kdr serve`; with the archive's URL, also
the page keys, and an archive not there yet said once and opened by Retry once it is there. From nginx's access log: a cold
open of a deep link to a texture asks for the archive at most 3 times (its index is far below
8 MiB), and the picked file is never asked for. Screenshots go to OUT_DIR.

Exits 77 (skipped) when Chromium, its WebDriver, Selenium or nginx is missing.

Usage: static_viewer_browser_test.py KDR SAMPLE_WORLD OUT_DIR
"""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
import viewer_browser as vb  # noqa: E402

SKIP = 77
ARCHIVE = "sample.kdr"
# A cold open and one texture: the head of the file, its metadata and index, the texture.
BUDGET = 3


def archive_requests(nginx):
    return [r for r in nginx.requests() if r[1].endswith(".kdr")]


def check_cold_open(viewer, nginx, expected, failures):
    """A deep link to a texture, opened cold: the picture, the entry's facts, the list
    paged to it, and no more than BUDGET requests for the archive."""
    nginx.requests()
    texture = vb.TEXTURES[0]
    viewer.driver.get(f"{viewer.url}?archive={ARCHIVE}#archive={ARCHIVE}&entry={vb.NAMESPACE}:{texture}")
    detail = viewer.wait_detail(f"{vb.NAMESPACE}:{texture}")
    if detail.get_attribute("data-state") != "ready" or not viewer.css("#picture-box").is_displayed():
        failures.append(f"deep link to {texture}: no picture shown ({viewer.css('#detail-note').text})")
        return
    vb.check_picture(viewer, texture, expected[texture], failures)
    facts = viewer.css("#entry-facts").text
    if "texture" not in facts:
        failures.append(f"deep link to {texture}: facts {facts!r} do not name its kind")
    viewer.wait.until(lambda d: viewer.css("#entries").get_attribute("data-state") == "ready")
    if not viewer.driver.find_elements(vb.By.CSS_SELECTOR, f'#entries tr.selected[data-id="{texture}"]'):
        failures.append(f"deep link to {texture}: the list is not paged to it ({viewer.css('#page-info').text})")
    asked = archive_requests(nginx)
    if len(asked) > BUDGET or any(status != 206 for _, _, status, _ in asked):
        failures.append(f"a cold open and one texture asked for the archive {len(asked)} times: {asked}")


def check_retry(viewer, site, archive, failures):
    """An archive not there yet: its failure said once, and Retry opens it once it is."""
    late = "late.kdr"
    viewer.driver.get(f"{viewer.url}?archive={late}")
    viewer.wait.until(lambda d: viewer.css("#error").is_displayed())
    said = [e.text for e in viewer.driver.find_elements(vb.By.CSS_SELECTOR, ".error, .note") if e.is_displayed() and e.text]
    if len(said) != 1 or late not in said[0]:
        failures.append(f"an archive not there is said {len(said)} times: {said}")
    shutil.copyfile(archive, os.path.join(site, late))
    viewer.css("#retry").click()
    viewer.pick_archive(late)
    if viewer.css("#error").is_displayed():
        failures.append(f"the error stays after a retry that worked: {viewer.css('#error').text!r}")


def check_reader_pages(viewer, kdr, archive, expected, downloads, out_dir, tag, failures):
    vb.check_sizes(viewer, kdr, archive, failures)
    vb.check_textures(viewer, expected, failures)
    viewer.css('#picture-box button[data-zoom="4"]').click()
    viewer.driver.save_screenshot(os.path.join(out_dir, f"static-{tag}-texture.png"))
    vb.check_grid(viewer, failures)
    vb.check_hex_dump(viewer, kdr, archive, failures)
    note = viewer.css("#detail-note").text
    if "kdr serve" not in note:
        failures.append(f"{tag}: an entry without a picture does not say decoded records need kdr serve ({note!r})")
    vb.check_download(viewer, kdr, archive, downloads, failures)
    viewer.driver.save_screenshot(os.path.join(out_dir, f"static-{tag}-bytes.png"))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    if missing := vb.missing(need_nginx=True):
        print(f"static_viewer_browser_test: SKIPPED: {', '.join(missing)} missing: run scripts/install-deps.sh",
              file=sys.stderr)
        sys.exit(SKIP)
    kdr, sample_world, out_dir = sys.argv[1:]
    os.makedirs(out_dir, exist_ok=True)
    failures = []
    with tempfile.TemporaryDirectory(prefix="kdr-static-viewer-") as work:
        site = os.path.join(work, "site")
        vb.kdr_output(kdr, "viewer", site)
        archive = vb.make_archive(kdr, sample_world, site, ARCHIVE)
        expected = {t: vb.expected_picture(kdr, archive, t, work) for t in vb.TEXTURES}
        downloads = os.path.join(work, "downloads")
        os.makedirs(downloads)
        nginx = vb.Nginx(site, os.path.join(work, "nginx"))
        driver = None
        try:
            driver = vb.browser(os.path.join(work, "profile"), downloads)
            viewer = vb.Viewer(driver, f"{nginx.url}index.html")
            check_cold_open(viewer, nginx, expected, failures)
            viewer.pick_archive(ARCHIVE)
            check_reader_pages(viewer, kdr, archive, expected, downloads, out_dir, "url", failures)
            vb.check_page_keys(viewer, failures)
            vb.check_archive_download(viewer, archive, downloads, failures)
            check_retry(viewer, site, archive, failures)

            # The same page with no archive named: it says how to open one, and reads the
            # file picked without asking the server for it.
            driver.get(viewer.url)
            viewer.wait.until(lambda d: viewer.css("#archives").get_attribute("data-state") == "welcome")
            nginx.requests()
            viewer.css("#file-input").send_keys(archive)
            viewer.pick_archive(ARCHIVE)
            check_reader_pages(viewer, kdr, archive, expected, downloads, out_dir, "file", failures)
            os.remove(os.path.join(downloads, ARCHIVE))
            vb.check_archive_download(viewer, archive, downloads, failures)
            if asked := archive_requests(nginx):
                failures.append(f"the picked file was asked for from the server: {asked}")
        except vb.TimeoutException as e:
            failures.append(f"the page did not get there: {e.msg or 'timed out'}")
            driver.save_screenshot(os.path.join(out_dir, "static-timeout.png"))
        finally:
            if driver:
                failures += vb.page_errors(driver)
                driver.quit()
            nginx.stop()
    for f in failures:
        print(f"FAIL {f}", file=sys.stderr)
    print(f"screenshots in {out_dir}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
