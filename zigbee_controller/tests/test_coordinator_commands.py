"""Gateway properties that become vendor commands to the coordinator, through the real broker, the
real ostrel and the coordinator emulator: a read or write on "zigbee/recv" for the gateway's did
reaches the emulator as the coordinator's frame, and the answer comes back on "zigbee/send" under
the command's id."""

import pytest

GATEWAY = "velk.0"


def error_of(msg, res):
    for entry in msg.get("results", []):
        if entry.get("res_name") == res:
            return entry.get("error_code")
    return None


def value_of(msg, res):
    for entry in msg.get("results", []) + msg.get("params", []):
        if entry.get("res_name") == res:
            return entry.get("value")
    return None


# (resource, property meaning, frame the coordinator receives, value the emulator answers)
READS = [
    ("8.0.2151", "power amplifier", 0x9FE2, 0x12),
    ("0.14.85", "supply voltage", 0x7FF4, 3300),
]


@pytest.mark.parametrize("res,_what,frame,expected", READS)
def test_read_answered_by_the_coordinator(ostrel, emu, north, res, _what, frame, expected):
    ctl = ostrel(emu=emu)
    emu.clear()
    north.send({"cmd": "read", "id": 71, "did": GATEWAY, "params": [{"res_name": res}]})
    assert emu.wait_frame(frame) is not None, ctl.log()[-3000:]
    rsp = north.wait(lambda m: m.get("cmd") == "read_rsp" and m.get("id") == 71)
    assert value_of(rsp, res) == expected, rsp


def test_channel_read_from_the_record_and_changed_through_the_chip(ostrel, emu, north):
    ctl = ostrel(emu=emu)
    ctl.wait_log(r"SAVE COORDINATOR CHANNEL:15")
    north.send({"cmd": "read", "id": 80, "did": GATEWAY, "params": [{"res_name": "8.0.2024"}]})
    rsp = north.wait(lambda m: m.get("cmd") == "read_rsp" and m.get("id") == 80)
    assert value_of(rsp, "8.0.2024") == 15, rsp
    emu.clear()
    # Channel 30 is clamped to 25; the chip gets the change and the channel is read back.
    north.send({"cmd": "write", "id": 81, "did": GATEWAY, "params": [{"res_name": "8.0.2024", "value": 30}]})
    change = emu.wait_frame(0x9F03)
    assert change is not None, ctl.log()[-3000:]
    assert change.payload[-1] == 25, change
    rsp = north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 81)
    assert error_of(rsp, "8.0.2024") == 0, rsp
    assert emu.wait_frame(0x001A) is not None, ctl.log()[-3000:]


def test_network_form_write_reaches_the_chip(ostrel, emu, north):
    ctl = ostrel(emu=emu)
    emu.clear()
    north.send({"cmd": "write", "id": 90, "did": GATEWAY, "params": [{"res_name": "4.0.1000", "value": 1}]})
    assert emu.wait_frame(0x0024) is not None, ctl.log()[-3000:]
    rsp = north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 90)
    assert error_of(rsp, "4.0.1000") == 0 and value_of(rsp, "4.0.1000") == 1, rsp
    # The coordinator's answer (network up) is taken as a fresh start of the module.
    assert emu.wait_frame(0x001A) is not None


def test_unanswered_chip_read_leaves_the_controller_serving(ostrel, emu, north):
    ctl = ostrel(emu=emu)
    emu.withhold.add(0x9FE2)
    north.send({"cmd": "read", "id": 95, "did": GATEWAY, "params": [{"res_name": "8.0.2151"}]})
    assert emu.wait_frame(0x9FE2) is not None, ctl.log()[-3000:]
    north.send({"cmd": "read", "id": 96, "did": GATEWAY, "params": [{"res_name": "8.0.2024"}]})
    rsp = north.wait(lambda m: m.get("cmd") == "read_rsp" and m.get("id") == 96, timeout=8)
    assert value_of(rsp, "8.0.2024") == 15, rsp
