import struct

import pytest

import kelvadorin


def texture_record(file_id, fmt, width, height, data, palette=None):
    record = struct.pack("<6I", file_id, 0, width, height, fmt, len(data)) + data
    return record + (struct.pack("<I", palette) if palette is not None else b"")


L8, A8R8G8B8, P8 = 50, 21, 41


@pytest.fixture
def pictures(tmp_path):
    path = tmp_path / "pictures.kdr"
    with kelvadorin.Writer(path) as writer:
        writer.add("vuz/portal", 0x06000001, 0x06, texture_record(0x06000001, L8, 3, 2, bytes([0, 50, 100, 150, 200, 250])))
        writer.add("vuz/portal", 0x06000002, 0x06, texture_record(0x06000002, A8R8G8B8, 1, 1, bytes([1, 2, 3, 4])))
        writer.add("vuz/portal", 0x06000003, 0x06, texture_record(0x06000003, P8, 2, 2, bytes(4), palette=0x04000001))
        # The paletted record again, under a key its own id field does not name.
        writer.add("vuz/portal", 0x06000004, 0x06, texture_record(0x06000077, P8, 2, 2, bytes(4), palette=0x04000001))
        # A surface texture listing the second texture first.
        writer.add("vuz/portal", 0x05000001, 0x05, struct.pack("<IIBi2I", 0x05000001, 0, 0, 2, 0x06000002, 0x06000001))
    return path


def test_texture_decodes_to_rgba(pictures):
    with kelvadorin.Archive(pictures) as archive:
        image = archive.texture("vuz/portal", 0x06000001)
        assert (image.width, image.height) == (3, 2)
        assert image.rgba == bytes(b for v in [0, 50, 100, 150, 200, 250] for b in (v, v, v, 255))
        assert archive.texture("vuz/portal", 0x05000001) == kelvadorin.Image(1, 1, bytes([3, 2, 1, 4]))


@pytest.mark.parametrize(
    "namespace, file_id, error, words",
    [
        ("vuz/portal", 0x06000009, kelvadorin.NotFoundError, "0x06000009"),
        # Missing whatever kind its id would be, or wherever it was looked for.
        ("vuz/portal", 0x99000001, kelvadorin.NotFoundError, "vuz/portal:0x99000001 not found"),
        ("vuz/cell", 0x06000001, kelvadorin.NotFoundError, "namespace 'vuz/cell' is not in "),
        ("vuz/portal", 0x06000003, kelvadorin.KelvadorinError, "paletted"),
        # A refusal names the key asked for, not the record's own id field.
        ("vuz/portal", 0x06000004, kelvadorin.KelvadorinError, "texture 0x06000004: format 41 (P8) is paletted"),
        ("", 0x06000001, kelvadorin.KelvadorinError, "amespace"),
    ],
)
def test_texture_errors(pictures, namespace, file_id, error, words):
    with kelvadorin.Archive(pictures) as archive:
        with pytest.raises(error) as caught:
            archive.texture(namespace, file_id)
    assert words in caught.value.message


def test_save_png_writes_the_picture(pictures, tmp_path):
    with kelvadorin.Archive(pictures) as archive:
        image = archive.texture("vuz/portal", 0x06000001)
    out = tmp_path / "picture.png"
    out.write_bytes(b"old")
    image.save_png(out)
    png = out.read_bytes()
    assert png.startswith(b"\x89PNG\r\n\x1a\n")
    # IHDR: width, height, 8 bits, colour type 6 (RGBA).
    assert struct.unpack(">IIBB", png[16:26]) == (3, 2, 8, 6)
    try:
        from PIL import Image
    except ImportError:
        return
    with Image.open(out) as picture:
        assert picture.convert("RGBA").tobytes() == image.rgba


def test_save_png_refuses_what_cannot_be_written(tmp_path):
    with pytest.raises(ValueError):
        kelvadorin.Image(2, 2, b"\0" * 15).save_png(tmp_path / "x.png")
    with pytest.raises(kelvadorin.KelvadorinError) as caught:
        kelvadorin.Image(1, 1, b"\0" * 4).save_png(tmp_path / "missing" / "x.png")
    assert "x.png" in caught.value.message
