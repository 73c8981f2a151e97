"""Archive(url): the same archive read where nginx serves it on loopback."""
import random
import re
import shutil
import socket
import subprocess
import threading
import time

import pytest

import kelvadorin
from conftest import RESOURCES


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def served(sample, tmp_path):
    """(url of the sample archive, url of a missing file), served by nginx started for the test."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    (tmp_path / "www").mkdir()
    shutil.copy(sample, tmp_path / "www" / "sample.kdr")
    for _ in range(5):
        port = _free_port()
        conf = tmp_path / "nginx.conf"
        conf.write_text(
            "daemon off; master_process off; pid {d}/nginx.pid; error_log {d}/error.log;\n"
            "events {{ worker_connections 16; }}\n"
            "http {{ access_log off; client_body_temp_path {d}; proxy_temp_path {d}; fastcgi_temp_path {d};\n"
            "  uwsgi_temp_path {d}; scgi_temp_path {d};\n"
            "  server {{ listen 127.0.0.1:{p}; root {d}/www; }} }}\n".format(d=tmp_path, p=port))
        server = subprocess.Popen([nginx, "-p", str(tmp_path), "-c", str(conf), "-e", str(tmp_path / "error.log")])
        for _ in range(500):
            if server.poll() is not None:
                break
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.01)
        if server.poll() is None:
            break
    else:
        pytest.fail("nginx did not start: " + (tmp_path / "error.log").read_text())
    try:
        yield f"http://127.0.0.1:{port}/sample.kdr", f"http://127.0.0.1:{port}/missing.kdr"
    finally:
        server.terminate()
        server.wait()


def test_an_archive_opens_by_url_and_reads_as_the_file_does(served, sample):
    url, _ = served
    with kelvadorin.Archive(url) as remote, kelvadorin.Archive(sample) as local:
        for namespace, file_id, _type, data in RESOURCES:
            assert remote.get(namespace, file_id) == data
        def rows(archive):
            return [(e.namespace, e.file_id, e.type_id, e.size, e.stored_size) for e in archive.entries()]

        assert rows(remote) == rows(local)


def test_a_missing_url_is_an_io_error_naming_it(served):
    _, missing = served
    with pytest.raises(kelvadorin.KelvadorinError) as raised:
        kelvadorin.Archive(missing)
    assert raised.value.status == kelvadorin.Status.IO
    assert raised.value.message == f"{missing}: not found (HTTP 404)"


class _DrippingServer:
    """Serves `data` by ranges on loopback, except a range starting at `drip_at`, whose
    body goes out two bytes a second, after its head, until the client gives up."""

    def __init__(self, data, drip_at):
        self.data = data
        self.drip_at = drip_at
        self.dripping = threading.Event()
        self.stop = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/big.kdr"
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        self.listener.settimeout(0.1)
        while not self.stop.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                continue
            thread = threading.Thread(target=self._serve, args=(connection,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _serve(self, connection):
        with connection:
            pending = b""
            while not self.stop.is_set():
                while b"\r\n\r\n" not in pending:
                    chunk = connection.recv(4096)
                    if not chunk:
                        return
                    pending += chunk
                head, pending = pending.split(b"\r\n\r\n", 1)
                first, last = map(int, re.search(rb"Range: bytes=(\d+)-(\d+)", head).groups())
                last = min(last, len(self.data) - 1)
                head = (
                    f"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {first}-{last}/{len(self.data)}\r\n"
                    f"Content-Length: {last - first + 1}\r\nETag: \"d\"\r\n\r\n"
                ).encode()
                body = self.data[first : last + 1]
                try:
                    connection.sendall(head)
                    if first != self.drip_at:
                        connection.sendall(body)
                        continue
                    self.dripping.set()
                    for at in range(len(body)):
                        connection.sendall(body[at : at + 1])
                        if self.stop.wait(0.5):
                            return
                except OSError:
                    return

    def close(self):
        self.stop.set()
        for thread in self.threads:
            thread.join()
        self.listener.close()


@pytest.fixture
def dripping(tmp_path):
    """An archive with an entry past the first 256 KiB, and a server that drips that part."""
    path = tmp_path / "big.kdr"
    with kelvadorin.Writer(path) as writer:
        writer.add("vuz/portal", 1, 1, random.Random(7).randbytes(300_000))
    server = _DrippingServer(path.read_bytes(), drip_at=256 * 1024)
    try:
        yield server
    finally:
        server.close()


def _read_in_thread(archive, outcome):
    def read():
        started = time.monotonic()
        try:
            archive.get("vuz/portal", 1)
            outcome.append("read")
        except kelvadorin.KelvadorinError as error:
            outcome.append(error)
        outcome.append(time.monotonic() - started)

    reader = threading.Thread(target=read)
    reader.start()
    return reader


def test_a_dripping_server_holds_a_read_no_longer_than_its_timeout(dripping):
    archive = kelvadorin.Archive(dripping.url, timeout=1)
    outcome = []
    reader = _read_in_thread(archive, outcome)
    reader.join(10)
    assert not reader.is_alive()
    error, seconds = outcome
    assert isinstance(error, OSError) and error.status == kelvadorin.Status.IO
    assert "the server is too slow: " in error.message
    # 1 s plus about 38 KiB at 16 KiB/s, and slack for a busy machine.
    assert seconds < 6
    archive.close()


def test_close_ends_a_read_waiting_on_a_silent_server_at_once(dripping):
    archive = kelvadorin.Archive(dripping.url)  # 30 s before the read would give up by itself
    outcome = []
    reader = _read_in_thread(archive, outcome)
    assert dripping.dripping.wait(5)
    started = time.monotonic()
    archive.close()
    assert time.monotonic() - started < 0.5  # close() itself does not wait
    assert archive.closed
    with pytest.raises(kelvadorin.ClosedError):
        archive.get("vuz/portal", 1)
    reader.join(10)
    assert not reader.is_alive()
    error, seconds = outcome
    assert isinstance(error, kelvadorin.ClosedError)
    assert "the archive is closed" in str(error)
    assert seconds < 5  # within a second of close(), with slack for a busy machine


@pytest.mark.parametrize("timeout, exception", [(0, ValueError), (-1, ValueError), ("1", TypeError), (True, TypeError)])
def test_a_timeout_is_a_positive_number_of_seconds(sample, timeout, exception):
    with pytest.raises(exception):
        kelvadorin.Archive(sample, timeout=timeout)
    with kelvadorin.Archive(sample, timeout=0.5) as archive:
        assert len(archive) == len(RESOURCES)


def test_messages_never_show_credentials_or_query_values(served):
    _, missing = served
    secret = missing.replace("http://", "http://user:PASSWORD@") + "?token=SECRET"
    with pytest.raises(kelvadorin.KelvadorinError) as raised:
        kelvadorin.Archive(secret, timeout=5)
    shown = missing.replace("http://", "http://***@") + "?token=***"
    assert raised.value.message == f"{shown}: not found (HTTP 404)"
