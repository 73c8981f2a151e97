"""The package as Python callers expect it: built-in exception types, the kdr command's
diagnosis in messages, the mapping protocol, closed objects, the version."""

import errno
import os
import re
import subprocess

import pytest

import kelvadorin
from conftest import RESOURCES, index_order, write_corrupt_archive

# The kdr executable of the same build, when the test runner names it.
KDR = os.environ.get("KDR_EXECUTABLE")
needs_kdr = pytest.mark.skipif(not KDR, reason="KDR_EXECUTABLE is not set")


def kdr(*args):
    return subprocess.run([KDR, *map(str, args)], capture_output=True, text=True)


def make_missing(folder):
    return folder / "missing.kdr"


def make_folder(folder):
    path = folder / "folder.kdr"
    path.mkdir()
    return path


def make_short(folder):
    path = folder / "short.kdr"
    path.write_bytes(b"0123456789")
    return path


def make_container(folder):
    # A game container announces its file type at 0x140.
    path = folder / "client_portal.dat"
    raw = bytearray(0x200)
    raw[0x140:0x144] = (0x5442).to_bytes(4, "little")
    path.write_bytes(raw)
    return path


def make_garbage(folder):
    path = folder / "garbage.kdr"
    path.write_bytes(b"x" * 64)
    return path


def make_fifo(folder):
    path = folder / "fifo.kdr"
    os.mkfifo(path)
    return path


def make_unreadable(folder):
    path = make_short(folder)
    path.chmod(0)
    return path


OPEN_FAULTS = [
    # (make the file, exception, errno, message after the path)
    (make_missing, FileNotFoundError, errno.ENOENT, None),
    (make_folder, IsADirectoryError, errno.EISDIR, " is a directory, not a KDR archive file"),
    (make_short, kelvadorin.KelvadorinError, None, " is 10 bytes, too short for a KDR archive"),
    (
        make_container,
        kelvadorin.KelvadorinError,
        None,
        " looks like a game container file, not a KDR archive; kdr convert reads it",
    ),
    (make_garbage, kelvadorin.KelvadorinError, None, ": Invalid magic for format: KDR"),
    (make_fifo, OSError, None, " is a pipe or fifo, not a KDR archive file; save it to a file first"),
    pytest.param(
        make_unreadable,
        PermissionError,
        errno.EACCES,
        None,
        marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file"),
    ),
]


def expected_message(path, tail):
    if tail is None:  # a file that cannot be opened, as the kdr command says it
        return f"cannot open {path}: " + {errno.ENOENT: "no such file", errno.EACCES: "permission denied"}[errno_of(path)]
    return f"{path}{tail}"


def errno_of(path):
    try:
        with open(path, "rb"):
            return 0
    except OSError as error:
        return error.errno


@pytest.mark.parametrize("make, exception, code, tail", OPEN_FAULTS)
def test_open_faults_are_the_expected_exception_with_the_command_diagnosis(tmp_path, make, exception, code, tail):
    path = make(tmp_path)
    with pytest.raises(exception) as raised:
        kelvadorin.Archive(path)
    error = raised.value
    # Every kind stays catchable as the library's own error.
    assert isinstance(error, kelvadorin.KelvadorinError)
    assert str(error) == error.message == expected_message(path, tail)
    if issubclass(exception, OSError):
        assert error.status == kelvadorin.Status.IO
        assert error.errno == code
        assert error.filename == str(path)
    else:
        assert error.status == kelvadorin.Status.FORMAT
        assert not isinstance(error, OSError)


@needs_kdr
@pytest.mark.parametrize("make, exception, code, tail", OPEN_FAULTS)
def test_open_faults_read_as_kdr_info_prints_them(tmp_path, make, exception, code, tail):
    path = make(tmp_path)
    with pytest.raises(kelvadorin.KelvadorinError) as raised:
        kelvadorin.Archive(path)
    assert kdr("info", path).stderr == f"kdr: error: {raised.value.message}\n"


@pytest.fixture
def corrupt(tmp_path):
    return write_corrupt_archive(tmp_path / "corrupt.kdr", 0x06000001)


def test_a_failed_read_names_the_archive_and_the_key(corrupt):
    with kelvadorin.Archive(corrupt) as archive:
        with pytest.raises(kelvadorin.KelvadorinError) as raised:
            archive["vuz/portal", 0x06000001]
    assert raised.value.status == kelvadorin.Status.FORMAT
    assert raised.value.message.startswith(f"{corrupt}: vuz/portal:0x06000001: ")


@needs_kdr
def test_a_failed_read_reads_as_kdr_cat_prints_it(corrupt):
    with kelvadorin.Archive(corrupt) as archive:
        with pytest.raises(kelvadorin.KelvadorinError) as raised:
            archive.get("vuz/portal", 0x06000001)
    done = kdr("cat", corrupt, "vuz/portal", "0x06000001", "-o", corrupt.parent / "out.bin")
    assert done.stderr == f"kdr: error: {raised.value.message}\n"


def test_an_archive_is_a_mapping_of_keys_to_bytes(sample):
    keys = [(namespace, file_id) for namespace, file_id, _, _ in index_order(RESOURCES)]
    with kelvadorin.Archive(sample) as archive:
        assert len(archive) == len(RESOURCES)
        assert list(archive) == keys
        for namespace, file_id, _, data in RESOURCES:
            assert archive[namespace, file_id] == data
            assert (namespace, file_id) in archive
        assert ("vuz/portal", 0x0E00000F) not in archive
        assert "vuz/cell" in archive and b"vuz/cell" in archive
        assert "vuz/cel" not in archive and "" not in archive and "vuz/\0" not in archive
        with pytest.raises(KeyError) as raised:
            archive["vuz/portal", 0x2A]
        assert str(raised.value) == f"vuz/portal:0x0000002A not found in {sample}"
        for key in ("vuz/portal", ("vuz/portal",), ("vuz/portal", 1, 2)):
            with pytest.raises(TypeError):
                archive[key]


CLOSED_ARCHIVE_USES = {
    "header": lambda a: a.header,
    "path": lambda a: a.path,
    "namespaces": lambda a: a.namespaces(),
    "find": lambda a: a.find("vuz/portal", 1),
    "get": lambda a: a.get("vuz/portal", 1),
    "texture": lambda a: a.texture("vuz/portal", 1),
    "entries": lambda a: a.entries(),
    "getitem": lambda a: a["vuz/portal", 1],
    "len": len,
    "iter": iter,
    "contains a namespace": lambda a: "vuz/portal" in a,
    "contains a key": lambda a: ("vuz/portal", 1) in a,
    "with": lambda a: a.__enter__(),
}


@pytest.mark.parametrize("use", CLOSED_ARCHIVE_USES.values(), ids=list(CLOSED_ARCHIVE_USES))
def test_everything_of_a_closed_archive_is_a_value_error(sample, use):
    archive = kelvadorin.Archive(sample)
    archive.close()
    with pytest.raises(ValueError, match="^the archive is closed$") as raised:
        use(archive)
    assert isinstance(raised.value, kelvadorin.ClosedError)
    assert isinstance(raised.value, kelvadorin.KelvadorinError)
    assert archive.closed


@pytest.mark.parametrize("ending, state", [("finish", "finished"), ("abandon", "abandoned"), ("close", "closed")])
@pytest.mark.parametrize(
    "use",
    [lambda w: w.add("vuz/portal", 1, 1, b"x"), lambda w: w.finish(), lambda w: w.abandon(), lambda w: w.__enter__()],
    ids=["add", "finish", "abandon", "with"],
)
def test_a_writer_that_is_done_is_a_value_error_naming_no_c_function(tmp_path, ending, state, use):
    path = tmp_path / "out.kdr"
    writer = kelvadorin.Writer(path)
    getattr(writer, ending)()
    with pytest.raises(ValueError) as raised:
        use(writer)
    assert isinstance(raised.value, kelvadorin.ClosedError)
    assert raised.value.status == kelvadorin.Status.STATE
    assert str(raised.value) == f"the writer of {path} was already {state}"


@pytest.mark.parametrize("label", ["", "n" * 33, "vuz/\udcff", "vuz/portal\0x"])
def test_an_invalid_namespace_label_is_a_value_error(sample, label):
    with kelvadorin.Archive(sample) as archive:
        with pytest.raises(ValueError) as raised:
            archive[label, 1]
    assert isinstance(raised.value, kelvadorin.InvalidNamespaceError)
    assert raised.value.status == kelvadorin.Status.INVALID_NAMESPACE


def test_an_unwritable_place_is_an_os_error(tmp_path):
    path = tmp_path / "no" / "folder" / "out.kdr"
    with pytest.raises(OSError) as raised:
        kelvadorin.Writer(path)
    assert isinstance(raised.value, kelvadorin.KelvadorinError)
    assert raised.value.filename == str(path)
    assert str(raised.value) == f"cannot write {path}: folder {path.parent} does not exist"


def test_the_version_is_the_library_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+", kelvadorin.__version__)
    if KDR:
        assert kdr("--version").stdout.splitlines()[0] == f"kdr {kelvadorin.__version__}"
    with pytest.raises(AttributeError):
        kelvadorin.__no_such_attribute__
