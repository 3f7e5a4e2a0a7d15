"""Spec properties through the real broker, the real ostrel and the coordinator emulator: a plug
whose model the template file lists is switched by a spec write (On/Off frame, write answer with
the spec entry under the command's id), and a property outside its template goes to the device
as a private-cluster payload, answered at once under the command's id.
"""
import json
import os
import struct

from conftest import DATA, device_entry


MAC = 0x00158D0001A2B3C5
SHORT = 0x2345
DID = "velk.%x" % MAC
MODEL = "velk.plug.sacn02"
PRIVATE_CMD = 0x6FE1


def start(ostrel, emu):
    emu.add_device(SHORT, MAC)
    files = {"device.info": {"devInfo": [device_entry(MAC, SHORT, model=MODEL)]},
             "158d0001a2b3c5.data": {"attributeValue": []},
             "hovo.info": {"template": [{"id": "0x0000c808", "model": [MODEL]}]}}
    ctl = ostrel(emu=emu, files=files)
    emu.clear()
    return ctl


def test_spec_write_of_a_templated_plug(ostrel, emu, north):
    ctl = start(ostrel, emu)
    north.send({"cmd": "write", "id": 71, "did": DID, "zeb_spec": [{"siid": 2, "piid": 1, "value": True}]})
    f = emu.wait_frame(0x0092)
    assert f is not None, ctl.log()[-3000:]
    _mode, short, _src, dst, command = struct.unpack(">BHBBB", f.payload[:6])
    assert (short, dst, command) == (SHORT, 1, 1), f.payload.hex()
    rsp = north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 71 and "zeb_spec" in m)
    assert rsp["did"] == DID
    assert rsp["zeb_spec"] == [{"siid": 2, "piid": 1, "code": 0}]


def test_private_spec_write_sends_the_payload_and_answers_at_once(ostrel, emu, north):
    ctl = start(ostrel, emu)
    north.send({"cmd": "write", "id": 72, "did": DID, "zeb_spec": [{"siid": 9, "piid": 1, "value": 3}]})
    rsp = north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 72)
    assert rsp["zeb_spec"] == [{"siid": 9, "piid": 1, "code": 0}]
    f = emu.wait_frame(PRIVATE_CMD)
    assert f is not None, ctl.log()[-3000:]
    _mode, short, _src, _dst, _manu, cmd = struct.unpack(">BHBBHB", f.payload[:8])
    assert (short, cmd) == (SHORT, 1)
    assert f.payload[8:] == bytes((8, 9, 1, 1, 4, 3, 0, 0, 0))
    # A spec read without entries is refused with its code, and ostrel keeps serving.
    north.send({"cmd": "read", "id": 73, "did": DID, "zeb_spec": []})
    err = north.wait(lambda m: m.get("id") == 73)
    assert err["zeb_spec"] == [{"code": -5005}]
    assert ctl.alive()


def test_template_written_through_the_gateway_resource_reaches_the_device(ostrel, emu, north):
    emu.add_device(SHORT, MAC)
    files = {"device.info": {"devInfo": [device_entry(MAC, SHORT, model=MODEL)]},
             "158d0001a2b3c5.data": {"attributeValue": []}}
    ctl = ostrel(emu=emu, files=files, conf_extra="MotionFamilyPrefix:velk.sensor_motion\n")
    assert ctl.wait_for("spec family prefixes: motion velk.sensor_motion")
    emu.clear()
    north.send({"cmd": "write", "id": 81, "did": "velk.0",
                "params": [{"res_name": "8.0.2104", "value": {"model": MODEL, "template_id": "0x0000c808"}}]})
    north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 81)
    with open(os.path.join(DATA, "hovo.info")) as fh:
        assert json.load(fh) == {"template": [{"id": "0x0000c808", "model": [MODEL]}]}
    # The device now has the template: a spec write becomes its On/Off command.
    north.send({"cmd": "write", "id": 82, "did": DID, "zeb_spec": [{"siid": 2, "piid": 1, "value": True}]})
    f = emu.wait_frame(0x0092)
    assert f is not None, ctl.log()[-3000:]
    rsp = north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 82 and "zeb_spec" in m)
    assert rsp["zeb_spec"] == [{"siid": 2, "piid": 1, "code": 0}]


def test_template_file_damaged_while_running_is_kept_aside_and_started_anew(ostrel, emu, north):
    emu.add_device(SHORT, MAC)
    files = {"device.info": {"devInfo": [device_entry(MAC, SHORT, model=MODEL)]},
             "158d0001a2b3c5.data": {"attributeValue": []}}
    ctl = ostrel(emu=emu, files=files)
    damaged = '{"template":[{"id":"0x0000c808","model":[velk.x]}]}'
    with open(os.path.join(DATA, "hovo.info"), "w") as fh:
        fh.write(damaged)
    north.send({"cmd": "write", "id": 91, "did": "velk.0",
                "params": [{"res_name": "8.0.2104", "value": {"model": MODEL, "template_id": "0x0000c808"}}]})
    north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 91)
    # The line names the file and where it went wrong (the text it read, not memory given back).
    ctl.wait_for(r"hovo\.info: Error before: \[velk\.x\]\}\]\}\]")
    ctl.wait_for(r"hovo\.info damaged \(not JSON\), kept as \S+hovo\.info\.bad")
    with open(os.path.join(DATA, "hovo.info.bad")) as fh:
        assert fh.read() == damaged
    with open(os.path.join(DATA, "hovo.info")) as fh:
        assert json.load(fh) == {"template": [{"id": "0x0000c808", "model": [MODEL]}]}
