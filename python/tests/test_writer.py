import errno
import gc
import os
import pathlib
import threading

import pytest

import kelvadorin
from conftest import RESOURCES


def test_block_that_raises_abandons_the_archive(tmp_path):
    path = tmp_path / "out.kdr"
    with pytest.raises(RuntimeError):
        with kelvadorin.Writer(path) as writer:
            writer.add("vuz/portal", 1, 1, b"abc")
            raise RuntimeError("stop")
    assert not path.exists()
    with pytest.raises(kelvadorin.KelvadorinError, match="was already abandoned$"):
        writer.add("vuz/portal", 2, 1, b"abc")


def test_bytes_like_data(tmp_path):
    path = tmp_path / "out.kdr"
    with kelvadorin.Writer(path) as writer:
        writer.add("vuz/portal", 1, 1, bytearray(b"array"))
        writer.add("vuz/portal", 2, 1, memoryview(b"view"))
    with kelvadorin.Archive(path) as archive:
        assert archive.get("vuz/portal", 1) == b"array"
        assert archive.get("vuz/portal", 2) == b"view"


def test_refused_adds_leave_the_writer_usable(tmp_path):
    path = tmp_path / "out.kdr"
    with kelvadorin.Writer(path) as writer:
        writer.add("vuz/cell", 0xA9B4FFFF, 1, b"first")
        with pytest.raises(kelvadorin.KelvadorinError) as raised:
            writer.add("vuz/cell", 0xA9B4FFFF, 2, b"second")
        assert raised.value.status == kelvadorin.Status.DUPLICATE
        assert "vuz/cell:A9B4FFFF" in raised.value.message
        with pytest.raises(kelvadorin.KelvadorinError) as raised:
            writer.add("", 1, 1, b"x")
        assert raised.value.status == kelvadorin.Status.INVALID_NAMESPACE
        with pytest.raises(ValueError):
            writer.add("vuz/cell", 1, 1 << 32, b"x")
        with pytest.raises(TypeError):
            writer.add("vuz/cell", 1, 1, "text is not bytes")
        writer.add("vuz/cell", 2, 1, b"")
    with kelvadorin.Archive(path) as archive:
        assert [(e.file_id, e.type_id) for e in archive.entries()] == [(2, 1), (0xA9B4FFFF, 1)]
        assert archive.get("vuz/cell", 0xA9B4FFFF) == b"first"


def test_use_after_finish_or_abandon(tmp_path):
    finished = kelvadorin.Writer(tmp_path / "finished.kdr")
    finished.finish()
    abandoned = kelvadorin.Writer(tmp_path / "abandoned.kdr")
    abandoned.abandon()
    assert not (tmp_path / "abandoned.kdr").exists()
    for writer, words in ((finished, "already finished"), (abandoned, "already abandoned")):
        for call in (lambda: writer.add("vuz/portal", 1, 1, b"x"), writer.finish, writer.abandon):
            with pytest.raises(kelvadorin.KelvadorinError) as raised:
                call()
            assert raised.value.status == kelvadorin.Status.STATE
            assert words in raised.value.message
        writer.close()
    assert (tmp_path / "finished.kdr").stat().st_size == 28


def temporaries(folder):
    return sorted(p.name for p in folder.iterdir() if ".tmp-" in p.name)


def test_unfinished_writer_collected_is_abandoned(tmp_path):
    path = tmp_path / "dropped.kdr"
    writer = kelvadorin.Writer(path)
    writer.add("vuz/portal", 1, 1, b"abc")
    assert not path.exists()
    assert len(temporaries(tmp_path)) == 1
    del writer
    gc.collect()
    assert not path.exists()
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("ending", ["raises", "abandon", "collected"])
def test_an_existing_archive_survives_a_writer_that_does_not_finish(sample, ending):
    before = sample.read_bytes()
    with kelvadorin.Archive(sample) as archive:
        if ending == "raises":
            with pytest.raises(RuntimeError):
                with kelvadorin.Writer(sample) as writer:
                    writer.add("vuz/portal", 1, 1, b"abc")
                    raise RuntimeError("stop")
        else:
            writer = kelvadorin.Writer(sample, threads=2)
            writer.add("vuz/portal", 1, 1, b"abc")
            if ending == "abandon":
                writer.abandon()
            del writer
            gc.collect()
        assert sample.read_bytes() == before
        assert archive.get(*RESOURCES[0][:2]) == RESOURCES[0][3]
    assert temporaries(sample.parent) == []


def test_an_open_archive_reads_the_old_bytes_after_the_file_is_replaced(sample):
    with kelvadorin.Archive(sample) as archive:
        with kelvadorin.Writer(sample) as writer:
            writer.add(RESOURCES[0][0], RESOURCES[0][1], 1, b"new")
            assert archive.get(*RESOURCES[0][:2]) == RESOURCES[0][3]
        assert archive.get(*RESOURCES[0][:2]) == RESOURCES[0][3]
        assert archive.header.entry_count == len(RESOURCES)
    with kelvadorin.Archive(sample) as archive:
        assert archive.get(*RESOURCES[0][:2]) == b"new"
        assert archive.header.entry_count == 1


@pytest.mark.parametrize(
    "kind, why",
    [
        (
            "fifo",
            "{path} is a pipe, which cannot take an archive: its header is rewritten at the end; give a file name",
        ),
        ("folder", "cannot write {path}: it is a folder, which is never replaced"),
        ("device link", "cannot write {path}: it is a character device, which is never replaced"),
    ],
)
def test_what_is_no_regular_file_is_refused_and_left(tmp_path, kind, why):
    path = tmp_path / "out.kdr"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "folder":
        path.mkdir()
    else:
        path.symlink_to("/dev/null")
    before = os.lstat(path)
    with pytest.raises(kelvadorin.KelvadorinError) as raised:
        kelvadorin.Writer(path)
    assert raised.value.status == kelvadorin.Status.IO
    assert raised.value.message == why.format(path=path)
    after = os.lstat(path)
    assert (after.st_mode, after.st_ino) == (before.st_mode, before.st_ino)
    assert temporaries(tmp_path) == []


def test_a_symbolic_link_stays_and_its_file_is_replaced_when_finished(sample):
    link = sample.parent / "link.kdr"
    link.symlink_to(sample.name)
    before = sample.read_bytes()
    with pytest.raises(RuntimeError):
        with kelvadorin.Writer(link) as writer:
            writer.add("vuz/cell", 1, 1, b"abc")
            raise RuntimeError("stop")
    assert link.is_symlink() and sample.read_bytes() == before
    with kelvadorin.Writer(link) as writer:
        writer.add("vuz/cell", 1, 1, b"abc")
    assert link.is_symlink()
    with kelvadorin.Archive(sample) as archive:
        assert archive.get("vuz/cell", 1) == b"abc"


def payload(file_id):
    # Long enough that adds from several threads overlap inside the library.
    return file_id.to_bytes(4, "little") * (2000 + file_id % 3000)


@pytest.mark.parametrize("threads", [1, 3])
def test_threads_sharing_a_writer_take_turns(tmp_path, threads):
    path = tmp_path / "shared.kdr"
    per_thread = 300

    def add_many(first):
        for file_id in range(first, first + per_thread):
            writer.add("vuz/portal", file_id, 1, payload(file_id))

    with kelvadorin.Writer(path, threads=threads) as writer:
        workers = [threading.Thread(target=add_many, args=(1 + t * per_thread,)) for t in range(4)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
    with kelvadorin.Archive(path) as archive:
        assert [e.file_id for e in archive.entries()] == list(range(1, 1 + 4 * per_thread))
        assert all(archive.get("vuz/portal", i) == payload(i) for i in range(1, 1 + 4 * per_thread, 37))


def test_create_error_names_the_path(tmp_path):
    path = tmp_path / "no" / "folder" / "out.kdr"
    with pytest.raises(kelvadorin.KelvadorinError) as raised:
        kelvadorin.Writer(path)
    assert raised.value.status == kelvadorin.Status.IO
    assert str(path) in raised.value.message


def _unwritable_folder(tmp_path):
    """A folder this process cannot create files in: read-only, or one the kernel keeps for itself as root."""
    if os.geteuid() != 0:
        folder = tmp_path / "read-only"
        folder.mkdir(mode=0o500)
        return folder
    return pathlib.Path("/sys")


@pytest.mark.parametrize(
    "where, error, errno_name",
    [
        (lambda tmp: tmp / "no" / "folder" / "out.kdr", FileNotFoundError, "ENOENT"),
        (lambda tmp: tmp, IsADirectoryError, "EISDIR"),
        (lambda tmp: _unwritable_folder(tmp) / "out.kdr", PermissionError, "EACCES"),
    ],
)
def test_a_refused_path_is_the_os_error_python_would_raise(tmp_path, where, error, errno_name):
    path = where(tmp_path)
    with pytest.raises(error) as raised:
        kelvadorin.Writer(path)
    assert isinstance(raised.value, kelvadorin.KelvadorinError)
    assert raised.value.errno == getattr(errno, errno_name)
    assert raised.value.filename == str(path)
    assert str(path) in raised.value.message


def test_every_thread_count_writes_the_same_bytes(tmp_path):
    written = []
    for threads in (1, 2, 4):
        path = tmp_path / f"threads_{threads}.kdr"
        with kelvadorin.Writer(path, threads=threads) as writer:
            for file_id in range(1, 1500):
                label = "vuz/cell" if file_id % 3 == 0 else "vuz/portal"
                writer.add(label, file_id, file_id % 7, bytes((i * file_id) % 11 for i in range(100 + file_id % 900)))
        written.append(path.read_bytes())
    assert written[1] == written[0]
    assert written[2] == written[0]


@pytest.mark.parametrize("threads", [0, -1, 1.5, True, "2", "above the limit"])
def test_a_thread_count_out_of_range_is_refused(tmp_path, threads):
    if threads == "above the limit":
        threads = kelvadorin.max_threads() + 1
    with pytest.raises(ValueError, match="threads"):
        kelvadorin.Writer(tmp_path / "out.kdr", threads=threads)
    assert not (tmp_path / "out.kdr").exists()
