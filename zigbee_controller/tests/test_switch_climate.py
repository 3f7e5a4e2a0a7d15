"""Switches and air conditioners through the real broker, the real ostrel and the coordinator
emulator: button presses of a wired switch arrive north as numbered events, and a multi-unit (VRF)
controller takes a unit's mode and temperature as a private transport record and reports the
unit's state word back.

The test speaks for the gateway application on "zigbee/recv" and "zigbee/send".
"""
import struct

from conftest import device_entry

SWITCH_MAC, SWITCH_SHORT = 0x00158D0000112233, 0x2233
VRF_MAC, VRF_SHORT = 0x00158D0000445566, 0x5566
BUTTON = "13.1.85"   # the first button of the two-channel wired switch
UNIT_1 = "14.1.85"   # the state word of indoor unit 1
UNIT_FLAG = "13.1.85"


def entries(msg, key="params"):
    return {e["res_name"]: e for e in msg.get(key, [])}


def transport_frame(msg_type, op, seq, data):
    """A private transport frame as a device writes it into Basic 0xFFF0 (length byte first)."""
    ln2 = len(data) + 2
    return bytes((len(data) + 6, 0xAA, msg_type, ln2, (0x56 - msg_type - ln2) & 0xFF, op << 6 | 7, seq)) + data


def test_button_press_double_press_and_hold_arrive_as_events(ostrel, emu, north):
    dev = emu.add_device(SWITCH_SHORT, SWITCH_MAC, endpoint=5, model="velk.ctrl_ln2",
                         in_clusters=(0x0000, 0x0006, 0x0012))
    files = {"device.info": {"devInfo": [device_entry(SWITCH_MAC, SWITCH_SHORT, model="velk.ctrl_ln2",
                                                      devID=0x0103)]}}
    ctl = ostrel(emu=emu, files=files)
    did = "velk.%x" % SWITCH_MAC
    # multistate present value: 1 a press, 2 a double press, 0 a hold (event 16)
    for raw, event in ((1, 1), (2, 2), (0, 16)):
        dev.attributes[(0x0012, 0x0055)] = (0x21, struct.pack(">H", raw))
        emu.report(dev, 0x0012, 0x0055)
        rep = north.wait(lambda m, e=event: m.get("cmd") == "report" and m.get("did") == did
                         and entries(m).get(BUTTON, {}).get("value") == e)
        assert rep is not None, ctl.log()[-3000:]
    assert ctl.alive()


def test_vrf_unit_write_goes_out_as_its_record_and_the_state_word_comes_back(ostrel, emu, north):
    dev = emu.add_device(VRF_SHORT, VRF_MAC, endpoint=1, model="velk.airrtc.vrfegl01")
    dev.attributes[(0x0000, 0xFFF0)] = (0x41, b"\x00")
    files = {"device.info": {"devInfo": [device_entry(VRF_MAC, VRF_SHORT, model="velk.airrtc.vrfegl01",
                                                      devID=0x0301)]}}
    ctl = ostrel(emu=emu, files=files)
    emu.clear()
    did = "velk.%x" % VRF_MAC
    # power on (1), mode 2, fan 3, set temperature 26; the other bits 1
    word = 0x12301AFF
    north.send({"cmd": "write", "id": 31, "did": did, "params": [{"res_name": UNIT_1, "value": word}]})
    f = emu.wait_frame(0x0110)
    assert f is not None, ctl.log()[-3000:]
    _mode, short, _src, _dst, cluster, _dir, _mflag, manu, _count, dtype, attr = struct.unpack(
        ">BHBBHBBHBBH", f.payload[:15])
    assert (short, cluster, attr, dtype, manu) == (VRF_SHORT, 0x0000, 0xFFF0, 0x41, 0x115F)
    frame = f.payload[15:]
    assert frame[1] == 0xAA and frame[2] == 0x80 and frame[5] >> 6 == 1  # a transport write
    assert frame[7:] == bytes((0x85, 0x27)) + struct.pack("<I", word) + bytes((1, 1, 0, 0)), frame.hex()
    rsp = north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 31)
    assert entries(rsp, "results")[UNIT_1]["error_code"] == 0

    # The unit reports its state word: unit 1, flag 0.
    dev.attributes[(0x0000, 0xFFF0)] = (0x41, transport_frame(
        0x80, 2, 9, bytes((0x85, 0x27)) + struct.pack("<I", word) + bytes((1, 0, 0, 0))))
    emu.report(dev, 0x0000, 0xFFF0)
    rep = north.wait(lambda m: m.get("cmd") == "report" and UNIT_1 in entries(m))
    assert entries(rep)[UNIT_1]["value"] == word
    assert entries(rep)[UNIT_FLAG]["value"] == 0

    # A record too short for its unit number is dropped; ostrel keeps serving.
    mark = ctl.mark()
    dev.attributes[(0x0000, 0xFFF0)] = (0x41, transport_frame(0x80, 2, 10, bytes((0x85, 0x27, 1, 2, 3, 4))))
    emu.report(dev, 0x0000, 0xFFF0)
    ctl.wait_for(r"unit record of 6 bytes, 8 needed: dropped")
    assert ctl.alive() and "Sanitizer" not in ctl.log()[mark:]


COMPANION_MAC, COMPANION_SHORT = 0x00158D0000778899, 0x7799
COMPANION_MODEL = "velk.airrtc.cmp01"


def test_companion_mode_and_temperature_go_out_and_its_state_word_comes_back(ostrel, emu, north):
    """A companion known only by its model id: its writes leave as state-word records and its
    reported state word reaches the north under the companion family's resource names."""
    dev = emu.add_device(COMPANION_SHORT, COMPANION_MAC, endpoint=1, model=COMPANION_MODEL)
    dev.attributes[(0x0000, 0xFFF0)] = (0x41, b"\x00")
    files = {"device.info": {"devInfo": [device_entry(COMPANION_MAC, COMPANION_SHORT, model=COMPANION_MODEL,
                                                      devID=0x0301)]}}
    ctl = ostrel(emu=emu, files=files)
    emu.clear()
    did = "velk.%x" % COMPANION_MAC
    # mode 2 (14.8.85) and set temperature 26 (14.9.85): each its field of the state word, the
    # other fields all ones
    for n, (res, value, word) in enumerate((("14.8.85", 2, 0xF2FFFFFF), ("14.9.85", 26, 0xFFFF1AFF))):
        emu.clear()
        north.send({"cmd": "write", "id": 41 + n, "did": did, "params": [{"res_name": res, "value": value}]})
        f = emu.wait_frame(0x0110)
        assert f is not None, ctl.log()[-3000:]
        _mode, short, _src, _dst, cluster, _dir, _mflag, manu, _count, dtype, attr = struct.unpack(
            ">BHBBHBBHBBH", f.payload[:15])
        assert (short, cluster, attr, dtype) == (COMPANION_SHORT, 0x0000, 0xFFF0, 0x41)
        frame = f.payload[15:]
        assert frame[1] == 0xAA and frame[2] == 0x80 and frame[5] >> 6 == 1, frame.hex()
        assert frame[7:] == bytes((0x85, 0x23)) + struct.pack("<I", word), frame.hex()
        rsp = north.wait(lambda m, i=41 + n: m.get("cmd") == "write_rsp" and m.get("id") == i)
        assert rsp is not None and entries(rsp, "results")[res]["error_code"] == 0

    # The companion reports its state word: on (1), mode 2, fan 3, set temperature 26.
    word = 0x12301AFC
    dev.attributes[(0x0000, 0xFFF0)] = (0x41, transport_frame(
        0x80, 2, 11, bytes((0x85, 0x23)) + struct.pack("<I", word)))
    emu.report(dev, 0x0000, 0xFFF0)
    got = {}

    def collect(m):
        if m.get("cmd") == "report" and m.get("did") == did:
            got.update({k: e["value"] for k, e in entries(m).items()})
        return all(k in got for k in ("14.2.85", "14.8.85", "14.9.85", "14.10.85", "3.1.85"))

    assert north.wait(collect) is not None, (got, ctl.log()[-3000:])
    assert got == {"14.2.85": word, "14.8.85": 2, "14.9.85": 26, "14.10.85": 3, "3.1.85": 1}
    assert ctl.alive()
