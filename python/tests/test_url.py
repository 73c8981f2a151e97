"""Archive(url): the same archive read where nginx serves it on loopback."""
import shutil
import socket
import subprocess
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
