"""Device families through the real broker, the real ostrel and the coordinator emulator: a
heartbeat record from a bulb arrives north as one heartbeat message with its battery values; level
and step writes of the bulb reach it as Level Control commands; a curtain motor's state is
renumbered on its way north and a position write reaches the motor as a float; a
smoke detector's zone status arrives north.
"""
import struct

from conftest import device_entry

BULB = (0x00158D0001B00001, 0x3101, "velk.light.ctbulb")
CURTAIN = (0x00158D0001B00002, 0x3102, "velk.curtain")
SMOKE = (0x00158D0001B00003, 0x3103, "velk.sensor_smoke")


def did(dev):
    return "velk.%x" % dev[0]


def start(ostrel, emu, devices):
    entries, files = [], {}
    for mac, short, model in devices:
        emu.add_device(short, mac, model=model)
        entries.append(device_entry(mac, short, model=model))
        files["%x.data" % mac] = {"attributeValue": []}
    files["device.info"] = {"devInfo": entries}
    ctl = ostrel(emu=emu, files=files)
    emu.clear()
    return ctl


def values(msg):
    out = {}
    for p in msg.get("params", []) + msg.get("results", []):
        for e in [p] + p.get("res_list", []):
            if "res_name" in e and "value" in e:
                out[e["res_name"]] = e["value"]
    return out


def test_heartbeat_of_a_bulb_arrives_as_one_message(ostrel, emu, north):
    ctl = start(ostrel, emu, [BULB])
    dev = emu.devices[BULB[1]]
    # Tags: 1 voltage 2900 mV (0x21), 8 versions 5 and 2, 100 on/off 1 (light family 66).
    tlv = bytes((1, 0x21)) + struct.pack("<H", 2900) + bytes((8, 0x21, 5, 2, 100, 0x10, 1))
    dev.attributes[(0x0000, 0xFF01)] = (0x42, bytes((len(tlv),)) + tlv)
    emu.report(dev, 0x0000, 0xFF01, lqi=180)
    hb = north.wait(lambda m: m.get("cmd") == "heartbeat")
    assert hb is not None, ctl.log()[-3000:]
    entry = hb["params"][0]
    assert entry["did"] == did(BULB)
    got = values(hb)
    assert got["8.0.2008"] == 2900
    assert got["8.0.2001"] == 61
    assert got["4.1.85"] == 1
    assert ctl.alive()


def test_level_and_step_writes_reach_the_bulb(ostrel, emu, north):
    ctl = start(ostrel, emu, [BULB])
    north.send({"cmd": "write", "id": 81, "did": did(BULB), "params": [{"res_name": "14.1.85", "value": 50}]})
    f = emu.wait_frame(0x0081)
    assert f is not None, ctl.log()[-3000:]
    _mode, short, _src, dst, with_onoff, level, transition = struct.unpack(">BHBBBBH", f.payload[:9])
    assert (short, dst, with_onoff, level, transition) == (BULB[1], 1, 1, 128, 15)
    rsp = north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 81)
    assert rsp is not None
    # A relative step down by 20 percent: Step with On/Off, mode down.
    north.send({"cmd": "write", "id": 82, "did": did(BULB), "params": [{"res_name": "14.5.85", "value": -20}]})
    f = emu.wait_frame(0x0082)
    assert f is not None, ctl.log()[-3000:]
    _mode, short, _src, dst, with_onoff, mode, size, transition = struct.unpack(">BHBBBBBH", f.payload[:10])
    assert (with_onoff, mode, size, transition) == (1, 1, 51, 15)


def test_curtain_state_north_and_position_write_south(ostrel, emu, north):
    ctl = start(ostrel, emu, [CURTAIN])
    dev = emu.devices[CURTAIN[1]]
    dev.attributes[(0x0000, 0x0404)] = (0x21, struct.pack(">H", 0))  # the motor's "closing"
    emu.report(dev, 0x0000, 0x0404)
    rep = north.wait(lambda m: m.get("cmd") == "report" and "14.4.85" in values(m))
    assert rep is not None, ctl.log()[-3000:]
    assert values(rep)["14.4.85"] == 2
    dev.attributes[(0x000D, 0x0055)] = (0x39, struct.pack(">f", 0.0))
    north.send({"cmd": "write", "id": 83, "did": did(CURTAIN), "params": [{"res_name": "1.1.85", "value": 40}]})
    f = emu.wait_frame(0x0110)
    assert f is not None, ctl.log()[-3000:]
    cluster, = struct.unpack(">H", f.payload[5:7])
    assert cluster == 0x000D
    assert struct.pack(">f", 40.0) in f.payload or struct.pack("<f", 40.0) in f.payload, f.payload.hex()


def test_smoke_detector_zone_status_arrives_north(ostrel, emu, north):
    ctl = start(ostrel, emu, [SMOKE])
    dev = emu.devices[SMOKE[1]]
    dev.attributes[(0x0500, 0x0002)] = (0x19, struct.pack(">H", 0x0021))
    emu.report(dev, 0x0500, 0x0002)
    rep = north.wait(lambda m: m.get("cmd") == "report" and "13.1.85" in values(m))
    assert rep is not None, ctl.log()[-3000:]
    assert values(rep)["13.1.85"] == 0x21
    assert ctl.alive()
