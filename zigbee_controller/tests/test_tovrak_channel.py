"""The encrypted device family through the real broker, the real ostrel and the coordinator
emulator, with the device side played by testing/tovrak_device_peer.py: the device offers its
public key, the north confirms both keys, messages cross the channel both ways, a replayed message
is dropped, the key file lists the device (owner-only), and after a restart of ostrel nothing is
sent to the device until it has negotiated again: it is asked to renegotiate once the cloud link
is up. No key reaches a log line.
"""
import json
import os
import struct
import time

from conftest import DATA, device_entry, read_data
import tovrak_device_peer as peer
from time_scale import TIME_SCALE

DEV = (0x00158D0001C00001, 0x3401, "tesko.sensor.t1")
DID = "velk.%x" % DEV[0]
DEVICE_PRIVATE = "5a17c3d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b"


def start(ostrel, emu, keep=False):
    mac, short, model = DEV
    emu.devices.pop(short, None)
    dev = emu.add_device(short, mac, model=model)
    dev.attributes[(0xFCC0, 0xFFF3)] = (0x41, b"\x00")
    dev.attributes[(0xFCC0, 0xFFF1)] = (0x41, b"\x00")
    files = {"device.info": {"devInfo": [device_entry(mac, short, model=model, devType=1)]},
             "%x.data" % mac: {"attributeValue": []}}
    ctl = ostrel(emu=emu, files=files)
    emu.clear()
    return ctl, dev


def writes(emu, attr):
    """Values the controller wrote to the device's private attribute, in order."""
    out = []
    for f in list(emu.frames):
        if f.type != 0x0110 or len(f.payload) < 15:
            continue
        body = f.payload[5:]
        cluster, _d, _m, _c, _n, _t, a = struct.unpack(">HBBHBBH", body[:10])
        if cluster == 0xFCC0 and a == attr:
            out.append(bytes(body[10:]))
    return out


def wait_write(emu, attr, pred, timeout=5.0):
    deadline = time.monotonic() + timeout * TIME_SCALE
    while time.monotonic() < deadline:
        for v in writes(emu, attr):
            if pred(v):
                return v
        emu.wait_frames(len(emu.frames) + 1, timeout=0.2, types=None)
    return None


def device_sends(emu, dev, attr, value):
    dev.attributes[(0xFCC0, attr)] = (0x41, bytes(value))
    emu.report(dev, 0xFCC0, attr)


def res_values(north, res):
    out = []
    for m in north.find(lambda m: True):
        for p in m.get("params", []) + m.get("results", []):
            for e in [p] + p.get("res_list", []):
                if e.get("res_name") == res and "value" in e:
                    out.append((m.get("cmd"), m.get("id"), e["value"]))
    return out


def negotiate(ctl, emu, dev, north):
    priv = peer.private_key(DEVICE_PRIVATE)
    pub = peer.public_bytes(priv)
    before = len(res_values(north, "20.8.85"))
    device_sends(emu, dev, 0xFFF3, bytes((65, 0x3E)) + pub)
    north.wait(lambda m: len(res_values(north, "20.8.85")) > before)
    offers = res_values(north, "20.8.85")
    keys = json.loads(offers[-1][2])
    assert keys["devcry"] == pub.hex()
    north.send({"cmd": "write", "id": 301, "did": DID, "params": [{"res_name": "20.9.85", "value": json.dumps(keys)}]})
    v = wait_write(emu, 0xFFF3, lambda v: len(v) == 66 and v[1] == 0x3E)
    assert v is not None, ctl.log()[-3000:]
    assert v[2:].hex() == keys["encry"]
    return peer.shared(priv, v[2:])


def test_negotiation_messages_both_ways_replay_and_restart(ostrel, emu, north):
    ctl, dev = start(ostrel, emu)
    key = negotiate(ctl, emu, dev, north)

    # The key file lists the device: short address, empty text, IEEE address; owner-only.
    assert json.loads(read_data("tovrak.info")) == [[DEV[1], "", "0x%x" % DEV[0]]]
    assert os.stat(os.path.join(DATA, "tovrak.info")).st_mode & 0o777 == 0o600

    # North -> device: a write of 21.5 to 2.1.85 arrives encrypted with sequence 1.
    north.send({"cmd": "write", "id": 302, "did": DID, "params": [{"res_name": "2.1.85", "value": 21.5}]})
    v = wait_write(emu, 0xFFF3, lambda v: len(v) > 2 and v[1] == 0x93)
    assert v is not None, ctl.log()[-3000:]
    seq, control, body = peer.open_(key, v)
    assert (seq, control) == (1, 0)
    assert body[0] == 2 and body[2:] == bytes.fromhex("0201005504") + struct.pack(">f", 21.5)

    # Device -> north: a report of 2.1.85 over the channel; its replay is dropped.
    msg = peer.seal(key, 5, 0, bytes((4, 0x40)) + bytes.fromhex("0201005504") + struct.pack(">f", 19.5))
    device_sends(emu, dev, 0xFFF3, msg)
    device_sends(emu, dev, 0xFFF3, msg)
    fresh = peer.seal(key, 6, 0, bytes((4, 0x41)) + bytes.fromhex("0201005504") + struct.pack(">f", 22.5))
    device_sends(emu, dev, 0xFFF3, fresh)
    north.wait(lambda m: any(e[2] == 22.5 for e in res_values(north, "2.1.85")))
    got = [e[2] for e in res_values(north, "2.1.85") if e[0] != "write_rsp"]
    assert got.count(19.5) == 1 and got.count(22.5) == 1, got

    # No key, random or private value in any log line.
    log = ctl.log()
    for secret in (key.hex(), DEVICE_PRIVATE, key.hex().upper()):
        assert secret not in log

    # Restart: the device is restored without a key; a write waits, nothing is encrypted for it.
    ctl.stop()
    ctl, dev = start(ostrel, emu)
    ctl.wait_for(r"1 devices restored from the key file")
    north.send({"cmd": "write", "id": 303, "did": DID, "params": [{"res_name": "2.1.85", "value": 3}]})
    north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 303)
    # With the cloud link up, the device is asked to renegotiate.
    north.send({"cmd": "write", "id": 304, "did": "velk.0",
                "params": [{"res_name": "8.0.2155", "value": "{\"cloud_link\":1}"}]})
    v = wait_write(emu, 0xFFF3, lambda v: v == b"\x01\x2b", timeout=8)
    assert v is not None, ctl.log()[-3000:]
    assert not [w for w in writes(emu, 0xFFF3) if len(w) > 1 and w[1] == 0x93]
    # The device negotiates again and the waiting write (if still young) or a new one goes out.
    key2 = negotiate(ctl, emu, dev, north)
    north.send({"cmd": "write", "id": 305, "did": DID, "params": [{"res_name": "2.1.85", "value": 4}]})
    v = wait_write(emu, 0xFFF3, lambda v: len(v) > 2 and v[1] == 0x93 and peer.open_(key2, v)[2][2:6] ==
                   bytes.fromhex("02010055"))
    assert v is not None, ctl.log()[-3000:]
    assert ctl.alive()
