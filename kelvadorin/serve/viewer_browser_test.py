#!/usr/bin/env python3
"""The archive viewer in a real browser: headless Chromium, driven by Selenium, on `kdr serve`.

Serves the sample world as `sample`, opens the page, picks the archive, opens textures and
checks each picture's size and a grid of its pixels (read back through a canvas) against
`kdr show --png` decoded by Pillow, opens a setup and checks its decoded document against
`kdr show`, opens an entry without a decoder and checks the first line of its hex dump, and
opens an entry that is not there and checks that the server's message is shown. Screenshots
go to OUT_DIR.

Exits 77 (skipped) when Chromium, its WebDriver or Selenium is missing.

Usage: viewer_browser_test.py KDR SAMPLE_WORLD OUT_DIR
"""

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading

SKIP = 77
# Generous: under the sanitizers kdr is many times slower. Nothing here is timed.
WAIT_SECONDS = 120

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

missing = [name for name, path in (("chromium", CHROMIUM), ("chromium-driver", CHROMEDRIVER)) if not os.access(path, os.X_OK)]
try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    missing.append("python3-selenium")
if missing:
    print(f"viewer_browser_test: SKIPPED: {', '.join(missing)} missing: run scripts/install-deps.sh", file=sys.stderr)
    sys.exit(SKIP)

from PIL import Image  # a project dependency: missing it is a failure, not a skip

NAMESPACE = "vuz/portal"
# Textures of the sample world: opaque, with soft and hard transparency, wider than
# tall, a block format.
TEXTURES = ["0x06F00003", "0x06F00002", "0x06F00004", "0x06F0000D"]
SETUP = "0x02000001"
UNDECODED = "0x0A000001"  # audio: no decoder, shown as bytes
ABSENT = "0x06FFFFFF"
GRID = 7  # pixels checked per texture: GRID × GRID, corners included


def kdr_output(kdr, *args):
    return subprocess.run([kdr, *args], check=True, capture_output=True).stdout


def make_archive(kdr, sample_world, work):
    world = os.path.join(work, "world")
    subprocess.run([sample_world, world], check=True, capture_output=True)
    archive = os.path.join(work, "sample.kdr")
    kdr_output(kdr, "convert", "--portal", os.path.join(world, "client_portal.dat"),
               "--cell", os.path.join(world, "client_cell_1.dat"), "-o", archive)
    return archive


def expected_picture(kdr, archive, texture, work):
    """Size and the grid's pixels of `texture` as `kdr show --png` draws it."""
    path = os.path.join(work, f"{texture}.png")
    kdr_output(kdr, "show", archive, NAMESPACE, texture, "--png", path)
    with Image.open(path) as image:
        rgba = image.convert("RGBA")
        width, height = rgba.size
        points = sorted({(x * (width - 1) // (GRID - 1), y * (height - 1) // (GRID - 1))
                         for x in range(GRID) for y in range(GRID)})
        return width, height, {p: rgba.getpixel(p) for p in points}


class Server:
    """`kdr serve ARCHIVE` on a free port of 127.0.0.1, found from its one line on stderr."""

    def __init__(self, kdr, archive):
        self.process = subprocess.Popen([kdr, "serve", archive, "--bind", "127.0.0.1:0", "--quiet"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        lines = queue.Queue()
        self.stderr = []

        def drain():
            for line in self.process.stderr:
                self.stderr.append(line)
                lines.put(line)
            lines.put(None)

        threading.Thread(target=drain, daemon=True).start()
        while True:
            try:
                line = lines.get(timeout=WAIT_SECONDS)
            except queue.Empty:
                self.stop()
                raise AssertionError("kdr serve printed no 'listening on' line")
            if line is None:
                self.stop()
                raise AssertionError(f"kdr serve ended before listening: {''.join(self.stderr)}")
            if line.startswith("listening on http://"):
                self.url = line.split(" ", 2)[2].strip()
                return

    def stop(self):
        """Stops the server as a person would (SIGTERM); its exit status."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--user-data-dir={profile}", "--window-size=1400,900", "--no-first-run",
                "--disable-background-networking", "--disable-sync", "--disable-extensions"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_script_timeout(WAIT_SECONDS)
    return driver


# The pixels of the shown picture as the browser decoded it, read back through a canvas.
READ_PIXELS = """
const img = document.getElementById("picture");
const canvas = document.createElement("canvas");
canvas.width = img.naturalWidth;
canvas.height = img.naturalHeight;
const context = canvas.getContext("2d");
context.drawImage(img, 0, 0);
return {
  width: img.naturalWidth,
  height: img.naturalHeight,
  pixels: arguments[0].map(([x, y]) => Array.from(context.getImageData(x, y, 1, 1).data)),
};
"""


class Viewer:
    def __init__(self, driver, url):
        self.driver = driver
        self.url = url
        # The list is redrawn while the filters settle: a row read then is gone.
        self.wait = WebDriverWait(driver, WAIT_SECONDS, ignored_exceptions=(StaleElementReferenceException,))

    def css(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def open_page(self):
        self.driver.get(self.url)
        self.wait.until(EC.element_to_be_clickable((By.CSS_SELECTOR, '#archives button.archive[data-archive="sample"]'))).click()
        self.wait.until(lambda d: self.css("#entries").get_attribute("data-state") == "ready")

    def filter(self, kind, id_text):
        Select(self.css("#filter-kind")).select_by_value(kind)
        box = self.css("#filter-id")
        box.clear()
        box.send_keys(id_text)
        row = f'#entries[data-state="ready"] tr[data-namespace="{NAMESPACE}"]'
        # Every row shown is of the kind asked for and has the id text in its id.
        self.wait.until(lambda d: (rows := d.find_elements(By.CSS_SELECTOR, row)) and all(
            r.find_elements(By.TAG_NAME, "td")[2].text == kind and id_text in r.get_attribute("data-id") for r in rows))

    def open_entry(self, file_id):
        """Opens `file_id` from the list shown; the detail once loaded."""
        self.css(f'#entries tr[data-namespace="{NAMESPACE}"][data-id="{file_id}"]').click()
        return self.wait_detail(f"{NAMESPACE}:{file_id}")

    def wait_detail(self, entry):
        def loaded(d):
            detail = self.css("#detail")
            return detail.get_attribute("data-entry") == entry and detail.get_attribute("data-state") in ("ready", "error")

        self.wait.until(loaded)
        return self.css("#detail")


def check_textures(viewer, expected, failures):
    viewer.filter("texture", "06F")
    for texture in TEXTURES:
        width, height, pixels = expected[texture]
        detail = viewer.open_entry(texture)
        if detail.get_attribute("data-state") != "ready" or not viewer.css("#picture-box").is_displayed():
            failures.append(f"{texture}: no picture shown ({viewer.css('#detail-note').text})")
            continue
        points = list(pixels)
        got = viewer.driver.execute_script(READ_PIXELS, points)
        if (got["width"], got["height"]) != (width, height):
            failures.append(f"{texture}: picture is {got['width']}×{got['height']}, the texture {width}×{height}")
            continue
        opaque = transparent = 0
        wrong = []
        for (x, y), want, have in zip(points, pixels.values(), got["pixels"]):
            have = tuple(have)
            # A canvas keeps colours exactly only where alpha is 0 or 255.
            if want[3] == 255:
                opaque += 1
                if have != want:
                    wrong.append(f"({x}, {y}) is {have}, want {want}")
            elif want[3] == 0:
                transparent += 1
                if have[3] != 0:
                    wrong.append(f"({x}, {y}) has alpha {have[3]}, want 0")
        if wrong:
            failures.append(f"{texture}: {len(wrong)} pixels wrong, first {wrong[0]}")
        if opaque == 0:
            failures.append(f"{texture}: no opaque pixel among those checked")
        if texture == "0x06F00002" and transparent == 0:
            failures.append(f"{texture}: no transparent pixel among those checked")


def check_setup(viewer, kdr, archive, failures):
    want = json.loads(kdr_output(kdr, "show", archive, NAMESPACE, SETUP))["record"]
    viewer.filter("setup", SETUP[2:])
    detail = viewer.open_entry(SETUP)
    if detail.get_attribute("data-state") != "ready" or not viewer.css("#json-box").is_displayed():
        failures.append(f"setup {SETUP}: no decoded document ({viewer.css('#detail-note').text})")
        return
    shown = json.loads(viewer.css("#json").get_attribute("textContent"))
    for field in ("id", "parts", "flags"):
        if shown.get(field) != want[field]:
            failures.append(f"setup {SETUP}: {field} is {shown.get(field)!r}, kdr show says {want[field]!r}")


def check_hex_dump(viewer, kdr, archive, failures):
    want = kdr_output(kdr, "show", archive, NAMESPACE, UNDECODED, "--as", "raw").decode().splitlines()[0]
    viewer.filter("audio", UNDECODED[2:])
    detail = viewer.open_entry(UNDECODED)
    first = viewer.css("#hex").get_attribute("textContent").split("\n")[0]
    if detail.get_attribute("data-state") != "ready" or first != want:
        failures.append(f"{UNDECODED}: hex dump starts {first!r}, kdr show --as raw {want!r}")


def check_absent(viewer, failures):
    viewer.driver.get(f"{viewer.url}#archive=sample&entry={NAMESPACE}:{ABSENT}")
    detail = viewer.wait_detail(f"{NAMESPACE}:{ABSENT}")
    note = viewer.css("#detail-note")
    if detail.get_attribute("data-state") != "error" or not note.is_displayed() or not note.text.strip():
        failures.append(f"{ABSENT}: state {detail.get_attribute('data-state')!r}, message {note.text!r}")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    kdr, sample_world, out_dir = sys.argv[1:]
    os.makedirs(out_dir, exist_ok=True)
    failures = []
    with tempfile.TemporaryDirectory(prefix="kdr-viewer-") as work:
        archive = make_archive(kdr, sample_world, work)
        expected = {t: expected_picture(kdr, archive, t, work) for t in TEXTURES}
        server = Server(kdr, archive)
        driver = None
        try:
            driver = browser(os.path.join(work, "profile"))
            viewer = Viewer(driver, server.url)
            viewer.open_page()
            check_textures(viewer, expected, failures)
            viewer.css('#picture-box button[data-zoom="4"]').click()
            driver.save_screenshot(os.path.join(out_dir, "viewer-texture.png"))
            check_setup(viewer, kdr, archive, failures)
            driver.save_screenshot(os.path.join(out_dir, "viewer-setup.png"))
            check_hex_dump(viewer, kdr, archive, failures)
            check_absent(viewer, failures)
        except TimeoutException as e:
            failures.append(f"the page did not get there: {e.msg or 'timed out'}")
            driver.save_screenshot(os.path.join(out_dir, "viewer-timeout.png"))
        finally:
            if driver:
                # Failed requests log too; only the page's own uncaught errors count.
                for entry in driver.get_log("browser"):
                    if "Uncaught" in entry["message"]:
                        failures.append(f"page error: {entry['message']}")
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
