import pytest

import kelvadorin
from conftest import RESOURCES


def test_sync_makes_the_target_the_source(sample, tmp_path):
    target = tmp_path / "target.kdr"
    result = kelvadorin.sync(sample, target)
    assert target.read_bytes() == sample.read_bytes()
    # The writer adds no integrity manifest: nothing local could be proven, all came from the source.
    assert result == kelvadorin.SyncResult(
        entries=len(RESOURCES),
        reused_from_target=0,
        from_seeds=0,
        downloaded=len(RESOURCES),
        bytes_received=result.bytes_received,
        requests=0,
        fetched_bytes=result.fetched_bytes,
        resumed_bytes=0,
        source_has_manifest=False,
    )
    assert result.fetched_bytes > 0


def test_sync_refuses_a_target_that_is_not_an_archive(sample, tmp_path):
    notes = tmp_path / "notes.txt"
    notes.write_bytes(b"these are notes, not an archive")
    with pytest.raises(kelvadorin.KelvadorinError) as raised:
        kelvadorin.sync(sample, notes, seeds=[sample])
    assert raised.value.status == kelvadorin.Status.INVALID_ARGUMENT
    assert str(notes) in raised.value.message
    assert notes.read_bytes() == b"these are notes, not an archive"
