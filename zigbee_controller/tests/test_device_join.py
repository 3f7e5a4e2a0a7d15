"""A whole NXP join through the real ostrel, the coordinator emulator and the real broker: the
announce of a new device leads to its descriptor requests and Basic reads; the answers make it a
device in "device.info" with did "velk.<mac>", and the join is reported north on zigbee/send.
A second device announcing during the interview is sent away with a leave request."""
import json
import struct


from conftest import North, read_data
from program import wait_for

MAC = 0x00158D00000A0B0C
SHORT = 0x5A5A


def device_info():
    try:
        return json.loads(read_data("device.info"))
    except (OSError, ValueError):
        return None


def joined(doc):
    text = json.dumps(doc or {})
    return "velk.%x" % MAC in text


def test_announced_device_is_interviewed_registered_and_reported(ostrel, emu, broker):
    north = North()
    try:
        ctl = ostrel(emu=emu)
        dev = emu.add_device(SHORT, MAC, model="velk.kind", in_clusters=(0x0000, 0x0006))
        emu.clear()
        emu.announce(dev, rejoin=1)
        # The interview: node descriptor (after the announce and the first step's wait), active
        # endpoints, the simple descriptor of endpoint 1, then the Basic reads.
        node = emu.wait_frame(0x0042, timeout=9)
        assert node is not None, ctl.log()[-3000:]
        assert struct.unpack(">H", node.payload[:2])[0] == SHORT
        assert emu.wait_frame(0x0045) is not None, ctl.log()[-3000:]
        simple = emu.wait_frame(0x0043)
        assert simple is not None, ctl.log()[-3000:]
        assert emu.wait_frame(0x0100) is not None, ctl.log()[-3000:]
        assert wait_for(lambda: joined(device_info()), timeout=8), ctl.log()[-3000:]
        assert "velk.kind" in json.dumps(device_info())
        ctl.wait_log(r"device join end\[0x5a5a\]\[0x158d00000a0b0c\]")
        # The emulated device answers version 1: it is read back once before the join completes.
        assert len([f for f in emu.frames if f.type == 0x0100]) >= 3
        assert wait_for(lambda: north.find(lambda m: "velk.%x" % MAC in json.dumps(m)), timeout=5), \
            (north.messages, ctl.log()[-3000:])
    finally:
        north.close()


def test_second_device_during_an_interview_is_sent_away(ostrel, emu):
    ctl = ostrel(emu=emu)
    first = emu.add_device(SHORT, MAC, model="velk.kind")
    first.silent = True  # keeps the interview going
    second = emu.add_device(0x6B6B, 0x00158D0000000777, model="velk.kind")
    emu.clear()
    emu.announce(first, rejoin=1)
    ctl.wait_log(r"new device")
    emu.announce(second, rejoin=1)
    leave = emu.wait_frame(0x0047)
    assert leave is not None, ctl.log()[-3000:]
    assert struct.pack(">Q", 0x00158D0000000777) in leave.payload
    ctl.wait_log(r"u8JoinCnt:1/1")
