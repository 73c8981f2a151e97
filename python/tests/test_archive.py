import struct
import threading

import pytest

import kelvadorin
from conftest import RESOURCES, index_order, write_corrupt_archive


def test_round_trip_bytes_and_entries(sample):
    with kelvadorin.Archive(sample) as archive:
        for namespace, file_id, type_id, data in RESOURCES:
            assert archive.get(namespace, file_id) == data
            entry = archive.find(namespace, file_id)
            assert (entry.namespace, entry.file_id, entry.type_id, entry.size) == (namespace, file_id, type_id, len(data))
        assert ("vuz/portal", 0x0E00000E) in archive
        assert ("vuz/portal", 0x0E00000F) not in archive

        entries = list(archive.entries())
        assert [(e.namespace, e.file_id, e.type_id) for e in entries] == [
            (n, i, t) for n, i, t, _ in index_order(RESOURCES)
        ]
        by_key = {(e.namespace, e.file_id): e for e in entries}
        big = by_key[("vuz/portal", 0x0E00000E)]
        assert big.compressed and big.stored_size < big.size
        raw = by_key[("vuz/portal", 0x01000001)]
        assert not raw.compressed and raw.stored_size == raw.size == 16


def test_header_and_namespaces(sample):
    with kelvadorin.Archive(sample) as archive:
        header = archive.header
        assert header.version == 2
        assert header.entry_count == len(RESOURCES)
        assert header.file_length == sample.stat().st_size
        assert header.index_offset + 60 * len(RESOURCES) == header.file_length
        assert header.metadata_size == 4 + 40 * 3
        assert archive.namespaces() == [
            kelvadorin.Namespace("kelvadorin/core", 0, 1),
            kelvadorin.Namespace("vuz/cell", 1, 1),
            kelvadorin.Namespace("vuz/portal", 2, 3),
        ]


@pytest.mark.parametrize(
    "namespace, expected",
    [("vuz/portal", [0x01000001, 0x06000000, 0x0E00000E]), ("vuz/cell", [0xA9B4FFFF])],
)
def test_entries_of_one_namespace(sample, namespace, expected):
    with kelvadorin.Archive(sample) as archive:
        entries = list(archive.entries(namespace))
    assert [e.file_id for e in entries] == expected
    assert all(e.namespace == namespace for e in entries)


def test_entries_of_a_namespace_the_archive_lacks_name_those_it_holds(sample):
    with kelvadorin.Archive(sample) as archive:
        with pytest.raises(kelvadorin.NotFoundError) as raised:
            archive.entries("absent/label")
    assert "namespace 'absent/label' is not in " in str(raised.value)
    assert str(raised.value).endswith("; it holds kelvadorin/core, vuz/cell, vuz/portal")


def test_empty_archive(tmp_path):
    path = tmp_path / "empty.kdr"
    with kelvadorin.Writer(path):
        pass
    assert path.stat().st_size == 28
    with kelvadorin.Archive(path) as archive:
        assert archive.header.entry_count == 0
        assert archive.namespaces() == []
        assert list(archive.entries()) == []


@pytest.mark.parametrize(
    "namespace, file_id, error, words",
    [
        ("vuz/portal", 0x2A, kelvadorin.NotFoundError, "vuz/portal:0x0000002A"),
        ("vuz/nothing", 1, kelvadorin.NotFoundError, "namespace 'vuz/nothing' is not in "),
        ("", 1, kelvadorin.InvalidNamespaceError, "cannot be empty"),
        ("n" * 33, 1, kelvadorin.InvalidNamespaceError, "exceeds 32 bytes"),
        ("vuz/\udcff", 1, kelvadorin.InvalidNamespaceError, "not valid UTF-8"),
        ("vuz/portal\0x", 1, kelvadorin.InvalidNamespaceError, "NUL byte"),
    ],
)
def test_lookup_errors_carry_the_library_message(sample, namespace, file_id, error, words):
    with kelvadorin.Archive(sample) as archive:
        for lookup in (archive.get, archive.find):
            with pytest.raises(error) as raised:
                lookup(namespace, file_id)
            assert words in str(raised.value)
            assert words in raised.value.message
        if error is kelvadorin.NotFoundError:
            assert raised.value.status == kelvadorin.Status.NOT_FOUND
        else:
            assert type(raised.value) is kelvadorin.InvalidNamespaceError
            assert raised.value.status == kelvadorin.Status.INVALID_NAMESPACE
            with pytest.raises(kelvadorin.KelvadorinError, match=words):
                archive.entries(namespace)


@pytest.mark.parametrize("file_id", [-1, 1 << 32])
def test_ids_outside_32_bits_are_refused(sample, file_id):
    with kelvadorin.Archive(sample) as archive:
        with pytest.raises(ValueError):
            archive.get("vuz/portal", file_id)


def test_corrupt_payload_fails_as_an_error(tmp_path):
    path = write_corrupt_archive(tmp_path / "corrupt.kdr", 7)
    with kelvadorin.Archive(path) as archive:
        with pytest.raises(kelvadorin.KelvadorinError) as raised:
            archive.get("vuz/portal", 7)
    assert raised.value.status == kelvadorin.Status.FORMAT
    assert "vuz/portal:0x00000007" in raised.value.message


def test_bytes_the_integrity_manifest_does_not_vouch_for_fail(tmp_path):
    """Every whole read is checked against the archive's integrity manifest."""
    path = tmp_path / "listed.kdr"
    listed = [("vuz/portal", 0x01000001, 0x01, bytes(range(16))), ("vuz/portal", 0x06000001, 0x06, bytes(40))]
    records = b"".join(
        struct.pack("<32sIIIQ", label.encode(), file_id, type_id, len(data), 0x0123456789ABCDEF)
        for label, file_id, type_id, data in listed
    )
    manifest = struct.pack("<4I", 0x494E5447, 1, 1, len(listed)) + records
    with kelvadorin.Writer(path) as writer:
        for resource in listed:
            writer.add(*resource)
        writer.add("vuz/portal", 0x01000002, 0x01, b"not listed")
        writer.add("kelvadorin/core", 0x494E5447, 0xFFFFFF02, manifest)
    with kelvadorin.Archive(path) as archive:
        reads = {
            0x01000001: lambda: archive["vuz/portal", 0x01000001],
            0x06000001: lambda: archive.texture("vuz/portal", 0x06000001),
        }
        for file_id, read in reads.items():
            with pytest.raises(kelvadorin.KelvadorinError) as caught:
                read()
            assert caught.value.status == kelvadorin.Status.FORMAT
            message = caught.value.message
            assert message.startswith(
                f"{path}: vuz/portal:0x{file_id:08X}: its bytes do not match the integrity manifest: they hash to "
            ), message
            assert message.endswith(", the manifest lists 0123456789abcdef")
        assert archive["vuz/portal", 0x01000002] == b"not listed"


def test_closing(sample):
    with kelvadorin.Archive(sample) as archive:
        walk = archive.entries()
        assert not archive.closed
    assert archive.closed
    for call in (lambda: archive.get("vuz/portal", 1), archive.namespaces, archive.entries):
        with pytest.raises(kelvadorin.KelvadorinError, match="closed"):
            call()
    archive.close()  # twice is harmless
    # An iterator taken before closing keeps its own reference to the archive.
    assert len(list(walk)) == len(RESOURCES)

    archive = kelvadorin.Archive(sample)
    archive.close()
    assert archive.closed


def test_threads_share_an_archive_and_keep_their_own_messages(sample):
    failures = []

    def work(thread):
        missing = 0x1000 + thread
        for _ in range(200):
            if archive.get("vuz/portal", 0x0E00000E) != RESOURCES[0][3]:
                failures.append("wrong bytes")
            try:
                archive.get("vuz/portal", missing)
                failures.append("found a missing id")
            except kelvadorin.NotFoundError as error:
                if f"vuz/portal:0x{missing:08X}" not in error.message:
                    failures.append(error.message)

    with kelvadorin.Archive(sample) as archive:
        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert failures == []


def test_closing_lets_the_reads_in_flight_finish(tmp_path):
    # Readers race the close; each read either completes with the right bytes or is
    # refused because the archive is closed. Never a crash, never wrong bytes. The
    # resource is large so that reads are in flight when the close comes.
    path = tmp_path / "large.kdr"
    expected = bytes(range(256)) * 16384
    with kelvadorin.Writer(path) as writer:
        writer.add("vuz/portal", 1, 1, expected)
    for _ in range(16):
        archive = kelvadorin.Archive(path)
        reading = threading.Semaphore(0)
        outcomes = []

        def read():
            try:
                while True:
                    if archive.get("vuz/portal", 1) != expected:
                        outcomes.append("wrong bytes")
                    reading.release()
            except kelvadorin.KelvadorinError as error:
                outcomes.append(error.message)

        threads = [threading.Thread(target=read) for _ in range(4)]
        for t in threads:
            t.start()
        for _ in range(8):
            reading.acquire()
        archive.close()
        for t in threads:
            t.join()
        assert outcomes == ["the archive is closed"] * 4


def test_threads_sharing_an_entry_iterator_take_turns(tmp_path):
    # Enough entries that the walk reads the index in several chunks while threads race.
    path = tmp_path / "many.kdr"
    count = 20000
    with kelvadorin.Writer(path, threads=2) as writer:
        for file_id in range(count):
            writer.add("vuz/cell", file_id, 1, b"")
    for _ in range(4):
        with kelvadorin.Archive(path) as archive:
            walk = archive.entries()
        seen = []

        def drain():
            seen.extend(entry.file_id for entry in walk)

        threads = [threading.Thread(target=drain) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(seen) == list(range(count))
