"""A door lock through the real broker, the real ostrel and the coordinator emulator: a first-family
lock (no key) reports its alarm word as a plain lock frame and the decoded alarms arrive north, one
report per alarm bit; northbound writes reach the lock with the attribute's own type (this family
takes no frames).

The key exchange of the later families is driven end to end by the unit tests
(lock_handler_test.cpp, lock_crypto_test.cpp with testing/lock_frame_peer.py): the resource match
list names lock resources for the first family only, so the north cannot address the exchange of
the later families yet.
"""
import struct
import time

from conftest import device_entry
from time_scale import TIME_SCALE

LOCK = (0x00158D0001D00001, 0x3501, "velk.lock.pv1")
DID = "velk.%x" % LOCK[0]


def writes(emu, attr, cluster=0x0101):
    out = []
    for f in list(emu.frames):
        if f.type != 0x0110 or len(f.payload) < 15:
            continue
        body = f.payload[5:]
        c, _d, _m, _code, _n, dtype, a = struct.unpack(">HBBHBBH", body[:10])
        if c == cluster and a == attr:
            out.append((dtype, bytes(body[10:])))
    return out


def wait_write(emu, attr, timeout=5.0):
    deadline = time.monotonic() + timeout * TIME_SCALE
    while time.monotonic() < deadline:
        got = writes(emu, attr)
        if got:
            return got[-1]
        emu.wait_frames(len(emu.frames) + 1, timeout=0.2)
    return None


def reported(north, res):
    out = []
    for m in north.find(lambda m: m.get("cmd") == "report"):
        for p in m.get("params", []):
            if p.get("res_name") == res:
                out.append(p.get("value"))
    return out


def plain_frame(dtype, data):
    """The frame a lock without a key sends: a head byte, "ML", the type, 13 data bytes."""
    body = bytes((0x00,)) + b"ML" + bytes((dtype,)) + data.ljust(13, b"\0")
    return bytes((len(body),)) + body


def test_alarm_word_north_and_writes_south(ostrel, emu, north):
    mac, short, model = LOCK
    dev = emu.add_device(short, mac, model=model)
    dev.attributes[(0x0101, 0xFFF1)] = (0x20, b"\x00")
    dev.attributes[(0x0101, 0xFFAB)] = (0x42, b"\x00")
    files = {"device.info": {"devInfo": [device_entry(mac, short, model=model, devID=10, devType=2)]},
             "%x.data" % mac: {"attributeValue": []}}
    ctl = ostrel(emu=emu, files=files)
    emu.clear()

    # Alarm word 0x03000806: fail count 3, alarm bits 1, 2 and 11.
    dev.attributes[(0x0101, 0xFF11)] = (0x41, plain_frame(0x23, struct.pack(">I", 0x03000806)))
    emu.report(dev, 0x0101, 0xFF11)
    north.wait(lambda m: reported(north, "13.28.85"))
    assert reported(north, "13.3.85") == [3]
    assert reported(north, "13.5.85") == [4, 0x800]
    assert reported(north, "13.6.85") == [3]
    assert reported(north, "13.26.85") == [2]

    # Writes: a byte property with its own type, a code as count 6 and six 0xFF.
    north.send({"cmd": "write", "id": 411, "did": DID, "params": [{"res_name": "14.1.85", "value": 1}]})
    assert wait_write(emu, 0xFFF1) == (0x20, b"\x01"), ctl.log()[-3000:]
    north.send({"cmd": "write", "id": 412, "did": DID, "params": [{"res_name": "14.4.85", "value": "FFFFFF"}]})
    assert wait_write(emu, 0xFFAB) == (0x42, bytes((6,)) + b"\xff" * 6), ctl.log()[-3000:]
    # A short code is refused and nothing is sent.
    emu.clear()
    north.send({"cmd": "write", "id": 413, "did": DID, "params": [{"res_name": "14.4.85", "value": "12"}]})
    north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 413)
    assert not writes(emu, 0xFFAB)
    assert ctl.alive()
