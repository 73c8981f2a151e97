"""Checks the block-format texture decoder against a second decoder: Pillow's DDS reader.

1. Random DXT1, DXT3 and DXT5 blocks (both colour modes, both alpha modes) are stored as
   texture records in an archive, decoded through the Python package, and compared with
   Pillow's decoding of the same blocks written as a DDS file.
2. The sample world's block-format textures are written as PNG by `kdr show --png`; each
   PNG, read by Pillow, is compared with Pillow's decoding of the record's data as DDS.

Colours a block interpolates between its end values may differ by 1 in each channel
(rounding); every other value must be exact.

Needs KDR_EXECUTABLE and KDR_SAMPLE_WORLD (the kdr command and the sample world generator),
which the build's test runner sets.
"""

import io
import os
import random
import struct
import subprocess

import pytest

try:
    from PIL import Image
except ImportError as missing:
    raise ImportError("Pillow is missing: run scripts/install-deps.sh (python3-pil)") from missing

import kelvadorin

KDR = os.environ.get("KDR_EXECUTABLE")
SAMPLE_WORLD = os.environ.get("KDR_SAMPLE_WORLD")

FOURCC = {0x31545844: b"DXT1", 0x33545844: b"DXT3", 0x35545844: b"DXT5"}
BLOCK_BYTES = {b"DXT1": 8, b"DXT3": 16, b"DXT5": 16}


def dds(fourcc: bytes, width: int, height: int, data: bytes) -> bytes:
    """A DDS file of one base image, no mipmaps."""
    flags = 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000  # caps, height, width, pixel format, linear size
    blocks = ((width + 3) // 4) * ((height + 3) // 4)
    linear = blocks * BLOCK_BYTES[fourcc]
    header = struct.pack("<7I", 124, flags, height, width, linear, 0, 0) + b"\0" * 44
    pixel_format = struct.pack("<2I4s5I", 32, 0x4, fourcc, 0, 0, 0, 0, 0)
    caps = struct.pack("<5I", 0x1000, 0, 0, 0, 0)
    return b"DDS " + header + pixel_format + caps + data[:linear]


def pillow_rgba(fourcc: bytes, width: int, height: int, data: bytes) -> bytes:
    with Image.open(io.BytesIO(dds(fourcc, width, height, data))) as image:
        return image.convert("RGBA").tobytes()


def interpolated(fourcc: bytes, width: int, height: int, data: bytes):
    """Per pixel: (colour interpolated, alpha interpolated)."""
    out = [None] * (width * height)
    across = (width + 3) // 4
    size = BLOCK_BYTES[fourcc]
    for by in range((height + 3) // 4):
        for bx in range(across):
            block = data[(by * across + bx) * size:][:size]
            colour = block[8:] if size == 16 else block
            c0, c1 = struct.unpack_from("<2H", colour)
            four = c0 > c1 or fourcc != b"DXT1"
            a0, a1 = block[0], block[1]
            alpha_bits = int.from_bytes(block[2:8], "little")
            for i in range(16):
                x, y = bx * 4 + i % 4, by * 4 + i // 4
                if x >= width or y >= height:
                    continue
                index = (colour[4 + i // 4] >> (2 * (i % 4))) & 3
                colour_mixed = index >= 2 and (four or index == 2)
                alpha_mixed = False
                if fourcc == b"DXT5":
                    a_index = (alpha_bits >> (3 * i)) & 7
                    alpha_mixed = a_index >= 2 and (a0 > a1 or a_index < 6)
                out[y * width + x] = (colour_mixed, alpha_mixed)
    return out


def compare(what: str, fourcc: bytes, width: int, height: int, data: bytes, ours: bytes, theirs: bytes) -> int:
    if len(ours) != len(theirs):
        print(f"{what}: {len(ours)} bytes of RGBA, Pillow {len(theirs)}")
        return 1
    failures = 0
    for p, (colour_mixed, alpha_mixed) in enumerate(interpolated(fourcc, width, height, data)):
        for c in range(4):
            allowed = (alpha_mixed if c == 3 else colour_mixed) and 1 or 0
            a, b = ours[4 * p + c], theirs[4 * p + c]
            if abs(a - b) > allowed:
                if failures < 5:
                    print(f"{what}: pixel ({p % width}, {p // width}) channel {c}: ours {a}, Pillow {b}")
                failures += 1
    return 1 if failures else 0


def texture_record(file_id: int, fmt: int, width: int, height: int, data: bytes) -> bytes:
    return struct.pack("<6I", file_id, 0, width, height, fmt, len(data)) + data


def random_blocks(rng: random.Random, fourcc: bytes, count: int) -> bytes:
    out = bytearray()
    for n in range(count):
        block = bytearray(rng.randbytes(BLOCK_BYTES[fourcc]))
        colour = 8 if len(block) == 16 else 0
        c0, c1 = struct.unpack_from("<2H", block, colour)
        # Half the blocks in each colour mode, some with equal end colours.
        if (n % 2 == 0) != (c0 > c1):
            c0, c1 = c1, c0
        if n % 7 == 0:
            c1 = c0
        struct.pack_into("<2H", block, colour, c0, c1)
        if fourcc == b"DXT5" and n % 3 == 0:
            block[0], block[1] = sorted(block[0:2])  # the four-value alpha mode
        out += block
    return bytes(out)


def test_random_blocks_decode_as_pillow_decodes_them(tmp_path):
    assert check_random_blocks(str(tmp_path)) == 0


@pytest.mark.skipif(not KDR or not SAMPLE_WORLD, reason="KDR_EXECUTABLE or KDR_SAMPLE_WORLD is not set")
def test_sample_world_pictures_match_pillow(tmp_path):
    assert check_sample_world(str(tmp_path), KDR, SAMPLE_WORLD) == 0


def check_random_blocks(work: str) -> int:
    rng = random.Random(25)
    cases = []
    file_id = 0x06000001
    for fmt, fourcc in FOURCC.items():
        for width, height in [(4, 4), (32, 16), (12, 20)]:
            blocks = (width // 4) * (height // 4)
            cases.append((file_id, fmt, fourcc, width, height, random_blocks(rng, fourcc, blocks)))
            file_id += 1
    path = os.path.join(work, "blocks.kdr")
    with kelvadorin.Writer(path) as writer:
        for file_id, fmt, _, width, height, data in cases:
            writer.add("vuz/portal", file_id, 0x06, texture_record(file_id, fmt, width, height, data))
    failures = 0
    with kelvadorin.Archive(path) as archive:
        for file_id, fmt, fourcc, width, height, data in cases:
            image = archive.texture("vuz/portal", file_id)
            failures += compare(f"random {fourcc.decode()} {width}x{height}", fourcc, width, height, data,
                                image.rgba, pillow_rgba(fourcc, width, height, data))
    print(f"random blocks: {len(cases)} textures compared, {failures} differ")
    return failures


def check_sample_world(work: str, kdr: str, sample_world: str) -> int:
    world = os.path.join(work, "world")
    subprocess.run([sample_world, world], check=True, stdout=subprocess.DEVNULL)
    archive_path = os.path.join(work, "world.kdr")
    subprocess.run([kdr, "convert", "-q", "--portal", os.path.join(world, "client_portal.dat"), "--cell",
                    os.path.join(world, "client_cell_1.dat"), "-o", archive_path], check=True)
    failures = 0
    checked = 0
    with kelvadorin.Archive(archive_path) as archive:
        for entry in archive.entries("vuz/portal"):
            if entry.file_id >> 24 != 0x06:
                continue
            record = archive.get("vuz/portal", entry.file_id)
            _, _, width, height, fmt, length = struct.unpack_from("<IIIIIi", record)
            if fmt not in FOURCC:
                continue
            data = record[24:24 + length]
            png = os.path.join(work, f"{entry.file_id:08X}.png")
            subprocess.run([kdr, "show", archive_path, "vuz/portal", f"0x{entry.file_id:08X}", "--png", png],
                           check=True, stdout=subprocess.DEVNULL)
            with Image.open(png) as picture:
                ours = picture.convert("RGBA").tobytes()
            failures += compare(f"sample world 0x{entry.file_id:08X} {FOURCC[fmt].decode()} {width}x{height}",
                                FOURCC[fmt], width, height, data, ours, pillow_rgba(FOURCC[fmt], width, height, data))
            checked += 1
    print(f"sample world: {checked} block-format textures compared as PNG, {failures} differ")
    if checked == 0:
        print("sample world: no block-format textures to compare")
        return 1
    return failures
