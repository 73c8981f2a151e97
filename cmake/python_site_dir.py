#!/usr/bin/env python3
"""Prints the folder this python3 reads packages from for the install prefix PREFIX.

Usage: python_site_dir.py PREFIX

One of the interpreter's own package folders when it reads one from PREFIX's
lib folder (Debian's python3 reads /usr/local/lib/python3.X/dist-packages for
/usr/local and /usr/lib/python3/dist-packages for /usr), else the folder a
Python installed at PREFIX, or a virtual environment made there, reads:
PREFIX/lib/python3.X/site-packages.
"""
import os
import site
import sys
import sysconfig


def under_lib(folder, prefix):
    relative = os.path.relpath(os.path.realpath(folder), prefix)
    return relative.split(os.sep, 1)[0] in ("lib", "lib64")


def main():
    prefix = os.path.realpath(sys.argv[1])
    own = [sysconfig.get_path("purelib"), *site.getsitepackages()]
    for folder in own:
        if under_lib(folder, prefix):
            # The prefix's own spelling, whatever links resolved to.
            print(os.path.join(prefix, os.path.relpath(os.path.realpath(folder), prefix)))
            return
    scheme = "venv" if "venv" in sysconfig.get_scheme_names() else "posix_prefix"
    print(sysconfig.get_path("purelib", scheme, vars={"base": prefix, "platbase": prefix}))


if __name__ == "__main__":
    main()
