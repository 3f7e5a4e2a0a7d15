"""The coordinator emulator on its own: its frames checked against hand-written bytes, and the
plug it plays driven as a controller would drive it (for the tests of later features)."""

import os
import select
import struct
import time
import tty

import pytest

from coordinator_emulator import CoordinatorEmulator, Parser, build_frame


class Host:
    """The controller's end of the pty, with a parser of its own."""

    def __init__(self, emu):
        self.fd = os.open(emu.path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.parser = Parser()
        self.frames = []

    def send(self, raw):
        os.write(self.fd, raw)

    def read(self, count, timeout=2.0):
        deadline = time.monotonic() + timeout
        while len(self.frames) < count and time.monotonic() < deadline:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if r:
                self.frames += self.parser.feed(os.read(self.fd, 4096))
        out, self.frames = self.frames[:count], self.frames[count:]
        return out

    def close(self):
        os.close(self.fd)


@pytest.fixture
def pair():
    emu = CoordinatorEmulator()
    host = Host(emu)
    yield emu, host
    host.close()
    emu.close()


def test_frame_bytes_match_the_worked_examples():
    assert build_frame(0x8000, bytes([0x00, 0x01, 0x00, 0x49, 0x05])) == bytes(
        [0x01, 0x80, 0x02, 0x10, 0x02, 0x10, 0x02, 0x15, 0xC8, 0x02, 0x10, 0x02, 0x11, 0x02, 0x10, 0x49, 0x02, 0x15, 0x03])
    assert build_frame(0xFFF1, b"", seq=7) == bytes(
        [0x01, 0xFF, 0xF1, 0x02, 0x10, 0x02, 0x10, 0x02, 0x19, 0x04, 0x02, 0x17, 0x03])
    p = Parser()
    assert p.feed(build_frame(0x8000, b"\x00\x01", crc=0x00)) == [] and p.bad == 1
    assert p.feed(build_frame(0x8000, b"\x00\x01", declared_len=3)) == [] and p.bad == 2
    # The optional 32-bit field opened by 0x05 stays out of the payload but is in the checksum.
    crc = 0x80 ^ 0x10 ^ 0x00 ^ 0x02 ^ 0x20 ^ 0x21 ^ 0xAA ^ 0xBB
    (f,) = p.feed(bytes([0x01, 0x80, 0x10, 0x02, 0x10, 0x02, 0x12, crc, 0x20, 0x21, 0x05, 0xAA, 0xBB, 0x03]))
    assert (f.type, f.payload) == (0x8010, b"\x20\x21")


def test_status_version_and_network_answers(pair):
    emu, host = pair
    host.send(bytes([0x01, 0x02, 0x10, 0x10, 0x02, 0x10, 0x02, 0x10, 0x10, 0x03]))  # 0x0010
    status, version = host.read(2)
    assert (status.type, status.payload[:4]) == (0x8000, bytes([0, 0, 0x00, 0x10]))
    assert version.type == 0x8010 and version.payload[1:] == emu.version.encode()
    host.send(build_frame(0x001A))
    _, nwk = host.read(2)
    assert nwk.type == 0x801A
    assert struct.unpack(">HBBQ", nwk.payload) == (emu.pan, emu.channel, 0, emu.ieee)


def test_withheld_and_refused_answers(pair):
    emu, host = pair
    emu.withhold = {0x0010}
    host.send(build_frame(0x0010))
    assert host.read(1, timeout=0.5) == []
    emu.status_for[0x0049] = 0x80
    host.send(build_frame(0x0049, b"\x00\x00\x00\x00"))
    (st,) = host.read(1)
    assert st.payload[0] == 0x80 and st.payload[2:4] == b"\x00\x49"
    emu.answer_with_9f96 = True
    host.send(build_frame(0x001A))
    assert host.read(1)[0].type == 0x9F96


def test_plug_on_off_read_write_and_descriptors(pair):
    emu, host = pair
    plug = emu.add_device(0x1234, 0x00124B0001ABCDEF)
    emu.announce(plug)
    (ann,) = host.read(1)
    assert ann.type == 0x004D and struct.unpack(">HQBB", ann.payload)[:2] == (0x1234, 0x00124B0001ABCDEF)

    host.send(build_frame(0x0092, bytes([0x02, 0x12, 0x34, 0x01, 0x01, 0x01])))  # on
    st, dflt, rep = host.read(3)
    assert st.type == 0x8000 and dflt.type == 0x8101 and rep.type == 0x8F00
    assert plug.on
    assert struct.unpack(">HHB", rep.payload[5:10]) == (0x0006, 0x0000, 0x10) and rep.payload[10] == 1

    # The retransmitted form carries the old sequence number first and is answered with it.
    host.send(build_frame(0x0F07, bytes([0x77, 0x02, 0x12, 0x34, 0x01, 0x01, 0x00])))  # off
    st, dflt, rep = host.read(3)
    assert st.payload[4] == 0x77 and dflt.payload[2] == 0x77 and not plug.on

    # Read attributes: on/off and one the plug does not have.
    host.send(build_frame(0x0100, bytes([0x02, 0x12, 0x34, 0x01, 0x01, 0x00, 0x06, 0, 0, 0, 0, 2, 0, 0, 0x12, 0x34])))
    st, r1, r2 = host.read(3)
    assert r1.type == 0x8100 and r1.payload[8:] == bytes([0x00, 0x10, 0x00])
    assert r2.payload[8] == 0x86

    # Write attribute and read it back.
    host.send(build_frame(0x0110, bytes([0x02, 0x12, 0x34, 0x01, 0x01, 0x00, 0x06, 0, 0, 0, 0, 1, 0x10, 0, 0, 1])))
    st, wr = host.read(2)
    assert wr.type == 0x8110 and wr.payload[-1] == 0 and plug.on

    host.send(build_frame(0x0045, b"\x12\x34"))
    _, ep = host.read(2)
    assert ep.type == 0x8045 and ep.payload[4:] == b"\x01\x01"
    host.send(build_frame(0x0043, b"\x12\x34\x01"))
    _, sd = host.read(2)
    assert sd.type == 0x8043 and struct.unpack(">BHHB", sd.payload[5:11]) == (1, 0x0104, 0x0051, 1)
