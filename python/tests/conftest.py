import os
import pathlib
import sys

import pytest

# The package beside these tests, whatever PYTHONPATH says.
PACKAGE_ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(PACKAGE_ROOT))

import kelvadorin  # noqa: E402

# (namespace, file id, type id, data), added out of index order on purpose.
RESOURCES = [
    ("vuz/portal", 0x0E00000E, 0x0E, bytes(range(7)) * 600),  # compresses
    ("vuz/portal", 0x01000001, 0x01, bytes.fromhex("139a7f01c455e82b903d66f108be47d2")),  # stays raw
    ("kelvadorin/core", 0x4D4F544B, 0x4D, b"model"),
    ("vuz/portal", 0x06000000, 0x06, b""),
    ("vuz/cell", 0xA9B4FFFF, 0xFFFF, b"cell"),
]


def index_order(resources):
    return sorted(resources, key=lambda r: (r[0].encode(), r[1]))


@pytest.fixture
def sample(tmp_path):
    path = tmp_path / "sample.kdr"
    with kelvadorin.Writer(path) as writer:
        for namespace, file_id, type_id, data in RESOURCES:
            writer.add(namespace, file_id, type_id, data)
    return path


def write_corrupt_archive(path, file_id):
    """An archive of one compressed vuz/portal entry whose zstd frame is damaged."""
    with kelvadorin.Writer(path) as writer:
        writer.add("vuz/portal", file_id, 1, bytes(4096))
    raw = bytearray(path.read_bytes())
    raw[28:36] = b"\xff" * 8  # inside the first payload's zstd frame
    path.write_bytes(raw)
    return path


def subprocess_env(**overrides):
    """The environment for a child python3 that imports this package."""
    env = dict(os.environ, **overrides)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_ROOT), env.get("PYTHONPATH")]))
    return env
