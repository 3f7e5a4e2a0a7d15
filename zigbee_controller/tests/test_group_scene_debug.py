""""debug/host" group and scene commands through the real broker, the real ostrel and the
coordinator emulator: each reaches the coordinator as its Groups or Scenes frame, and a recall,
remove-all or membership query with address 0 goes to the scene group with group addressing.
"""
import struct

SHORT = 0x2346


def debug(mqtt, obj, method, **param):
    mqtt.publish("debug/host", {"object": obj, "method": method, "param": param})


def test_debug_commands_reach_the_coordinator(ostrel, emu, mqtt):
    ctl = ostrel(emu=emu)
    emu.clear()
    short = "0x%04x" % SHORT
    cases = [
        # (object, method, params, frame type, group-addressed, address)
        ("scene", "store", {"address": short, "endpoint": "1", "sceneID": "33"}, 0x00A4, False, SHORT),
        ("scene", "recall", {"address": "0", "endpoint": "1", "sceneID": "33"}, 0x00A5, True, 0x0101),
        ("scene", "removeAll", {"address": "0", "endpoint": "1"}, 0x00A3, True, 0x0101),
        ("scene", "member", {"address": short, "endpoint": "1"}, 0x00A6, False, SHORT),
        ("group", "member", {"address": short, "endpoint": "1"}, 0x0062, False, SHORT),
        ("group", "remove", {"address": short, "endpoint": "1", "groupid": "0x0102"}, 0x0063, False, SHORT),
    ]
    for obj, method, param, ftype, group, addr in cases:
        debug(mqtt, obj, method, **param)
        f = emu.wait_frame(ftype)
        assert f is not None, (obj, method, ctl.log()[-3000:])
        got_mode, got_addr, _src, dst = struct.unpack(">BHBB", f.payload[:5])
        # Mode 1 is group addressing; unicast comes in the link's short-address modes.
        assert (got_mode == 1, got_addr, dst) == (group, addr, 1), (obj, method, f.payload.hex())
        if obj == "scene":
            assert struct.unpack(">H", f.payload[5:7])[0] == 0x0101, (method, f.payload.hex())
        if method == "store":
            assert f.payload[7] == 33, f.payload.hex()
        if obj == "group" and method == "remove":
            assert struct.unpack(">H", f.payload[-2:])[0] == 0x0102, f.payload.hex()
    assert ctl.alive()
