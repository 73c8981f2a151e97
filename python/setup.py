"""Builds the kelvadorin package; the metadata is in pyproject.toml.

Two things are found here rather than written twice: the version, in the
library's version header, and the installed libkelvadorin, through
pkg-config (kelvadorin-c), whose path is written into the package as
kelvadorin/_library_path.py so that it loads without any environment
variable. Without a kelvadorin-c the package searches at run time instead.
"""

import os
import pathlib
import re
import subprocess

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = pathlib.Path(__file__).resolve().parent
VERSION_HEADER = HERE.parent / "kelvadorin" / "dat" / "version.hpp"


def version():
    text = VERSION_HEADER.read_text(encoding="utf-8")
    return re.search(r'#define KELVADORIN_VERSION_STRING "([0-9]+\.[0-9]+\.[0-9]+)"', text).group(1)


def installed_library():
    """The path of the libkelvadorin pkg-config knows of, or None."""
    try:
        done = subprocess.run(
            ["pkg-config", "--variable=libdir", "kelvadorin-c"], capture_output=True, text=True, check=False
        )
    except OSError:
        return None
    if done.returncode != 0 or not done.stdout.strip():
        return None
    library = pathlib.Path(os.path.normpath(done.stdout.strip())) / "libkelvadorin.so"
    return library if library.exists() else None


class BuildWithLibraryPath(build_py):
    def run(self):
        super().run()
        library = installed_library()
        if library is None:
            print("kelvadorin: no kelvadorin-c in pkg-config; libkelvadorin.so will be searched for when loaded")
            return
        target = pathlib.Path(self.build_lib) / "kelvadorin" / "_library_path.py"
        target.write_text(
            '"""Written by pip from pkg-config: where libkelvadorin is installed."""\n\n'
            f"LIBRARY = {str(library)!r}\n",
            encoding="utf-8",
        )
        print(f"kelvadorin: loads {library}")


setup(version=version(), cmdclass={"build_py": BuildWithLibraryPath})
