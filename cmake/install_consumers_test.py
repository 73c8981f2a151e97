#!/usr/bin/env python3
"""Installs a build into a fresh prefix and builds the README's consumers against it.

Usage: install_consumers_test.py SOURCE_DIR BUILD_DIR PYTHON3

Installs as the README's Python section does (a Python environment made at
the prefix, then cmake --install) and runs its Python example with the
installed package; checks that the installed tree holds public headers only
(no internal or test header, every header compiles on its own terms), then
compiles and runs, as the README prints them: the C++ example with
find_package, the same with plain pkg-config, the C example with pkg-config,
the C++ example in a project that adds the source tree with add_subdirectory,
and the Python example with the package pip installs.

Nothing tells the programs where the install is: no LD_LIBRARY_PATH,
PYTHONPATH or KELVADORIN_LIBRARY. Only the build tools are told where the
prefix is (CMAKE_PREFIX_PATH, PKG_CONFIG_PATH, a run path), as the README
does. PYTHON3 is the interpreter the build installs the package for; it is
the `python3` of the README's commands here.
"""
import os
import pathlib
import re
import shutil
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


def expect_example_output(output, what, expected=EXPECTED):
    if expected not in output:
        sys.exit(f"{what}: the example did not print {expected!r}")


# Where the package and the library a python3 imports come from, and where
# that python3 reads installed packages.
PYTHON_PROBE = """import kelvadorin, kelvadorin._native as native, sysconfig
print(kelvadorin.__file__)
print(native.library()._name)
print(sysconfig.get_path("purelib"))
"""


def expect_python_uses(python, cwd, env, library, what):
    package, loaded, site = run([str(python), "-c", PYTHON_PROBE], cwd, env).split()
    if not pathlib.Path(package).is_relative_to(site):
        sys.exit(f"{what}: imported {package}, not the package installed in {site}")
    if pathlib.Path(loaded) != library:
        sys.exit(f"{what}: loaded {loaded}, not {library}")


def clean_environment(prefix, tools):
    """Nothing pointing at the install, or at the source tree's package and library."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("KDR_", "KELVADORIN_", "PYTHON", "LD_", "PKG_CONFIG", "PIP_", "VIRTUAL_ENV"))}
    # The install is offline: pip looks at no package index, not even for its own version.
    env.update(PREFIX=str(prefix), PATH=f"{tools}{os.pathsep}{env['PATH']}",
               PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
    return env


def source_copy(source, build, where):
    """The paths the README's commands use from the repository root: build/ (the
    build tree itself), python/ and the version header it reads, copied so that
    pip's build files stay out of the source tree."""
    where.mkdir()
    (where / "build").symlink_to(build)
    shutil.copytree(source / "python", where / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "tests"))
    (where / "kelvadorin" / "dat").mkdir(parents=True)
    shutil.copy(source / "kelvadorin" / "dat" / "version.hpp", where / "kelvadorin" / "dat")


def main():
    source, build = (pathlib.Path(p).resolve() for p in sys.argv[1:3])
    python3 = pathlib.Path(sys.argv[3])
    readme = source / "README.md"
    cpp_section = "Using the library from C++"
    example_cpp, = readme_blocks(readme, cpp_section, "cpp")
    cmake_lists, = readme_blocks(readme, cpp_section, "cmake")
    cmake_build, pkg_config_build = readme_blocks(readme, cpp_section, "sh")
    example_c, = readme_blocks(readme, "Using the library from C", "c")
    c_installed = readme_blocks(readme, "Using the library from C", "sh")[1]
    python_section = "Using the library from Python"
    example_py = readme_blocks(readme, python_section, "python")[0]
    python_with_cmake, python_with_pip = readme_blocks(readme, python_section, "sh")

    with tempfile.TemporaryDirectory(prefix="kdr-consumers-") as tmp:
        tmp = pathlib.Path(tmp)
        prefix = tmp / "prefix"
        tools = tmp / "tools"
        tools.mkdir()
        (tools / "python3").symlink_to(python3)
        env = clean_environment(prefix, tools)
        root = tmp / "root"
        source_copy(source, build, root)
        (root / "example.py").write_text(example_py + "\n")
        library = prefix / "lib" / os.readlink(build / "kelvadorin" / "capi" / "libkelvadorin.so")

        # The install itself, by the README's Python block: a Python
        # environment at the prefix, which then imports the installed package.
        expect_example_output(run("set -eu\n" + python_with_cmake, root, env, shell=True), "cmake --install, Python",
                              "b'hello, archive'")
        expect_python_uses(prefix / "bin" / "python3", tmp, env, library, "cmake --install, Python")
        run([str(prefix / "bin" / "kdr"), "--version"], tmp, env)
        # For the prefix python3 itself installs into (/usr/local for Debian's),
        # the package goes to a folder that python3 reads.
        own_prefix, path = run([str(python3), "-c", "import sys, sysconfig; print(sysconfig.get_path('data')); "
                                "print(':'.join(sys.path))"], tmp, env).splitlines()
        own_site = run([str(python3), str(source / "cmake" / "python_site_dir.py"), own_prefix], tmp, env).strip()
        if own_site not in path.split(":"):
            sys.exit(f"for the prefix {own_prefix}, the package would go to {own_site}, which {python3} does not read")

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

        # pip, into a virtual environment, over the library installed above.
        expect_example_output(run("set -eu\n" + python_with_pip, root, env, shell=True), "pip install, Python",
                              "b'hello, archive'")
        venv_python = root / "venv" / "bin" / "python3"
        expect_python_uses(venv_python, tmp, env, prefix / "lib" / "libkelvadorin.so", "pip install, Python")
    print("consumers: all built and ran")


if __name__ == "__main__":
    main()
