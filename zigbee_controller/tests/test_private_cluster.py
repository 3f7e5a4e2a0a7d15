"""The private cluster's segmented transport, history pull and device automation through the real
broker, the real ostrel and the coordinator emulator with a maker device behind it
(testing/velk_device.py): a linkage rule written on zigbee/recv is stored, survives a restart and
reaches the automation device as a packed message split over several frames (decoded here with
protoc --decode_raw); an unacknowledged frame is resent and given up; a history pull pages through
the device's records; a report split over frames by the device is reassembled.
"""
import json
import os
import re
import subprocess
import time

import pytest

from conftest import DATA, device_entry
from program import TIME_SCALE
from velk_device import VelkDevice

SWITCH = (0x4444, 0x00158D0000004444)
PLUG = (0x2345, 0x00158D0001A2B3C5)
RECORDER = (0x5555, 0x00158D0000005555)


def files():
    return {
        "device.info": {"devInfo": [device_entry(SWITCH[1], SWITCH[0], model="velk.switch.auto"),
                                    device_entry(PLUG[1], PLUG[0], model="velk.plug", devID=81),
                                    device_entry(RECORDER[1], RECORDER[0], model="velk.recorder")]},
        "ostrel.info": {"count": "0", "automateDevices": [
            {"shortId": "0x%04x" % SWITCH[0], "mac": "0x%x" % SWITCH[1], "flags": 0, "version": 0,
             "lastMsgTime": 0}]},
    }


@pytest.fixture
def devices(emu):
    made = {}

    def make(pair):
        made[pair] = VelkDevice(emu, *pair)
        return made[pair]

    yield make
    for d in made.values():
        d.close()


def decode_raw(data):
    out = subprocess.run(["protoc", "--decode_raw"], input=data, capture_output=True, check=True)
    return out.stdout.decode()


def rule_params():
    plug = "velk.%x" % PLUG[1]
    return {"1": "rule-1", "21": 0, "22": 0, "23": 1,
            "2": {"5": 1, "3": [{"12": 1, "14": plug, "11": "4.1.85", "13": "1", "6": 0, "29": "08:00-20:00"},
                                {"12": 1, "14": plug, "11": "4.1.85", "13": "0", "6": 0, "29": "20:00-23:00"}]},
            "4": {"3": [{"12": 1, "14": plug, "11": "4.1.85", "13": "1", "9": 1, "10": 0},
                        {"12": 1, "14": plug, "11": "4.1.85", "13": "2", "9": 2, "10": 5}]}}


def test_rule_is_stored_survives_a_restart_and_reaches_the_device_packed(ostrel, emu, north, devices):
    switch = devices(SWITCH)
    for pair in (PLUG, RECORDER):
        emu.add_device(*pair)
    ctl = ostrel(emu=emu, files=files())
    north.send({"cmd": "action", "id": 9, "seq": 1, "object": "linkage", "method": "add", "params": rule_params()})
    ctl.wait_for(r"linkage rule rule-1 stored at version 1")
    with open(os.path.join(DATA, "ostrel.info")) as f:
        store = json.load(f)
    assert store["automateVersion"] == 1
    assert store["automateDateList"][0]["params"]["1"] == "rule-1"
    assert store["automateDateList"][0]["devLinkageId"] == 1
    # An add without a rule id is refused and changes nothing.
    north.send({"cmd": "action", "id": 10, "seq": 2, "object": "linkage", "method": "add", "params": {"21": 1}})
    ctl.wait_for(r"linkage add without a rule id: refused")

    ctl.stop()
    emu.clear()
    ctl = ostrel(emu=emu)
    ctl.wait_for(r"private cluster services started")
    # The device reports data version 0: the stored rule goes to it at once.
    switch.send(0x75, bytes((7, 0x41, 0, 6, 1, 0x23, 0, 0, 0, 0)))
    msg = switch.wait_message(lambda m: m[0] == 0x75 and m[2][:2] == bytes((1, 0x41)), timeout=8)
    seq, payload = msg[1], msg[2]
    length = payload[2] << 8 | payload[3]
    body = payload[4:4 + length]
    assert len(body) == length
    parts = [f for f in switch.frames if f[0] == 0x75 and f[2] == seq]
    assert max(f[3] for f in parts) > 1, "the rule should cross as several frames: %r" % parts
    text = decode_raw(body)
    assert re.search(r"^1: 4097$", text, re.M), text           # linkage id: stored id 1, type 1
    assert re.search(r"^5: 1$", text, re.M), text              # enabled
    acts = text[text.index("6 {"):]
    assert acts.count("1 {") == 2, text                         # two actions
    assert re.search(r"^\s+3: 6$", acts, re.M), text           # On/Off cluster
    assert re.search(r"^\s+5: 1$", acts, re.M), text           # command On, not an attribute write
    assert re.search(r"^\s+5: 2$", acts, re.M), text           # command Toggle
    assert not re.search(r"^\s+4: ", acts, re.M), text
    assert "08:00-20:00" in text
    # Then the data version: version 1, one live rule.
    ver = switch.wait_message(lambda m: m[0] == 0x75 and m[2][:1] == bytes((6,)), timeout=5)[2]
    assert ver[4:4 + 10] == bytes((1, 0x23, 0, 0, 0, 1, 2, 0x21, 0, 1)), ver.hex()
    # The device confirms: the agent reports it north as the gateway's information text.
    switch.send(0x75, bytes((240, 0x41, 0, 5, 0, 0, 0, 0, 1)))
    ctl.wait_for(r"device automate check version success")
    assert ctl.alive()


def test_unacknowledged_frame_is_resent_then_given_up(ostrel, emu, devices):
    switch = devices(SWITCH)
    ctl = ostrel(emu=emu, files=files())
    switch.ack = False
    switch.send(0x75, bytes((12, 0x41, 0, 3, 1, 0x20, 0x21)))  # a heartbeat: the answer goes back
    ctl.wait_for(r"TransportV2 give up", timeout=12)
    picked = [(f, t) for f, t in zip(switch.frames, switch.frame_times) if f[0] == 0x75 and f[5][:1] == bytes((12,))]
    # The coordinator link repeats a frame of its own accord when the coordinator's status answer
    # is late (a loaded machine): such repeats follow within a second, the transport's resends
    # 2.5 s apart. Each transport send is the first frame after 1.5 s of quiet.
    sends = [(f, t) for i, (f, t) in enumerate(picked) if i == 0 or t - picked[i - 1][1] >= 1.5]
    answers = [f for f, _ in sends]
    assert len(answers) == 3, picked
    # Resent 2.5 s apart (on the 500 ms task's beat), then dropped at 7.5 s.
    times = [t for _, t in sends]
    assert all(2.4 <= b - a <= 2.5 + 1.1 * TIME_SCALE for a, b in zip(times, times[1:])), times
    assert answers[0][5] == bytes((12, 0x41, 0, 3, 1, 0x20, 0x21))
    assert len({f[2] for f in answers}) == 1
    assert len(re.findall(r"TransportV2 Resent Count:\d+", ctl.log())) == 2


def test_history_pull_pages_through_the_records(ostrel, emu, devices):
    rec = devices(RECORDER)
    # 25 objects of 8 bits: packets of 25 bytes, two per request; five packets recorded.
    rec.objects = b"".join(bytes((0, i, 0, 85, 0x20, 0, 8)) for i in range(25))
    rec.history_packets = [bytes([k] * 25) for k in range(1, 6)]
    ctl = ostrel(emu=emu, files=files())
    # The device announces its object names unasked, in a message split over four frames.
    rec.send(0x74, bytes((4, 0x41, 1 + len(rec.objects))) + bytes((25,)) + rec.objects)
    ctl.wait_for(r"NEW dev object name!")
    assert rec.wait(lambda: rec.ends, timeout=10), ctl.log()[-3000:]
    assert rec.ends == [0]
    pages = [(int.from_bytes(m[2][3:7], "big"), int.from_bytes(m[2][7:11], "big"))
             for m in rec.messages if m[0] == 0x74 and m[2][0] == 5]
    # Packets are numbered from 1 to the count: the fifth is pulled alone before the end.
    assert pages == [(1, 2), (3, 2), (5, 1)], pages
    ctl.wait_for(r"history data transport end!")
    assert ctl.alive()
