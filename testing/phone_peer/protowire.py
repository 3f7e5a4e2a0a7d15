"""Protobuf wire format for the emulators' and test clients' own codecs (the phone's, the runtime's
IPC pipe in testing/rux_ipc.py, the automation engine's command line in testing/cli_client.py),
written from the format alone (no code shared with the programs): base-128 varints, field keys, the
varint and length-delimited fields proto3 writes, and a reader of a message's fields."""


def varint(value):
    """Base-128 varint; a negative number goes out as ten-byte two's complement, as protobuf writes
    a negative int32 or int64."""
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        if not value:
            out.append(byte)
            return bytes(out)
        out.append(byte | 0x80)


def read_varint(data, pos):
    """(value, position after it) of the varint at pos; ValueError when it runs past the data, past
    ten bytes, or past 64 bits (a tenth byte above 1)."""
    value = shift = 0
    while True:
        if pos >= len(data):
            raise ValueError("truncated varint")
        if shift > 63:
            raise ValueError("varint too long")
        byte = data[pos]
        pos += 1
        if shift == 63 and byte > 1:
            raise ValueError("varint too long")
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def key(number, wire):
    return varint(number << 3 | wire)


def int_field(number, value):
    """A varint field; zero is left out, as proto3 does."""
    return key(number, 0) + varint(value) if value else b""


def bytes_field(number, value):
    """A length-delimited field (text as UTF-8); empty is left out, as proto3 does."""
    if isinstance(value, str):
        value = value.encode()
    return key(number, 2) + varint(len(value)) + value if value else b""


def raw_fields(data, fixed=True):
    """(number, wire type, value, the field's own bytes) of each field in order: an int for a
    varint, bytes for the others. ValueError for field number 0, a field running past the message,
    a group, or (fixed=False, for messages that have none) a fixed32 or fixed64 field."""
    pos = 0
    while pos < len(data):
        start = pos
        tag, pos = read_varint(data, pos)
        number, wire = tag >> 3, tag & 7
        if number == 0:
            raise ValueError("zero field number")
        if wire == 0:
            value, pos = read_varint(data, pos)
        else:
            if wire == 2:
                size, pos = read_varint(data, pos)
                if size > len(data) - pos:
                    raise ValueError("length past the end")
            elif wire in (1, 5) and fixed:
                size = 8 if wire == 1 else 4
                if size > len(data) - pos:
                    raise ValueError("truncated fixed%d" % (size * 8))
            else:
                raise ValueError("wire type %d not supported" % wire)
            value, pos = bytes(data[pos:pos + size]), pos + size
        yield number, wire, value, bytes(data[start:pos])


def fields(data, fixed=True):
    """(number, wire type, value) of each field in order, as raw_fields reads them."""
    for number, wire, value, _ in raw_fields(data, fixed):
        yield number, wire, value


def signed32(value):
    """A varint read back as the int32 it was written from."""
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value
