#!/usr/bin/env python3
"""The static viewer in a real browser: `kdr viewer` writes the page into a folder that holds
the sample world's archive, nginx on 127.0.0.1 serves it, and headless Chromium reads the
archive through the JavaScript reader with range requests; then the same page, with no
archive named, opens the archive file picked with its file input.

Checked each time: textures against `kdr show --png` (natural size, pixels read back through
a canvas), the grid of pictures, a hex dump against `kdr show --as raw`, a download against
`kdr cat`, the archive downloaded whole, and the note that decoded records need `kdr serve`; with the archive's URL, also
the page keys, the id filter, the order by size and pictures only paged as `kdr ls` lists them, and an archive not there yet said once and opened by Retry once it is there. From nginx's access log: a cold
open of a deep link to a texture asks for the archive at most 3 times (its index is far below
8 MiB), and the picked file is never asked for.

Also: the page opened with no archive asks its host for nothing but its own files, shows its
drop zone and opens the example beside it; an archive on another origin is read when that host
has the README's CORS lines and named as refused (CORS) when not; the comparison of the archive
with an edited copy (?archive=&compare=, and the two files picked together) lists what was
added, removed and changed without reading a payload, and shows the changed texture before and
after; a texture of 536 million pixels is refused; a file that is no archive is named as such;
and a link to an entry of a picked file, reloaded, opens once the file is picked again.
Screenshots go to OUT_DIR.

Exits 77 (skipped) when Chromium, its WebDriver, Selenium or nginx is missing.

Usage: static_viewer_browser_test.py KDR SAMPLE_WORLD OUT_DIR
"""

import os
import shutil
import struct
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


# The edited copy of the archive: a texture's pixels changed, an entry removed, and a texture
# of 32768 x 16380 pixels added whole (zeros: a few KB stored).
CHANGED = vb.TEXTURES[0]
REMOVED = vb.UNDECODED
HUGE = "0x06F0FFFE"
HUGE_SIZE = (32768, 16380)
DXT1 = 0x31545844


def make_changed_archive(kdr, archive, work, site):
    out = os.path.join(work, "extracted")
    vb.kdr_output(kdr, "extract", archive, out, "--quiet")
    folder = os.path.join(out, vb.NAMESPACE)
    path = os.path.join(folder, f"{CHANGED[2:]}.bin")
    record = bytearray(open(path, "rb").read())
    for i in range(24, len(record)):
        record[i] ^= 0xFF
    open(path, "wb").write(record)
    os.remove(os.path.join(folder, f"{REMOVED[2:]}.bin"))
    w, h = HUGE_SIZE
    data = ((w + 3) // 4) * ((h + 3) // 4) * 8
    with open(os.path.join(folder, f"{HUGE[2:]}.bin"), "wb") as f:
        f.write(struct.pack("<IIIIIi", int(HUGE, 16), 0, w, h, DXT1, data))
        f.truncate(24 + data)  # sparse: nothing written
    new = os.path.join(site, "new.kdr")
    vb.kdr_output(kdr, "convert", "--from-extract", out, "-o", new, "--quiet")
    shutil.rmtree(out)
    return new


def check_first_screen(viewer, nginx, failures):
    """With no archive named the page asks its host for its own files only, shows its drop
    zone and offers the archive beside it, which opens."""
    nginx.requests()
    viewer.driver.get(viewer.url)
    viewer.wait.until(lambda d: viewer.css("#first-screen").is_displayed())
    if not viewer.css("#drop-zone").is_displayed() or not viewer.css("#examples").is_displayed():
        failures.append(f"the first screen shows no drop zone or no example: {viewer.css('#first-screen').text!r}")
        return
    asked = [r for r in nginx.requests() if r[1] != "/index.html" and not r[1].startswith("/static/")]
    if asked:
        failures.append(f"the page with no archive asked its host for {asked}")
    next(a for a in viewer.driver.find_elements(vb.By.CSS_SELECTOR, "#example-links a") if a.text == ARCHIVE).click()
    viewer.pick_archive(ARCHIVE)


def check_other_origin(viewer, nginx, site, work, failures):
    """An archive on another origin (localhost, not 127.0.0.1): read where its host has the
    README's CORS lines, named as refused where it has not."""
    page_origin = nginx.url.rstrip("/")
    lines = vb.readme_block("### The viewer without a server", "nginx").replace("https://viewer.example.org", page_origin)
    other = vb.Nginx(site, os.path.join(work, "nginx-cors"), server_lines=lines)
    try:
        texture = vb.TEXTURES[0]
        url = f"http://localhost:{other.port}/{ARCHIVE}"
        viewer.driver.get(f"{viewer.url}?archive={url}#archive={url}&entry={vb.NAMESPACE}:{texture}")
        detail = viewer.wait_detail(f"{vb.NAMESPACE}:{texture}")
        if detail.get_attribute("data-state") != "ready" or not viewer.css("#picture-box").is_displayed():
            failures.append(f"an archive on another origin with the README's lines: {viewer.css('#detail-note').text!r} "
                            f"{viewer.css('#error').text!r}")
        refused = f"http://localhost:{nginx.port}/{ARCHIVE}"
        viewer.driver.get(f"{viewer.url}?archive={refused}")
        viewer.wait.until(lambda d: viewer.css("#error").is_displayed())
        said = viewer.css("#error-text").text
        if f"{refused}: the server did not allow this page to read it (CORS)" not in said:
            failures.append(f"an archive on another origin without CORS: {said!r}")
    finally:
        other.stop()


def check_compare(viewer, nginx, kdr, archive, new, expected, out_dir, failures):
    """?archive=OLD&compare=NEW lists the changes as kdr diff does, reading no payload (a
    few requests for each archive), and shows the changed texture before and after; the two
    files picked together are compared the same."""
    nginx.requests()
    viewer.driver.get(f"{viewer.url}?archive={ARCHIVE}&compare=new.kdr")
    summary = viewer.css("#compare-summary")
    viewer.wait.until(lambda d: summary.get_attribute("data-state") in ("ready", "error"))
    want = "1 added, 1 removed, 1 changed"
    rows = {(r.get_attribute("data-change"), r.get_attribute("data-id"))
            for r in viewer.driver.find_elements(vb.By.CSS_SELECTOR, "#changes tr[data-id]")}
    if not summary.text.startswith(want) or rows != {("changed", CHANGED), ("removed", REMOVED), ("added", HUGE)}:
        failures.append(f"the comparison says {summary.text!r} and lists {sorted(rows)}")
    asked = [r for r in nginx.requests() if r[1].endswith(".kdr")]
    for name in (ARCHIVE, "new.kdr"):
        if len([r for r in asked if r[1] == f"/{name}"]) > BUDGET:
            failures.append(f"comparing asked for {name} more than {BUDGET} times: {asked}")
    viewer.css(f'#changes tr[data-id="{CHANGED}"]').click()
    detail = viewer.css("#compare-detail")
    viewer.wait.until(lambda d: detail.get_attribute("data-state") == "ready")
    width, height, pixels = expected[CHANGED]
    points = list(pixels)
    got = viewer.driver.execute_script("""
        return ["before", "after"].map((side) => {
          const img = document.querySelector(`#${side} img`);
          if (!img.naturalWidth) return null;
          const c = document.createElement("canvas");
          c.width = img.naturalWidth; c.height = img.naturalHeight;
          const g = c.getContext("2d");
          g.drawImage(img, 0, 0);
          return {size: [img.naturalWidth, img.naturalHeight],
                  pixels: arguments[0].map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data))};
        });""", points)
    before, after = got
    if not before or not after or before["size"] != [width, height] or after["size"] != [width, height]:
        failures.append(f"{CHANGED} before and after: {got and [g and g['size'] for g in got]}")
    else:
        opaque = [(tuple(b), w) for b, w in zip(before["pixels"], pixels.values()) if w[3] == 255]
        if any(b != w for b, w in opaque):
            failures.append(f"{CHANGED} before is not the old texture")
        if before["pixels"] == after["pixels"]:
            failures.append(f"{CHANGED} after shows the same pixels as before")
    viewer.driver.save_screenshot(os.path.join(out_dir, "static-compare.png"))
    viewer.driver.get(viewer.url)
    viewer.wait.until(lambda d: viewer.css("#first-screen").is_displayed())
    viewer.css("#first-file-input").send_keys(f"{archive}\n{new}")
    viewer.wait.until(lambda d: viewer.css("#compare-summary").get_attribute("data-state") in ("ready", "error"))
    if not (said := viewer.css("#compare-summary").text).startswith(want):
        failures.append(f"the two files picked are compared as {said!r}")


def check_compare_without_manifest(viewer, kdr, site, failures):
    """The same world converted without an integrity manifest: nothing is taken for a change,
    and the page says the entries of the same size could not be compared."""
    world = os.path.join(site, "world")
    vb.kdr_output(kdr, "convert", "--portal", os.path.join(world, "client_portal.dat"), "--cell",
                  os.path.join(world, "client_cell_1.dat"), "--no-integrity", "-o", os.path.join(site, "bare.kdr"))
    viewer.driver.get(f"{viewer.url}?archive={ARCHIVE}&compare=bare.kdr")
    viewer.wait.until(lambda d: viewer.css("#compare-summary").get_attribute("data-state") in ("ready", "error"))
    said = viewer.css("#compare-summary").text
    if not said.startswith("0 added, 0 removed, 0 changed, 0 unchanged.") or \
            "bare.kdr has no integrity manifest" not in said:
        failures.append(f"comparing with an archive without a manifest says {said!r}")


def check_huge_texture(viewer, failures):
    """A texture of 32768 x 16380 pixels is refused, and the page goes on answering."""
    viewer.driver.get(f"{viewer.url}?archive=new.kdr#archive=new.kdr&entry={vb.NAMESPACE}:{HUGE}")
    viewer.wait_detail(f"{vb.NAMESPACE}:{HUGE}")
    note = viewer.css("#detail-note").text
    want = f"the picture of {vb.NAMESPACE}:{HUGE} would be {HUGE_SIZE[0]} x {HUGE_SIZE[1]} pixels, more than the 67108864 allowed"
    if want not in note:
        failures.append(f"{HUGE}: the page says {note!r}")
    if viewer.driver.execute_script("return 1 + 1") != 2:
        failures.append(f"{HUGE}: the page does not answer")


def check_not_an_archive(viewer, work, failures):
    """A picked file that is no archive is named as such, and another may be picked instead."""
    wrong = os.path.join(work, "notes.kdr")
    with open(wrong, "w") as f:
        f.write("these are notes, not an archive\n" * 4)
    viewer.driver.get(viewer.url)
    viewer.wait.until(lambda d: viewer.css("#first-screen").is_displayed())
    viewer.css("#first-file-input").send_keys(wrong)
    viewer.wait.until(lambda d: viewer.css("#error").is_displayed())
    said = viewer.css("#error-text").text
    if "notes.kdr is not a KDR archive" not in said:
        failures.append(f"a file that is no archive: {said!r}")
    if viewer.css("#retry").is_displayed() or not viewer.css("#pick-again").is_displayed():
        failures.append("a file that is no archive offers a retry instead of another file")


def check_reloaded_file_link(viewer, archive, failures):
    """A link to an entry of a picked file, reloaded, asks for the file and opens the entry
    once it is picked again."""
    texture = vb.TEXTURES[1]
    viewer.driver.get(viewer.url)
    viewer.wait.until(lambda d: viewer.css("#first-screen").is_displayed())
    viewer.css("#first-file-input").send_keys(archive)
    viewer.pick_archive(ARCHIVE)
    viewer.driver.execute_script("location.hash = arguments[0]", f"archive={ARCHIVE}&entry={vb.NAMESPACE}:{texture}")
    viewer.wait_detail(f"{vb.NAMESPACE}:{texture}")
    viewer.driver.refresh()
    viewer.wait.until(lambda d: viewer.css("#first-screen").is_displayed())
    said = viewer.css("#first-note").text
    if ARCHIVE not in said or "again" not in said:
        failures.append(f"a reloaded link to a picked file says {said!r}")
    viewer.css("#first-file-input").send_keys(archive)
    if viewer.wait_detail(f"{vb.NAMESPACE}:{texture}").get_attribute("data-state") != "ready":
        failures.append(f"the reloaded link's entry {texture} is not shown once the file is picked again")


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
        os.makedirs(site)
        archive = vb.make_archive(kdr, sample_world, site, ARCHIVE)
        # Written into a web root that holds the archive, which the page then offers.
        vb.kdr_output(kdr, "viewer", site)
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
            vb.check_archive_download(viewer, archive, downloads, failures, name=ARCHIVE)
            vb.check_archive_facts(viewer, archive, failures)
            vb.check_picture_format(viewer, kdr, archive, failures)
            vb.check_copies(viewer, failures)
            vb.check_sort_by_size(viewer, failures)
            vb.check_list_filters(viewer, kdr, archive, failures, serve=False)
            vb.check_selected_in_view(viewer, failures)
            vb.check_picture_browsing(viewer, failures)
            check_retry(viewer, site, archive, failures)
            check_first_screen(viewer, nginx, failures)
            driver.save_screenshot(os.path.join(out_dir, "static-first-screen.png"))
            check_other_origin(viewer, nginx, site, work, failures)
            new = make_changed_archive(kdr, archive, work, site)
            check_compare(viewer, nginx, kdr, archive, new, expected, out_dir, failures)
            check_compare_without_manifest(viewer, kdr, site, failures)
            check_huge_texture(viewer, failures)
            check_not_an_archive(viewer, work, failures)
            check_reloaded_file_link(viewer, archive, failures)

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
        except (vb.TimeoutException, vb.NoSuchElementException) as e:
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
