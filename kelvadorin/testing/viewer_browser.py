"""The archive viewer in a real browser, for its tests and its benchmark: headless Chromium
driven by Selenium, `kdr serve` and nginx on 127.0.0.1, and the page's checks against what
`kdr` itself says (pictures against `kdr show --png`, bytes against `kdr cat`).

Import it after putting this folder on sys.path. `missing()` names what is not installed;
the callers skip (exit 77) when it is not empty.
"""

import hashlib
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import threading
import time

# Generous: under the sanitizers kdr is many times slower. Nothing here is timed.
WAIT_SECONDS = 120

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
NGINX = next((p for p in ("/usr/sbin/nginx", "/usr/bin/nginx") if os.access(p, os.X_OK)), None)

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException, TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import Select, WebDriverWait
    HAVE_SELENIUM = True
except ImportError:
    HAVE_SELENIUM = False

NAMESPACE = "vuz/portal"
# Textures of the sample world: opaque, with soft and hard transparency, wider than
# tall, a block format.
TEXTURES = ["0x06F00003", "0x06F00002", "0x06F00004", "0x06F0000D"]
SURFACE_TEXTURE = "0x05000002"  # its tile shows its first texture, 0x06000004
SETUP = "0x02000001"
UNDECODED = "0x0A000001"  # audio: no decoder, shown as bytes
ABSENT = "0x06FFFFFF"
GRID = 7  # pixels checked per texture: GRID × GRID, corners included


def missing(need_nginx=False):
    """The Debian packages whose programs are missing."""
    names = [name for name, path in (("chromium", CHROMIUM), ("chromium-driver", CHROMEDRIVER))
             if not os.access(path, os.X_OK)]
    if not HAVE_SELENIUM:
        names.append("python3-selenium")
    if need_nginx and NGINX is None:
        names.append("nginx")
    return names


def kdr_output(kdr, *args):
    return subprocess.run([kdr, *args], check=True, capture_output=True).stdout


def make_archive(kdr, sample_world, work, name="sample.kdr"):
    """The sample world converted into WORK/NAME."""
    world = os.path.join(work, "world")
    if not os.path.isdir(world):
        subprocess.run([sample_world, world], check=True, capture_output=True)
    archive = os.path.join(work, name)
    kdr_output(kdr, "convert", "--portal", os.path.join(world, "client_portal.dat"),
               "--cell", os.path.join(world, "client_cell_1.dat"), "-o", archive)
    return archive


def expected_picture(kdr, archive, texture, work):
    """Size and the grid's pixels of `texture` as `kdr show --png` draws it."""
    from PIL import Image  # a project dependency: missing it is a failure, not a skip
    path = os.path.join(work, f"{texture}.png")
    kdr_output(kdr, "show", archive, NAMESPACE, texture, "--png", path)
    with Image.open(path) as image:
        rgba = image.convert("RGBA")
        width, height = rgba.size
        points = sorted({(x * (width - 1) // (GRID - 1), y * (height - 1) // (GRID - 1))
                         for x in range(GRID) for y in range(GRID)})
        return width, height, {p: rgba.getpixel(p) for p in points}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class KdrServe:
    """`kdr serve ARCHIVES OPTIONS` on a free port of 127.0.0.1, found from its one line on stderr."""

    def __init__(self, kdr, *archives, options=()):
        self.process = subprocess.Popen([kdr, "serve", *archives, *options, "--bind", "127.0.0.1:0", "--quiet"],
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


class Nginx:
    """nginx serving ROOT on a free port of 127.0.0.1 as a static host does (its own MIME
    types, ranges), its files in SCRATCH, with SERVER_LINES (locations, say) in its server
    block. requests() reads the access log: one (method, path, status, range) per request."""

    def __init__(self, root, scratch, log=True, server_lines=""):
        os.makedirs(os.path.join(scratch, "tmp"), exist_ok=True)
        self.log = os.path.join(scratch, "access.log")
        self.read = 0
        for _ in range(5):
            self.port = free_port()
            conf = os.path.join(scratch, "nginx.conf")
            with open(conf, "w") as f:
                f.write(f"""daemon off;
master_process off;
worker_processes 1;
pid {scratch}/nginx.pid;
error_log {scratch}/error.log;
events {{ worker_connections 256; }}
http {{
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  log_format ranges '$request_method $uri $status "$http_range"';
  access_log {self.log if log else "off"}{" ranges" if log else ""};
  client_body_temp_path {scratch}/tmp; proxy_temp_path {scratch}/tmp; fastcgi_temp_path {scratch}/tmp;
  uwsgi_temp_path {scratch}/tmp; scgi_temp_path {scratch}/tmp;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{self.port};
    root {os.path.abspath(root)};
{server_lines}
  }}
}}
""")
            self.process = subprocess.Popen([NGINX, "-p", scratch, "-c", conf, "-e", f"{scratch}/error.log"],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(500):
                if self.process.poll() is not None:
                    break
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    self.url = f"http://127.0.0.1:{self.port}/"
                    return
                except OSError:
                    time.sleep(0.01)
            self.stop()
        raise AssertionError(f"nginx did not start: {open(os.path.join(scratch, 'error.log')).read()}")

    def requests(self):
        """The requests answered since the last call. nginx logs a request once it is
        answered: a last request, answered after every earlier one by this one process,
        marks where the log is complete."""
        marker = f"/kdr-test-barrier-{time.monotonic_ns()}"
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(f"GET {marker} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            while s.recv(65536):
                pass
        for _ in range(1000):
            text = open(self.log).read() if os.path.exists(self.log) else ""
            if f"{marker} " in text:
                break
            time.sleep(0.005)
        lines = text[self.read:].splitlines()
        self.read = len(text)
        out = []
        for line in lines:
            method, path, status, rest = line.split(" ", 3)
            if not path.startswith("/kdr-test-barrier-"):
                out.append((method, path, int(status), rest.strip('"')))
        return out

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def readme_block(heading, language):
    """The first ```LANGUAGE block of the README after the line HEADING."""
    text = open(README).read()
    start = text.index(f"\n{heading}\n")
    block = text.index(f"```{language}\n", start) + len(language) + 4
    return text[block:text.index("\n```\n", block)]


def browser(profile, downloads=None):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--user-data-dir={profile}", "--window-size=1400,900", "--no-first-run",
                "--disable-background-networking", "--disable-sync", "--disable-extensions"):
        options.add_argument(arg)
    if downloads:
        options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                  "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_script_timeout(WAIT_SECONDS)
    if downloads:
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    return driver


def page_errors(driver):
    """The page's own uncaught errors (failed requests log too, and do not count)."""
    return [f"page error: {e['message']}" for e in driver.get_log("browser") if "Uncaught" in e["message"]]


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

    def open_page(self, archive):
        self.driver.get(self.url)
        self.pick_archive(archive)

    def pick_archive(self, archive):
        self.wait.until(EC.element_to_be_clickable((By.CSS_SELECTOR, f'#archives button.archive[data-archive="{archive}"]'))).click()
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

    def filter_clear(self):
        """Every entry of the archive, the first page."""
        self.driver.get(self.driver.current_url.split("#")[0] + f"#archive={self.archive()}")
        self.wait.until(lambda d: self.css("#entries").get_attribute("data-state") == "ready"
                        and self.css("#page-info").text.startswith("1–"))

    def archive(self):
        return self.css("#archives button.archive.selected").get_attribute("data-archive")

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


def check_picture(viewer, texture, expected, failures):
    """The picture shown against `kdr show --png`: its size, and its pixels where a canvas
    keeps them exactly (alpha 0 or 255)."""
    width, height, pixels = expected
    points = list(pixels)
    got = viewer.driver.execute_script(READ_PIXELS, points)
    if (got["width"], got["height"]) != (width, height):
        failures.append(f"{texture}: picture is {got['width']}×{got['height']}, the texture {width}×{height}")
        return
    opaque = transparent = 0
    wrong = []
    for (x, y), want, have in zip(points, pixels.values(), got["pixels"]):
        have = tuple(have)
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


def check_textures(viewer, expected, failures):
    viewer.filter("texture", "06F")
    for texture in TEXTURES:
        detail = viewer.open_entry(texture)
        if detail.get_attribute("data-state") != "ready" or not viewer.css("#picture-box").is_displayed():
            failures.append(f"{texture}: no picture shown ({viewer.css('#detail-note').text})")
            continue
        check_picture(viewer, texture, expected[texture], failures)


def check_sizes(viewer, kdr, archive, failures):
    """Sizes as people read them (16 KiB), their exact bytes on hover, against `kdr ls`."""
    listed = {e["file_id"]: e for e in json.loads(kdr_output(kdr, "ls", archive, "--namespace", NAMESPACE, "--json"))}
    viewer.filter("texture", "06F")
    for row in viewer.driver.find_elements(By.CSS_SELECTOR, "#entries tr[data-id]"):
        cells = row.find_elements(By.TAG_NAME, "td")
        want = listed[row.get_attribute("data-id")]
        for cell, size in ((cells[3], want["size"]), (cells[4], want["stored_size"])):
            text, title = cell.text, cell.get_attribute("title")
            if title != f"{size:,} bytes" or not re.fullmatch(r"\d+(\.\d)? (B|KiB|MiB)", text):
                failures.append(f"{want['file_id']}: size shown {text!r} ({title!r}), kdr ls says {size} bytes")
                return


def check_hex_dump(viewer, kdr, archive, failures):
    want = kdr_output(kdr, "show", archive, NAMESPACE, UNDECODED, "--as", "raw").decode().splitlines()[0]
    viewer.filter("audio", UNDECODED[2:])
    detail = viewer.open_entry(UNDECODED)
    first = viewer.css("#hex").get_attribute("textContent").split("\n")[0]
    if detail.get_attribute("data-state") != "ready" or first != want:
        failures.append(f"{UNDECODED}: hex dump starts {first!r}, kdr show --as raw {want!r}")


def check_download(viewer, kdr, archive, downloads, failures):
    """The entry shown, downloaded through its link, against `kdr cat`."""
    entry = viewer.css("#detail").get_attribute("data-entry")
    label, file_id = entry.rsplit(":", 1)
    link = viewer.css("#entry-download")
    name = link.get_attribute("download")
    target = os.path.join(downloads, name)
    if os.path.exists(target):
        os.remove(target)
    link.click()
    got = wait_download(downloads, name)
    want = kdr_output(kdr, "cat", archive, label, file_id)
    if got is None:
        failures.append(f"{entry}: nothing downloaded as {name}")
    elif hashlib.sha256(got).digest() != hashlib.sha256(want).digest():
        failures.append(f"{entry}: the download has {len(got)} bytes, not the {len(want)} of kdr cat")


def wait_download(downloads, name):
    """The bytes of the file the browser downloaded as `name`, None when none came."""
    target = os.path.join(downloads, name)
    deadline = time.monotonic() + WAIT_SECONDS
    while not os.path.exists(target) and time.monotonic() < deadline:
        time.sleep(0.05)
    return open(target, "rb").read() if os.path.exists(target) else None


def check_archive_download(viewer, archive, downloads, failures, shard=False, name=None):
    """The archive's facts offer it whole, saved as NAME (and, from kdr serve, its boot shard)."""
    viewer.driver.get(viewer.driver.current_url.split("#")[0] + f"#archive={viewer.archive()}")
    viewer.wait.until(lambda d: viewer.css("#detail").get_attribute("data-state") == "ready")
    link = viewer.css("#archive-download")
    if name and link.get_attribute("download") != name:
        failures.append(f"the archive is saved as {link.get_attribute('download')!r}, not {name}")
    name = link.get_attribute("download")
    link.click()
    got = wait_download(downloads, name)
    if got != open(archive, "rb").read():
        failures.append(f"the archive downloaded as {name} is {'missing' if got is None else f'{len(got)} other bytes'}")
    if viewer.css("#shard-download").is_displayed() != shard:
        failures.append(f"a boot shard is {'not ' if shard else ''}offered")


def check_grid(viewer, failures):
    """The grid: a picture's tile out of view waits until it is scrolled to, then is drawn;
    of textures, the tiles in view are drawn, and a tile opens its entry."""
    base = viewer.driver.current_url.split("#")[0]
    archive = viewer.archive()
    viewer.driver.get(f"{base}#archive={archive}&namespace={NAMESPACE}&grid=1")
    viewer.wait.until(lambda d: viewer.css("#grid").get_attribute("data-state") == "ready")
    far = viewer.css(f'#grid .tile[data-id="{SURFACE_TEXTURE}"]')
    # Dozens of rows down: the first pictures of the page in order, but out of view.
    if far.get_attribute("data-thumb") != "waiting":
        failures.append(f"grid: the tile of {SURFACE_TEXTURE}, out of view, is {far.get_attribute('data-thumb')!r}")
    viewer.driver.execute_script("arguments[0].scrollIntoView()", far)
    viewer.wait.until(lambda d: far.get_attribute("data-thumb") in ("drawn", "failed"))
    if far.get_attribute("data-thumb") != "drawn":
        failures.append(f"grid: the tile of {SURFACE_TEXTURE} was not drawn once in view ({far.get_attribute('title')})")
    viewer.driver.get(f"{base}#archive={archive}")
    viewer.wait.until(lambda d: viewer.css("#entries").get_attribute("data-state") == "ready")
    viewer.filter("texture", "06F")
    viewer.css("#layout-toggle").click()
    viewer.wait.until(lambda d: viewer.css("#grid").get_attribute("data-state") == "ready")
    first = f'#grid .tile[data-id="{TEXTURES[0]}"]'
    viewer.wait.until(lambda d: viewer.css(first).get_attribute("data-thumb") in ("drawn", "failed"))
    if viewer.css(first).get_attribute("data-thumb") != "drawn":
        failures.append(f"grid: the tile of {TEXTURES[0]} was not drawn ({viewer.css(first).get_attribute('title')})")
    viewer.css(first).click()
    viewer.wait_detail(f"{NAMESPACE}:{TEXTURES[0]}")
    viewer.css("#layout-toggle").click()
    viewer.wait.until(lambda d: viewer.css("#entries").get_attribute("data-state") == "ready")


def check_page_keys(viewer, failures):
    """PageDown and PageUp turn the pages of the whole archive's list; "/" goes to the id filter."""
    from selenium.webdriver.common.keys import Keys
    viewer.filter_clear()
    body = viewer.css("body")
    first = viewer.css("#page-info").text
    body.send_keys(Keys.PAGE_DOWN)
    viewer.wait.until(lambda d: viewer.css("#entries").get_attribute("data-state") == "ready"
                      and viewer.css("#page-info").text != first)
    if not viewer.css("#page-info").text.startswith("101–"):
        failures.append(f"PageDown shows {viewer.css('#page-info').text!r}, not the second page")
    body.send_keys(Keys.PAGE_UP)
    viewer.wait.until(lambda d: viewer.css("#page-info").text == first)
    body.send_keys("/")
    if viewer.driver.switch_to.active_element != viewer.css("#filter-id"):
        failures.append('"/" does not go to the id filter')
    viewer.driver.switch_to.active_element.send_keys(Keys.ESCAPE)



def check_archive_facts(viewer, archive, failures):
    """The archive's facts name its file, never where the server keeps it."""
    viewer.driver.get(viewer.driver.current_url.split("#")[0] + f"#archive={viewer.archive()}")
    viewer.wait.until(lambda d: viewer.css("#detail").get_attribute("data-state") == "ready")
    facts = viewer.css("#archive-facts").text
    folder = os.path.dirname(os.path.abspath(archive))
    if folder in facts or "/tmp" in facts:
        failures.append(f"the archive's facts show where the server keeps it: {facts!r}")


def expected_format(kdr, archive, texture):
    """The pixel format's name `kdr show` gives a texture."""
    return json.loads(kdr_output(kdr, "show", archive, NAMESPACE, texture))["record"]["format"]


def check_picture_format(viewer, kdr, archive, failures):
    """The picture's caption names its pixel format, as `kdr show` does."""
    texture = TEXTURES[3]
    want = expected_format(kdr, archive, texture)
    viewer.driver.get(viewer.driver.current_url.split("#")[0] + f"#archive={viewer.archive()}&entry={NAMESPACE}:{texture}")
    viewer.wait_detail(f"{NAMESPACE}:{texture}")
    caption = viewer.css("#picture-caption").text
    if not caption.endswith(f", {want}"):
        failures.append(f"{texture}: the caption {caption!r} does not name its format {want}")


# Replaces the page's clipboard with a list of what is copied to it.
CATCH_COPIES = """
window.__copied = [];
Object.defineProperty(navigator, "clipboard", {configurable: true, value: {writeText: async (t) => { window.__copied.push(t); }}});
"""


def check_copies(viewer, failures):
    """Copy id and Copy link put the entry's id and a link that opens it on the clipboard."""
    texture = TEXTURES[0]
    viewer.driver.get(viewer.driver.current_url.split("#")[0] + f"#archive={viewer.archive()}&entry={NAMESPACE}:{texture}")
    viewer.wait_detail(f"{NAMESPACE}:{texture}")
    viewer.driver.execute_script(CATCH_COPIES)
    viewer.css("#copy-id").click()
    viewer.css("#copy-link").click()
    viewer.wait.until(lambda d: len(d.execute_script("return window.__copied")) == 2)
    copied = viewer.driver.execute_script("return window.__copied")
    if copied[0] != texture:
        failures.append(f"Copy id copied {copied[0]!r}, not {texture}")
    link = copied[1]
    viewer.driver.get("about:blank")
    viewer.driver.get(link)
    if viewer.wait_detail(f"{NAMESPACE}:{texture}").get_attribute("data-state") != "ready":
        failures.append(f"the copied link {link!r} does not show {texture}")


def check_sort_by_size(viewer, failures):
    """The size heading orders the list by size, largest first, then smallest first."""
    viewer.filter_clear()
    for order in ("largest", "smallest"):
        before = viewer.css("#page-info").text + viewer.css("#entries tr[data-id]").get_attribute("data-id")
        viewer.css("#sort-size").click()
        viewer.wait.until(lambda d: viewer.css("#entries").get_attribute("data-state") == "ready"
                          and viewer.css("#page-info").text + viewer.css("#entries tr[data-id]").get_attribute("data-id") != before)
        sizes = [int(c.get_attribute("title").split()[0].replace(",", ""))
                 for c in viewer.driver.find_elements(By.CSS_SELECTOR, "#entries tr[data-id] td:nth-child(4)")]
        want = sorted(sizes, reverse=order == "largest")
        if sizes != want or len(set(sizes)) < 2:
            failures.append(f"sorted {order} first, the sizes are {sizes[:8]}…")
    viewer.css("#sort-size").click()


# The list's requests of this page load, as the browser made them (with their queries).
LIST_REQUESTS = "return performance.getEntriesByType('resource').map((e) => e.name).filter((n) => /[/]ls[?]/.test(n))"


def check_list_filters(viewer, kdr, archive, failures, serve):
    """The id filter, the order by size and "Pictures only" over the whole archive, a page at a
    time, against `kdr ls`: the rows of the page and the total it is a page of. From kdr serve
    (SERVE), each view is one request of /ls that carries its filters: the page scans nothing."""
    from urllib.parse import parse_qs, urlsplit
    listed = json.loads(kdr_output(kdr, "ls", archive, "--json"))
    holds = lambda e, digits: digits in e["file_id"][2:].upper()  # noqa: E731
    by_size = sorted(listed, key=lambda e: e["size"])  # stable: one size stays in index order
    by_largest = sorted(listed, key=lambda e: -e["size"])
    pictures = ("texture", "surface-texture")
    # The view's fragment, the entries it lists over every page, and what /ls is asked.
    cases = [
        ("id=0001", [e for e in listed if holds(e, "0001")], {"id": "0001", "offset": "0", "limit": "100"}),
        ("kind=texture&id=0x6f0", [e for e in listed if e["kind"] == "texture" and holds(e, "6F0")],
         {"kind": "texture", "id": "0x6f0"}),
        ("sort=-size", by_largest, {"order": "-size"}),
        ("sort=size&offset=100", by_size, {"order": "size", "offset": "100", "limit": "100"}),
        ("id=F00&sort=size", [e for e in by_size if holds(e, "F00")], {"id": "F00", "order": "size"}),
        (f"namespace={NAMESPACE}&pictures=1&sort=-size",
         [e for e in by_largest if e["namespace"] == NAMESPACE and e["kind"] in pictures],
         {"namespace": NAMESPACE, "kind": pictures, "order": "-size"}),
    ]
    base = viewer.driver.current_url.split("#")[0]
    archive_name = viewer.archive()
    for fragment, matching, asked in cases:
        offset = int(re.search(r"offset=(\d+)", fragment).group(1)) if "offset=" in fragment else 0
        page = matching[offset:offset + 100]
        # A fresh load, so that the requests counted are this view's.
        viewer.driver.get("about:blank")
        viewer.driver.get(f"{base}#archive={archive_name}&{fragment}")
        viewer.wait.until(lambda d: viewer.css("#entries").get_attribute("data-state") in ("ready", "error"))
        rows = [(r.get_attribute("data-namespace"), r.get_attribute("data-id"))
                for r in viewer.driver.find_elements(By.CSS_SELECTOR, "#entries tr[data-id]")]
        want = [(e["namespace"], e["file_id"]) for e in page]
        if rows != want:
            failures.append(f"#{fragment}: the page lists {rows[:5]}… ({len(rows)}), kdr ls says {want[:5]}… ({len(want)})")
        said = viewer.css("#page-info").text
        if page and said != f"{offset + 1:,}–{offset + len(page):,} of {len(matching):,}":
            failures.append(f"#{fragment}: the pager says {said!r}, of {len(matching)} entries")
        if not serve:
            continue
        requests = viewer.driver.execute_script(LIST_REQUESTS)
        if len(requests) != 1:
            failures.append(f"#{fragment}: the page asked for {len(requests)} lists, not one: {requests[:4]}")
            continue
        query = {k: v[0] for k, v in parse_qs(urlsplit(requests[0]).query).items()}
        for name, value in asked.items():
            got = set(query.get(name, "").split(",")) if isinstance(value, tuple) else query.get(name)
            if got != (set(value) if isinstance(value, tuple) else value):
                failures.append(f"#{fragment}: /ls was asked {name}={query.get(name)!r}, not {value!r}")
    # An id that is not hexadecimal is said so in the page, and nothing is listed.
    viewer.driver.get(f"{base}#archive={archive_name}&id=06G")
    viewer.wait.until(lambda d: "hexadecimal" in viewer.css("#entries-note").text)
    if viewer.driver.find_elements(By.CSS_SELECTOR, "#entries tr[data-id]"):
        failures.append("an id filter that is not hexadecimal lists entries")


def check_selected_in_view(viewer, failures):
    """A deep link to an entry far down its page: the list is paged to it and the row is in view."""
    viewer.filter_clear()
    rows = viewer.driver.find_elements(By.CSS_SELECTOR, "#entries tr[data-id]")
    far = rows[-2]
    label, file_id = far.get_attribute("data-namespace"), far.get_attribute("data-id")
    viewer.driver.get(viewer.driver.current_url.split("#")[0] + f"#archive={viewer.archive()}&entry={label}:{file_id}")
    viewer.wait_detail(f"{label}:{file_id}")
    selected = f'#entries tr.selected[data-id="{file_id}"]'
    viewer.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, selected))
    seen = viewer.driver.execute_script("""
        const row = document.querySelector(arguments[0]).getBoundingClientRect();
        const box = document.getElementById("list-wrap").getBoundingClientRect();
        return row.top >= box.top && row.bottom <= box.bottom && row.bottom <= innerHeight;""", selected)
    if not seen:
        failures.append(f"the deep-linked row {file_id} is not scrolled into view")


def check_picture_browsing(viewer, failures):
    """The grid of pictures only: it takes most of the width, every tile shown has its
    picture drawn, the arrows move by tile and by row, Enter shows the picture large in a
    lightbox where → and ← go between pictures and Escape closes it."""
    from selenium.webdriver.common.keys import Keys
    base = viewer.driver.current_url.split("#")[0]
    archive = viewer.archive()
    viewer.driver.get(f"{base}#archive={archive}&namespace={NAMESPACE}&grid=1&pictures=1")
    viewer.wait.until(lambda d: viewer.css("#grid").get_attribute("data-state") == "ready")
    width = viewer.driver.execute_script("return document.getElementById('grid').getBoundingClientRect().width / innerWidth")
    if width < 0.5:
        failures.append(f"the grid of pictures takes {width:.0%} of the window's width")
    tiles = viewer.driver.find_elements(By.CSS_SELECTOR, "#grid .tile")
    kinds = {t.get_attribute("title").rsplit("(", 1)[1].rstrip(")") for t in tiles}
    if not tiles or not kinds <= {"texture", "surface-texture"}:
        failures.append(f"pictures only lists kinds {sorted(kinds)}")
        return
    # Every tile in view is drawn or, when it cannot be, left out.
    viewer.wait.until(lambda d: all(t.get_attribute("data-thumb") in ("drawn", "failed") for t in tiles[:12]))
    shown = [t for t in tiles[:12] if t.is_displayed()]
    undrawn = [t.get_attribute("data-id") for t in shown if t.get_attribute("data-thumb") != "drawn"]
    if undrawn:
        failures.append(f"pictures only shows tiles without a picture: {undrawn}")
    columns = viewer.driver.execute_script(
        "const t = [...document.querySelectorAll('#grid .tile:not([hidden])')];"
        "return t.filter((x) => x.offsetTop === t[0].offsetTop).length")
    start = shown[0]
    start.click()
    viewer.wait_detail(f"{NAMESPACE}:{start.get_attribute('data-id')}")
    viewer.driver.switch_to.active_element.send_keys(Keys.ARROW_DOWN)
    below = shown[columns].get_attribute("data-id") if len(shown) > columns else None
    if below:
        viewer.wait_detail(f"{NAMESPACE}:{below}")
    viewer.driver.switch_to.active_element.send_keys(Keys.ARROW_RIGHT)
    after = shown[columns + 1].get_attribute("data-id") if len(shown) > columns + 1 else None
    if after:
        viewer.wait_detail(f"{NAMESPACE}:{after}")
    # The lightbox, from the tile chosen.
    viewer.driver.switch_to.active_element.send_keys(Keys.ENTER)
    box = viewer.css("#lightbox")
    viewer.wait.until(lambda d: box.is_displayed() and box.get_attribute("data-state") in ("ready", "error"))
    first = box.get_attribute("data-entry")
    size = viewer.driver.execute_script("const i = document.getElementById('lightbox-picture'); return [i.naturalWidth, i.clientWidth]")
    if box.get_attribute("data-state") != "ready" or size[0] == 0 or size[1] < 200:
        failures.append(f"the lightbox shows {first} as {size} ({viewer.css('#lightbox-caption').text})")
    body = viewer.css("body")
    body.send_keys(Keys.ARROW_RIGHT)
    viewer.wait.until(lambda d: box.get_attribute("data-entry") != first and box.get_attribute("data-state") != "loading")
    second = box.get_attribute("data-entry")
    if viewer.css("#detail").get_attribute("data-entry") != second and viewer.driver.current_url.find(second.split(":")[1]) < 0:
        failures.append(f"→ in the lightbox shows {second}, but the selection stays on {first}")
    body.send_keys(Keys.ARROW_LEFT)
    viewer.wait.until(lambda d: box.get_attribute("data-entry") == first and box.get_attribute("data-state") != "loading")
    body.send_keys(Keys.ESCAPE)
    viewer.wait.until(lambda d: not box.is_displayed())
    viewer.driver.get(f"{base}#archive={archive}")
    viewer.wait.until(lambda d: viewer.css("#entries").get_attribute("data-state") == "ready")
