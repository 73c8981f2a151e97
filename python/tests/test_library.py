import subprocess
import sys

import kelvadorin
from conftest import subprocess_env


def test_a_library_path_that_does_not_load_is_reported(tmp_path):
    missing = tmp_path / "libkelvadorin.so"
    env = subprocess_env(KELVADORIN_LIBRARY=str(missing))
    probe = "import kelvadorin\ntry:\n    kelvadorin.Archive('x.kdr')\nexcept OSError as e:\n    print(e)\n"
    done = subprocess.run([sys.executable, "-c", probe], env=env, cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "KELVADORIN_LIBRARY" in done.stdout and str(missing) in done.stdout


def test_errors_without_a_message_get_the_status_text():
    error = kelvadorin._error(kelvadorin.Status.NOT_FOUND, "")
    assert isinstance(error, kelvadorin.NotFoundError)
    assert error.message == "not found"
