"""The chip temperature through the real broker, the real ostrel and the coordinator emulator: a
read of "8.0.2006" for the gateway's did reaches the chip as its query frame and the chip's answer
comes back on "zigbee/send" as the read's answer under the read's id."""

GATEWAY = "velk.0"


def value_of(msg, res):
    for entry in msg.get("results", []) + msg.get("params", []):
        if entry.get("res_name") == res:
            return entry.get("value")
    return None


def test_chip_temperature_read_answered_under_its_id(ostrel, emu, north):
    ctl = ostrel(emu=emu)
    ctl.wait_log(r"SAVE COORDINATOR CHANNEL:15")
    emu.temperature = 47
    emu.clear()
    north.send({"cmd": "read", "id": 4711, "did": GATEWAY, "params": [{"res_name": "8.0.2006"}]})
    assert emu.wait_frame(0x9F0A) is not None, ctl.log()[-3000:]
    rsp = north.wait(lambda m: m.get("cmd") == "read_rsp" and m.get("id") == 4711)
    assert value_of(rsp, "8.0.2006") == 47, rsp
    # A second read gets its own answer.
    emu.temperature = 52
    north.send({"cmd": "read", "id": 4712, "did": GATEWAY, "params": [{"res_name": "8.0.2006"}]})
    rsp = north.wait(lambda m: m.get("cmd") == "read_rsp" and m.get("id") == 4712)
    assert value_of(rsp, "8.0.2006") == 52, rsp
