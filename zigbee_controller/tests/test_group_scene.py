"""Groups and scenes through the real broker, the real ostrel and the coordinator emulator: a
northbound group add reaches the device as an Add Group frame and the device's answer comes back
north under the request's seq; a group action goes out group-addressed; a snapshot added to a plug
is sent as Add Scene, checked with View Scene against the stored fields and answered north, its
id kept in sceneMap.json across a restart, after which a recall reaches the scene group and the
device's acknowledgement is reported for the snapshot.
"""
import json
import os
import struct

from conftest import DATA, device_entry


MAC = 0x00158D0001A2B3C6
SHORT = 0x2346
DID = "velk.%x" % MAC
MODEL = "velk.plug"


def start(ostrel, emu):
    emu.add_device(SHORT, MAC)
    files = {"device.info": {"devInfo": [device_entry(MAC, SHORT, model=MODEL)]},
             "158d0001a2b3c6.data": {"attributeValue": []}}
    ctl = ostrel(emu=emu, files=files)
    emu.clear()
    return ctl


def test_group_add_reaches_the_device_and_its_answer_goes_north(ostrel, emu, north):
    ctl = start(ostrel, emu)
    north.send({"cmd": "action", "object": "group", "method": "add", "seq": 51,
                "params": {"did": DID, "groupid": 0x0102, "resList": [{"res_name": "4.1.85"}]}})
    f = emu.wait_frame(0x0060)
    assert f is not None, ctl.log()[-3000:]
    _mode, short, _src, dst = struct.unpack(">BHBB", f.payload[:5])
    assert short == SHORT
    assert struct.unpack(">H", f.payload[-2:])[0] == 0x0102
    # The device answers: sequence, endpoint, cluster, short, status, group.
    emu.send(0x8060, struct.pack(">BBHHBH", 0x21, dst, 0x0004, SHORT, 0, 0x0102))
    rsp = north.wait(lambda m: m.get("cmd") == "actionResp" and m.get("object") == "group")
    assert rsp["method"] == "add" and rsp["seq"] == 51, rsp
    assert rsp["params"]["groupid"] == 0x0102
    assert rsp["params"]["did"] == DID
    assert rsp["params"]["actionList"] == {"4.1.85": 0}

    # A group action goes out once, addressed to the group.
    emu.clear()
    north.send({"cmd": "action", "object": "group", "method": "execute", "seq": 52,
                "params": {"groupid": 0x0102, "res_name": "4.1.85", "value": 1,
                           "actionList": [{"did": DID, "resList": [{"res_name": "4.1.85"}]}]}})
    f = emu.wait_frame(0x0092)
    assert f is not None, ctl.log()[-3000:]
    mode, group, _src, _dst, command = struct.unpack(">BHBBB", f.payload[:6])
    assert (mode, group, command) == (1, 0x0102, 1), f.payload.hex()
    # A truncated answer is dropped with a log line and ostrel keeps serving.
    emu.send(0x8060, b"\x01\x02")
    assert ctl.wait_for("needs 9: dropped")
    assert ctl.alive()


def test_snapshot_add_is_stored_viewed_and_answered(ostrel, emu, north):
    ctl = start(ostrel, emu)
    emu.withhold = {0x00A0}  # the view's status (with its ZCL sequence number) is sent by hand
    north.send({"cmd": "action", "object": "snapshot", "method": "add", "seq": 61,
                "params": {"snapshotID": "evening", "did": DID, "resList": [{"res_name": "4.1.85", "value": 1}]}})
    f = emu.wait_frame(0x00A1)
    assert f is not None, ctl.log()[-3000:]
    p = f.payload
    _mode, short, _src, dst, group, scene, _trans, name_len = struct.unpack(">BHBBHBHB", p[:11])
    assert (short, group, scene, name_len) == (SHORT, 0x0101, 32, 0), p.hex()
    ext_len = struct.unpack(">H", p[11:13])[0]
    ext = p[13:13 + ext_len]
    assert ext == bytes((0x06, 0x00, 0x01, 0x01)), ext.hex()
    with open(os.path.join(DATA, "sceneMap.json")) as fh:
        assert json.load(fh)["map"][32] == "evening"

    # Add Scene answered: sequence, endpoint, cluster, status, group, 16-bit scene field.
    emu.send(0x80A1, struct.pack(">BBHBHH", 0x30, dst, 0x0005, 0, 0x0101, 32))
    v = emu.wait_frame(0x00A0)
    assert v is not None, ctl.log()[-3000:]
    emu.status(0x00A0, 0, 0x31)
    emu.send(0x80A0, struct.pack(">BBHBHB", 0x31, dst, 0x0005, 0, 0x0101, 32) + bytes(7) + ext)
    rsp = north.wait(lambda m: m.get("cmd") == "actionResp" and m.get("object") == "snapshot")
    assert rsp["method"] == "add" and rsp["seq"] == 61, rsp
    assert [e["errorCode"] for e in rsp["params"]["resList"]] == [0]

    # The map survives a restart: a recall of the snapshot goes to the scene group with its id, is
    # sent again tagged with the coordinator's sequence number, and the device's acknowledgement
    # reports its resources for the snapshot.
    ctl.stop()
    emu.withhold = set()
    ctl = ostrel(emu=emu)
    emu.clear()
    north.send({"cmd": "action", "object": "snapshot", "method": "recall", "seq": 62,
                "params": {"snapshotID": "evening",
                           "actionList": [{"did": DID, "resList": [{"res_name": "4.1.85", "value": 1}]}]}})
    f = emu.wait_frame(0x00A5)
    assert f is not None, ctl.log()[-3000:]
    mode, group, _src, _dst, group_id, scene = struct.unpack(">BHBBHB", f.payload[:8])
    assert (mode, group, group_id, scene) == (1, 0x0101, 0x0101, 32), f.payload.hex()
    tagged = emu.wait_frame(0x0F51)
    assert tagged is not None, ctl.log()[-3000:]
    tag = tagged.payload[0]
    assert tag != 0 and tagged.payload[1] == 1 and tagged.payload[8] == 32, tagged.payload.hex()
    emu.send(0x8101, struct.pack(">HBBHBB", SHORT, tag, 1, 0x0005, 0x05, 0))
    rep = north.wait(lambda m: m.get("cmd") == "actionResp" and m.get("method") == "devReport")
    assert rep["params"]["snapshotID"] == "evening"
    assert rep["params"]["payload"]["did"] == DID
    assert rep["params"]["payload"]["params"] == [{"res_name": "4.1.85", "value": 1}]
