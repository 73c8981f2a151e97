import os
import pathlib
import shutil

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


def release_table():
    """The cases of the release table the build writes: (name, old, new, patch) paths."""
    folder = os.environ.get("KDR_RELEASE_TABLE")
    if not folder:
        return []
    root = pathlib.Path(folder)
    rows = (line.split("\t") for line in (root / "cases.tsv").read_text().splitlines() if line)
    return [pytest.param(root / old, root / new, root / patch, id=name) for name, old, new, patch in rows]


@pytest.mark.skipif(not os.environ.get("KDR_RELEASE_TABLE"), reason="KDR_RELEASE_TABLE names no release table")
@pytest.mark.parametrize("old, new, patch", release_table())
def test_every_patch_of_the_release_table_applies(old, new, patch, tmp_path):
    target = tmp_path / "target.kdr"
    shutil.copyfile(old, target)
    assert not kelvadorin.sync(patch, target).unchanged
    assert target.read_bytes() == new.read_bytes()
    # Applied again: the target already is the result, and it says so.
    assert kelvadorin.sync(patch, target).unchanged


@pytest.mark.parametrize("stop", ["returns False", "raises KeyboardInterrupt"])
def test_progress_can_stop_a_sync_and_the_target_keeps_its_bytes(sample, tmp_path, stop):
    target = tmp_path / "target.kdr"
    with kelvadorin.Writer(target) as writer:
        writer.add("vuz/portal", 0x06000001, 6, b"an older archive")
    before = target.read_bytes()
    told = []

    def progress(done, total):
        told.append((done, total))
        if stop == "returns False":
            return False
        raise KeyboardInterrupt

    if stop == "returns False":
        with pytest.raises(kelvadorin.KelvadorinError) as raised:
            kelvadorin.sync(sample, target, progress=progress)
        assert raised.value.status == kelvadorin.Status.CANCELLED
        assert "is left as it was" in raised.value.message
    else:
        with pytest.raises(KeyboardInterrupt):
            kelvadorin.sync(sample, target, progress=progress)
    assert len(told) == 1
    assert told[0][1] == sample.stat().st_size
    assert target.read_bytes() == before
