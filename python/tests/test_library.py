import ctypes.util
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import kelvadorin
import kelvadorin._native as native
from conftest import PACKAGE_ROOT, subprocess_env


def package_copy(tmp_path, library_path=None):
    """The package alone, away from the source tree's build folder; with the
    module an install writes when library_path is given."""
    root = tmp_path / "site"
    shutil.copytree(PACKAGE_ROOT / "kelvadorin", root / "kelvadorin", ignore=shutil.ignore_patterns("__pycache__"))
    if library_path is not None:
        (root / "kelvadorin" / "_library_path.py").write_text(f"LIBRARY = {str(library_path)!r}\n")
    return root


def installed_elsewhere():
    places = [pathlib.Path(sys.prefix) / "lib" / "libkelvadorin.so", pathlib.Path("/usr/local/lib/libkelvadorin.so")]
    return ctypes.util.find_library("kelvadorin") or any(p.exists() for p in places)


LOAD_PROBE = """import kelvadorin, kelvadorin._native as native
try:
    print(native.library()._name)
except ImportError as e:
    print("ImportError:", e)
"""


@pytest.mark.parametrize("case", ["variable names a missing file", "nothing installed", "path written by an install"])
def test_where_the_library_is_loaded_from(tmp_path, case):
    built = pathlib.Path(os.environ.get("KELVADORIN_LIBRARY") or native.library()._name).resolve()
    env = {k: v for k, v in os.environ.items() if k not in ("KELVADORIN_LIBRARY", "PYTHONPATH")}
    if case == "variable names a missing file":
        missing = tmp_path / "libkelvadorin.so"
        env = subprocess_env(KELVADORIN_LIBRARY=str(missing))
        expected = ["ImportError:", "KELVADORIN_LIBRARY", str(missing)]
    elif case == "nothing installed":
        if installed_elsewhere():
            pytest.skip("a libkelvadorin is installed on this system")
        env["PYTHONPATH"] = str(package_copy(tmp_path))
        expected = ["ImportError:", "cannot load libkelvadorin.so: install the library (`cmake --install build`"]
    else:
        env["PYTHONPATH"] = str(package_copy(tmp_path, built))
        expected = [str(built)]
    done = subprocess.run([sys.executable, "-c", LOAD_PROBE], env=env, cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    for text in expected:
        assert text in done.stdout


def test_errors_without_a_message_get_the_status_text():
    error = kelvadorin._error(kelvadorin.Status.NOT_FOUND, "")
    assert isinstance(error, kelvadorin.NotFoundError)
    assert error.message == "not found"


MAPS_PROBE = """import sys, kelvadorin
try:
    with kelvadorin.Archive(sys.argv[1], timeout=5) as archive:
        archive["vuz/portal", 0x0E00000E]
except kelvadorin.KelvadorinError:
    pass  # the URL nothing serves
with open("/proc/self/maps") as maps:
    print("\\n".join(sorted({line.split("/")[-1].strip() for line in maps if ".so" in line})))
"""

NETWORK_LIBRARIES = ["libcurl", "libmicrohttpd", "libgnutls", "libssl", "libnghttp2", "libldap", "libgssapi"]


@pytest.mark.parametrize("opened, loads_client", [("local", False), ("url", True)])
def test_the_http_client_library_is_loaded_only_to_open_a_url(sample, opened, loads_client):
    # A fresh interpreter: this one may have opened URLs in other tests. The
    # URL case, whose port has no server, shows the probe sees a loaded library.
    target = str(sample) if opened == "local" else "http://127.0.0.1:9/sample.kdr"
    done = subprocess.run([sys.executable, "-c", MAPS_PROBE, target], env=subprocess_env(), capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    loaded = done.stdout.split()
    assert any(name.startswith("libkelvadorin") for name in loaded), loaded

    def named(prefix):
        return any(name.startswith(prefix + ".") or name.startswith(prefix + "-") for name in loaded)

    assert named("libcurl") == loads_client, loaded
    assert not named("libmicrohttpd"), loaded
    if not loads_client:
        assert [lib for lib in NETWORK_LIBRARIES if named(lib)] == [], loaded
