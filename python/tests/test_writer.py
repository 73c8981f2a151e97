import gc

import pytest

import kelvadorin


def test_block_that_raises_abandons_the_archive(tmp_path):
    path = tmp_path / "out.kdr"
    with pytest.raises(RuntimeError):
        with kelvadorin.Writer(path) as writer:
            writer.add("vuz/portal", 1, 1, b"abc")
            raise RuntimeError("stop")
    assert not path.exists()
    with pytest.raises(kelvadorin.KelvadorinError, match="closed"):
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


def test_unfinished_writer_collected_is_abandoned(tmp_path):
    path = tmp_path / "dropped.kdr"
    writer = kelvadorin.Writer(path)
    writer.add("vuz/portal", 1, 1, b"abc")
    assert path.exists()
    del writer
    gc.collect()
    assert not path.exists()


def test_create_error_names_the_path(tmp_path):
    path = tmp_path / "no" / "folder" / "out.kdr"
    with pytest.raises(kelvadorin.KelvadorinError) as raised:
        kelvadorin.Writer(path)
    assert raised.value.status == kelvadorin.Status.IO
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
