import pytest

import kelvadorin


@pytest.mark.parametrize(
    "type_id, name",
    [
        (0x01, "model"),
        (0x02, "setup"),
        (0x0E, "table"),
        (0xFE, "landblock-info"),
        (0xFFFFFF01, "kinematics"),
        (0xFFFFFF02, "integrity-manifest"),
        (0x11, None),
        (0x4D, None),
        (0, None),
    ],
)
def test_kind_names_are_those_kdr_prints(type_id, name):
    assert kelvadorin.kind_name(type_id) == name


@pytest.mark.parametrize(
    "text, type_id",
    [
        ("setup", 0x02),
        ("0x02", 0x02),
        ("2", 0x02),
        ("0X0e", 0x0E),
        ("motion-table", 0x09),
        ("kinematics", 0xFFFFFF01),
        ("0xFFFFFF01", 0xFFFFFF01),
        ("4d", 0x4D),
    ],
)
def test_a_kind_is_read_as_a_name_or_a_hexadecimal_type_id(text, type_id):
    assert kelvadorin.parse_kind(text) == type_id


@pytest.mark.parametrize("text", ["sprite", "Setup", "gfx-surfaces", "", "0x", "0x100000000", "setup\0"])
def test_an_unknown_kind_raises_value_error_naming_the_kinds(text):
    with pytest.raises(ValueError) as raised:
        kelvadorin.parse_kind(text)
    assert f"unknown record kind {text!r}" in str(raised.value)
    assert "model, setup, animation" in str(raised.value)


def test_kind_arguments_of_the_wrong_type_are_refused():
    with pytest.raises(TypeError):
        kelvadorin.parse_kind(2)
    with pytest.raises(ValueError):
        kelvadorin.kind_name(-1)


def test_an_entry_names_its_kind(sample):
    with kelvadorin.Archive(sample) as archive:
        kinds = {(e.namespace, e.file_id): e.kind for e in archive.entries()}
    assert kinds == {
        ("vuz/portal", 0x0E00000E): "table",
        ("vuz/portal", 0x01000001): "model",
        ("kelvadorin/core", 0x4D4F544B): None,
        ("vuz/portal", 0x06000000): "texture",
        ("vuz/cell", 0xA9B4FFFF): None,
    }
