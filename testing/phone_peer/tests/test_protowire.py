"""The test phone's protobuf wire helpers: the forms every codec of the phone relies on."""
import pytest

from phone_peer.protowire import bytes_field, fields, int_field, raw_fields, read_varint, signed32, varint


def test_varints_and_fields_round_trip():
    # -1 as an int32 goes out as ten bytes; 2**64 - 1 is the widest value read back.
    assert varint(-1) == b"\xff" * 9 + b"\x01"
    for value in (0, 1, 127, 128, 300, (1 << 64) - 1):
        assert read_varint(b"\x00" + varint(value) + b"\x00", 1) == (value, 1 + len(varint(value)))
    assert signed32(read_varint(varint(-149), 0)[0]) == -149
    # Zero and empty fields are left out, text goes as UTF-8.
    assert int_field(1, 0) == bytes_field(2, b"") == b""
    msg = int_field(1, 300) + bytes_field(2, "é") + b"\x1d\x01\x02\x03\x04" + b"\x21" + bytes(8)
    assert list(fields(msg)) == [(1, 0, 300), (2, 2, "é".encode()), (3, 5, b"\x01\x02\x03\x04"), (4, 1, bytes(8))]
    assert [raw for *_, raw in raw_fields(msg)] == [b"\x08\xac\x02", b"\x12\x02\xc3\xa9", b"\x1d\x01\x02\x03\x04",
                                                   b"\x21" + bytes(8)]


@pytest.mark.parametrize("raw", [
    pytest.param(b"\x08", id="varint-missing"),
    pytest.param(b"\x08\x80", id="varint-cut"),
    pytest.param(b"\x08" + b"\x80" * 10 + b"\x01", id="varint-eleven-bytes"),
    pytest.param(b"\x08" + b"\xff" * 9 + b"\x02", id="varint-past-64-bits"),
    pytest.param(b"\x12\x05abc", id="bytes-past-end"),
    pytest.param(b"\x1d\x01\x02", id="fixed32-past-end"),
    pytest.param(b"\x00\x00", id="field-number-0"),
    pytest.param(b"\x0b", id="group"),
])
def test_broken_messages_are_refused(raw):
    with pytest.raises(ValueError):
        list(fields(raw))


def test_fixed_fields_refused_where_the_message_has_none():
    with pytest.raises(ValueError):
        list(fields(b"\x0d\x00\x00\x00\x00", fixed=False))
