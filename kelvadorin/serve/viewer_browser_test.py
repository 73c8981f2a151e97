#!/usr/bin/env python3
"""The archive viewer in a real browser: headless Chromium, driven by Selenium, on `kdr serve`
behind nginx under the path prefix /kdr/ (`location /kdr/ { proxy_pass http://127.0.0.1:PORT/; }`),
every request of the page staying under it; without nginx, on `kdr serve` itself.

Serves the sample world as `sample`, opens the page, picks the archive, opens textures and
checks each picture's size and a grid of its pixels (read back through a canvas) against
`kdr show --png` decoded by Pillow, draws them in the grid, opens a setup and checks its
decoded document against `kdr show`, opens an entry without a decoder and checks the first
line of its hex dump and its download against `kdr cat`, and opens an entry that is not
there and checks that the server's message is shown; the archive downloads whole from its
facts as sample.kdr, which offer its boot shard too and name the archive's file but not where
the server keeps it. Also: the pixel format in a picture's caption, copying an entry's id and
link, the list sorted by size, the id filter, the order by size and pictures only paged as `kdr ls`
lists them with each view one request of /ls carrying its filters, a deep-linked row scrolled
into view, the grid of pictures only
with its lightbox, and no picture asked for of a setup; with nginx, the static page on another
origin reading the archive from `kdr serve --cors ORIGIN`, and the file and shard downloads
named by Content-Disposition (skipped, saying so, by a kdr serve without --cors). Screenshots
go to OUT_DIR.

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


def check_asked(viewer, proxy, failures):
    """From the proxy's log: a setup, chosen in the list or by a link, is not asked for as a
    picture, and nothing the page asked for all along left its prefix."""
    viewer.filter("setup", vb.SETUP[2:])
    viewer.open_entry(vb.SETUP)
    viewer.driver.get(f"{viewer.url}#archive=sample&entry={vb.NAMESPACE}:{vb.SETUP}")
    viewer.wait_detail(f"{vb.NAMESPACE}:{vb.SETUP}")
    asked = proxy.requests()
    if pictures := [r for r in asked if "/png/" in r[1] and vb.SETUP in r[1]]:
        failures.append(f"a setup was asked for as a picture: {pictures}")
    if outside := [r for r in asked if not r[1].startswith("/kdr/")]:
        failures.append(f"the page asked for what is not under its prefix: {outside[:5]}")


def check_other_origin(kdr, archive, work, driver, failures):
    """The static page on nginx reads an archive from `kdr serve --cors ORIGIN` on another
    origin, and the server names the archive and its boot shard when they are downloaded.
    Skipped, saying so, by a kdr serve without --cors."""
    import subprocess
    import urllib.request
    if "--cors" not in subprocess.run([kdr, "serve", "--help"], capture_output=True, text=True).stdout:
        print("viewer_browser_test: the page reading from kdr serve --cors on another origin, and the downloads' "
              "Content-Disposition: SKIPPED: this kdr serve has no --cors", file=sys.stderr)
        return
    site = os.path.join(work, "site")
    vb.kdr_output(kdr, "viewer", site)
    nginx = vb.Nginx(site, os.path.join(work, "nginx-site"), log=False)
    server = vb.KdrServe(kdr, archive, options=("--cors", nginx.url.rstrip("/")))
    try:
        for path, name in (("a/sample/file", "sample.kdr"), ("a/sample/shard", "sample-shard.kdr")):
            request = urllib.request.Request(server.url + path, headers={"Range": "bytes=0-0"})
            with urllib.request.urlopen(request) as reply:
                said = reply.headers.get("Content-Disposition") or ""
            if f'filename="{name}"' not in said:
                failures.append(f"{path} is sent with Content-Disposition {said!r}, not naming {name}")
        viewer = vb.Viewer(driver, f"{nginx.url}index.html")
        texture = vb.TEXTURES[0]
        url = f"{server.url}a/sample/file"
        driver.get(f"{viewer.url}?archive={url}#archive={url}&entry={vb.NAMESPACE}:{texture}")
        detail = viewer.wait_detail(f"{vb.NAMESPACE}:{texture}")
        if detail.get_attribute("data-state") != "ready" or not viewer.css("#picture-box").is_displayed():
            failures.append(f"the static page reading kdr serve --cors: {viewer.css('#detail-note').text!r} "
                            f"{viewer.css('#error').text!r}")
    finally:
        server.stop()
        nginx.stop()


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
        driver = proxy = None
        try:
            url = server.url
            if vb.NGINX:
                proxy = vb.Nginx(work, os.path.join(work, "nginx"),
                                 server_lines=f"location /kdr/ {{ proxy_pass {server.url}; }}")
                url = f"{proxy.url}kdr/"
            driver = vb.browser(os.path.join(work, "profile"), downloads)
            viewer = vb.Viewer(driver, url)
            viewer.open_page("sample")
            vb.check_archive_download(viewer, archive, downloads, failures, shard=True, name="sample.kdr")
            vb.check_archive_facts(viewer, archive, failures)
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
            vb.check_picture_format(viewer, kdr, archive, failures)
            vb.check_copies(viewer, failures)
            vb.check_sort_by_size(viewer, failures)
            vb.check_list_filters(viewer, kdr, archive, failures, serve=True)
            vb.check_selected_in_view(viewer, failures)
            vb.check_picture_browsing(viewer, failures)
            driver.save_screenshot(os.path.join(out_dir, "viewer-lightbox.png"))
            if proxy:
                check_asked(viewer, proxy, failures)
                check_other_origin(kdr, archive, work, driver, failures)
        except (vb.TimeoutException, vb.NoSuchElementException) as e:
            failures.append(f"the page did not get there: {e.msg or 'timed out'}")
            driver.save_screenshot(os.path.join(out_dir, "viewer-timeout.png"))
        finally:
            if driver:
                failures += vb.page_errors(driver)
                driver.quit()
            if proxy:
                proxy.stop()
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
