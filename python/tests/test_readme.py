"""Runs the Python example of README.md exactly as printed there."""

import pathlib
import subprocess
import sys

from conftest import subprocess_env

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
SECTION = "## Using the library from Python"


def readme_example():
    text = README.read_text(encoding="utf-8")
    section = text.split("\n" + SECTION + "\n", 1)[1].split("\n## ", 1)[0]
    return section.split("```python\n", 1)[1].split("\n```", 1)[0]


def test_readme_python_example_runs(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", readme_example()], cwd=tmp_path, env=subprocess_env(), capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    assert "b'hello, archive'" in done.stdout
    assert (tmp_path / "example.kdr").exists()
