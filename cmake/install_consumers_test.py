#!/usr/bin/env python3
"""Installs a build into a fresh prefix and builds the README's consumers against it.

Usage: install_consumers_test.py SOURCE_DIR BUILD_DIR

Checks that the installed tree holds public headers only (no internal or test
header, every header compiles on its own terms), then compiles and runs, as the
README prints them: the C++ example with find_package, the same with
pkg-config only, the C example with pkg-config, and the C++ example in a
project that adds the source tree with add_subdirectory.
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

EXPECTED = "hello, archive"


def readme_blocks(readme, section, lang):
    """The ```lang blocks of one '## ' section of the README, in order."""
    text = readme.read_text()
    start = text.index(f"\n## {section}\n")
    end = text.find("\n## ", start + 1)
    body = text[start:end if end != -1 else len(text)]
    return re.findall(rf"\n```{lang}\n(.*?)\n```", body, re.S)


def run(cmd, cwd, env, shell=False):
    print(f"+ ({cwd}) {cmd}", flush=True)
    done = subprocess.run(cmd, cwd=cwd, env=env, shell=shell, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          executable="/bin/bash" if shell else None)
    print(done.stdout, end="", flush=True)
    if done.returncode != 0:
        sys.exit(f"failed with exit status {done.returncode}: {cmd}")
    return done.stdout


def expect_example_output(output, what):
    if EXPECTED not in output:
        sys.exit(f"{what}: the example did not print {EXPECTED!r}")


def main():
    source, build = (pathlib.Path(p).resolve() for p in sys.argv[1:3])
    readme = source / "README.md"
    cpp_section = "Using the library from C++"
    example_cpp, = readme_blocks(readme, cpp_section, "cpp")
    cmake_lists, = readme_blocks(readme, cpp_section, "cmake")
    cmake_build, pkg_config_build = readme_blocks(readme, cpp_section, "sh")
    example_c, = readme_blocks(readme, "Using the library from C", "c")
    c_installed = readme_blocks(readme, "Using the library from C", "sh")[1]

    with tempfile.TemporaryDirectory(prefix="kdr-consumers-") as tmp:
        tmp = pathlib.Path(tmp)
        prefix = tmp / "prefix"
        env = dict(os.environ, PREFIX=str(prefix))
        env.pop("PKG_CONFIG_PATH", None)
        run(["cmake", "--install", str(build), "--prefix", str(prefix)], tmp, env)

        include = prefix / "include" / "kelvadorin"
        headers = sorted(include.rglob("*.hpp"))
        for forbidden in ("dat/internal", "testing"):
            if (include / forbidden).exists():
                sys.exit(f"the install holds {include / forbidden}")
        if (include / "tools" / "extract" / "extract_seam.hpp").exists():
            sys.exit("the install holds the extraction's test switch")
        for h in headers:
            for line in h.read_text().splitlines():
                if re.match(r'#include "kelvadorin/(dat/internal/|testing/|tools/extract/extract_seam)', line):
                    sys.exit(f"{h} includes a header that is not installed: {line}")
        # Every public header, compiled against the install alone.
        everything = tmp / "all_headers.cpp"
        everything.write_text("".join(f'#include "{h.relative_to(prefix / "include")}"\n' for h in headers))
        pc_env = dict(env, PKG_CONFIG_PATH=str(prefix / "lib" / "pkgconfig"))
        cflags = run(["pkg-config", "--cflags", "kelvadorin"], tmp, pc_env).split()
        run(["g++", *cflags, "-Wall", "-Wextra", "-Werror", "-fsyntax-only", str(everything)], tmp, env)

        with_cmake = tmp / "with_cmake"
        with_cmake.mkdir()
        (with_cmake / "example.cpp").write_text(example_cpp + "\n")
        (with_cmake / "CMakeLists.txt").write_text(cmake_lists + "\n")
        expect_example_output(run(cmake_build, with_cmake, env, shell=True), "find_package")

        with_pkg_config = tmp / "with_pkg_config"
        with_pkg_config.mkdir()
        (with_pkg_config / "example.cpp").write_text(example_cpp + "\n")
        expect_example_output(run(pkg_config_build, with_pkg_config, env, shell=True), "pkg-config")

        with_c = tmp / "with_c"
        with_c.mkdir()
        (with_c / "example.c").write_text(example_c + "\n")
        expect_example_output(run(c_installed, with_c, env, shell=True), "C")

        # add_subdirectory: the same targets without installing; only what the
        # example links is built.
        subdir = tmp / "with_add_subdirectory"
        subdir.mkdir()
        (subdir / "example.cpp").write_text(example_cpp + "\n")
        (subdir / "CMakeLists.txt").write_text(
            cmake_lists.replace("find_package(Kelvadorin 0.2 REQUIRED)",
                                f"add_subdirectory({source} kelvadorin)") + "\n")
        run(["cmake", "-S", ".", "-B", "out", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"], subdir, env)
        run(["cmake", "--build", "out", "--target", "example"], subdir, env)
        expect_example_output(run(["./out/example"], subdir, env), "add_subdirectory")
    print("consumers: all built and ran")


if __name__ == "__main__":
    main()
