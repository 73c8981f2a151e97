"""The table of mistakes (kelvadorin/testing/mistakes/mistakes.json), asked of the
Python package: each row's exception class, with the words every front end gives."""

import http.server
import json
import os
import pathlib
import subprocess
import threading

import pytest

import kelvadorin

TABLE = pathlib.Path(__file__).resolve().parents[2] / "kelvadorin" / "testing" / "mistakes" / "mistakes.json"
ROWS = [row for row in json.loads(TABLE.read_text())["rows"] if row["python"] is not None]


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    program = os.environ.get("KDR_MISTAKE_FIXTURES")
    if not program:
        pytest.skip("KDR_MISTAKE_FIXTURES names no mistake_fixtures program")
    folder = tmp_path_factory.mktemp("mistakes")
    subprocess.run([program, str(folder)], check=True)
    return folder


class _NotHere(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the library's name)
        self.send_error(404)

    do_HEAD = do_GET

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _NotHere)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


@pytest.mark.parametrize("row", ROWS, ids=[row["name"] for row in ROWS])
def test_each_mistake_is_answered_as_everywhere(row, fixtures, server):
    archive = f"{server}/{row['url']}" if row.get("url") else str(fixtures / row["archive"])
    words = row["words"].replace("{archive}", archive)

    def attempt():
        with kelvadorin.Archive(archive) as opened:
            if row["op"] == "list":
                list(opened.entries(row["namespace"]))
            elif row["op"] == "get":
                opened.get(row["namespace"], int(row["id"], 16))
            elif row["op"] == "texture":
                opened.texture(row["namespace"], int(row["id"], 16))

    with pytest.raises(Exception) as raised:
        attempt()
    assert type(raised.value).__name__ == row["python"]
    assert words in str(raised.value)
