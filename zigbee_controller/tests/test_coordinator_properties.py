"""Gateway properties through the real broker, ostrel and the coordinator emulator: rounding and
clamping, refused values, answers of unknown ids, and a channel change chosen from the Wi-Fi
frequency and the coordinator's energy measurement."""
import pytest

GATEWAY = "velk.0"


def result(msg, res):
    for entry in msg.get("results", []):
        if entry.get("res_name") == res:
            return entry
    return None


WRITES = [
    # (resource, value, error code, whether the answer carries a value)
    ("8.0.2111", {"mac": "0x00124b0001020304", "install_code": "", "code": 1}, -1, True),
    ("8.0.2085", "83FED3407A939723A5C639B26916D505C3B5AABB_00124b0001020304", -1, True),
    ("8.0.2103", 3, 0, False),
    ("200.1.10", 1, 0, True),
]


@pytest.mark.parametrize("res,value,code,has_value", WRITES)
def test_write_answers(ostrel, emu, north, res, value, code, has_value):
    ctl = ostrel(emu=emu)
    north.send({"cmd": "write", "id": 301, "did": GATEWAY, "params": [{"res_name": res, "value": value}]})
    rsp = north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 301)
    entry = result(rsp, res)
    assert entry is not None and entry["error_code"] == code, (rsp, ctl.log()[-2000:])
    assert ("value" in entry) == has_value, entry
    if has_value and not isinstance(value, (dict, str)):
        assert entry["value"] == value


def test_channel_write_truncates_then_clamps(ostrel, emu, north):
    ctl = ostrel(emu=emu)
    emu.clear()
    north.send({"cmd": "write", "id": 302, "did": GATEWAY, "params": [{"res_name": "8.0.2024", "value": 26.7}]})
    change = emu.wait_frame(0x9F03)
    assert change is not None and change.payload[-1] == 25, ctl.log()[-2000:]


def test_prevent_leave_of_unknown_devices_reads_zero(ostrel, emu, north):
    ostrel(emu=emu)
    north.send({"cmd": "read", "id": 303, "did": GATEWAY,
                "params": [{"res_name": "8.0.2152", "value": ["velk.a", "velk.b"]}]})
    rsp = north.wait(lambda m: m.get("cmd") == "read_rsp" and m.get("id") == 303)
    values = [p.get("value") for p in rsp.get("results", []) + rsp.get("params", [])
              if p.get("res_name") == "8.0.2152"]
    assert values == [[0, 0]], rsp


def test_wifi_frequency_moves_the_network_by_the_energy_result(ostrel, emu, north):
    ctl = ostrel(emu=emu)
    # The coordinator lists its channels; loaded in reverse the first candidates are 15, 11, 12, 13.
    emu.energy_list = [16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 14, 13, 12, 11, 15]
    north.send({"cmd": "write", "id": 304, "did": GATEWAY,
                "params": [{"res_name": "8.0.2155", "value": "{\"cloud_link\":1}"}]})
    north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 304)
    emu.clear()
    north.send({"cmd": "write", "id": 305, "did": GATEWAY, "params": [{"res_name": "200.1.11", "value": 2462}]})
    assert emu.wait_frame(0x9F04) is not None, ctl.log()[-2000:]
    change = emu.wait_frame(0x9F03)
    assert change is not None and change.payload[-1] == 11, ctl.log()[-2000:]
    assert emu.wait_frame(0x001A) is not None  # the channel is read back
