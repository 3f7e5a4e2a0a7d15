"""The northbound API through the real broker, the real ostrel and the coordinator emulator: a plug
switched end to end (write -> On/Off frame -> write answer -> source-tagged report -> read), and
the answers to commands the controller rejects.

The test speaks for the gateway application: it publishes commands on "zigbee/recv" and reads
what ostrel publishes on "zigbee/send".
"""
import struct

import pytest

from conftest import device_entry, read_data
from program import wait_for

MAC = 0x00158D0001A2B3C4
SHORT = 0x1234
DID = "velk.%x" % MAC
ATTR_FILE = "158d0001a2b3c4.data"
ONOFF = "4.1.85"
SOURCE_ITEM = "8.0.2014"


def start(ostrel, emu, status=0, trigger_source=5):
    dev = emu.add_device(SHORT, MAC)
    dev.trigger_source = trigger_source
    files = {"device.info": {"devInfo": [device_entry(MAC, SHORT, model="velk.plug", status=status)]},
             ATTR_FILE: {"attributeValue": []}}
    ctl = ostrel(emu=emu, files=files)
    emu.clear()
    return ctl, dev


def entries(msg, key="params"):
    return {e["res_name"]: e for e in msg.get(key, [])}


def test_plug_switched_end_to_end(ostrel, emu, north):
    ctl, dev = start(ostrel, emu)
    north.send({"cmd": "write", "id": 17, "did": DID, "params": [{"res_name": ONOFF, "value": 1}]})
    f = emu.wait_frame(0x0092)
    assert f is not None, ctl.log()[-3000:]
    mode, short, _src, dst, command = struct.unpack(">BHBBB", f.payload[:6])
    assert (short, dst, command) == (SHORT, 1, 1), f.payload.hex()

    rsp = north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 17)
    assert rsp["did"] == DID
    assert entries(rsp, "results")[ONOFF] == {"res_name": ONOFF, "value": 1, "error_code": 0}

    # The device's report, tagged with its trigger word (source 5), comes back under the write's id.
    rep = north.wait(lambda m: m.get("cmd") == "report" and ONOFF in entries(m))
    assert rep["id"] == 17 and rep["did"] == DID and rep["dev_src"] == "5"
    assert entries(rep)[ONOFF]["value"] == 1
    assert entries(rep)[SOURCE_ITEM]["value"] == 3  # a first-generation plug switched by its key
    assert dev.on

    north.send({"cmd": "read", "id": 18, "did": DID + "_1", "params": [{"res_name": ONOFF}]})
    assert emu.wait_frame(0x0100) is not None
    ans = north.wait(lambda m: m.get("cmd") == "read_rsp" and m.get("id") == 18)
    assert ans["did"] == DID + "_1"
    assert entries(ans, "results")[ONOFF] == {"res_name": ONOFF, "value": 1, "error_code": 0}

    # Off again: Off command, and a report of 0.
    north.send({"cmd": "write", "id": 19, "did": DID, "params": [{"res_name": ONOFF, "value": 0}]})
    rep = north.wait(lambda m: m.get("cmd") == "report" and m.get("id") == 19)
    assert entries(rep)[ONOFF]["value"] == 0 and not dev.on


def test_a_failed_read_never_answers_a_value(ostrel, emu, north):
    ctl, dev = start(ostrel, emu)
    saved = dev.attributes.pop((0x0006, 0x0000))  # the device answers the read with status 0x86
    north.send({"cmd": "read", "id": 70, "did": DID, "params": [{"res_name": ONOFF}]})
    assert emu.wait_frame(0x0100) is not None, ctl.log()[-3000:]
    # A read after it is answered with the device's value 1 (which may answer the first read too,
    # still waiting): the failed answer came in before it and must not have read as 0.
    dev.attributes[(0x0006, 0x0000)] = (saved[0], b"\x01")
    north.send({"cmd": "read", "id": 71, "did": DID, "params": [{"res_name": ONOFF}]})
    ans = north.wait(lambda m: m.get("cmd") == "read_rsp" and m.get("id") == 71)
    assert entries(ans, "results")[ONOFF] == {"res_name": ONOFF, "value": 1, "error_code": 0}
    failed = north.find(lambda m: m.get("cmd") == "read_rsp" and m.get("id") == 70)
    assert all(e.get("value") != 0 for m in failed for e in m.get("results", [])), failed
    assert ctl.alive()


@pytest.mark.parametrize("did,params,code", [
    ("velk.dead", [{"res_name": ONOFF, "value": 1}], -5015),        # no such device
    (DID + "2", [{"res_name": ONOFF, "value": 1}], -5015),          # a longer id is another device
    (DID, [{"res_name": "99.9.9", "value": 1}], -4003),             # no such resource for the model
    (DID, [{"res_name": ONOFF}], -5005),                            # no value
    (DID, [{"res_name": ONOFF, "value": 1}, {"res_name": "99.9.9", "value": 1}], -4003),
])
def test_rejected_writes_are_answered_with_their_code(ostrel, emu, north, did, params, code):
    ctl, _dev = start(ostrel, emu)
    north.send({"cmd": "write", "id": 40, "did": did, "params": params})
    rsp = north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 40
                     and any(e.get("error_code") == code for e in m.get("results", [])))
    assert rsp["did"] == did
    assert [e["res_name"] for e in rsp["results"]] == [p["res_name"] for p in params]
    assert all(e["error_code"] == code for e in rsp["results"])
    assert ctl.alive()


def test_offline_plug_write_is_answered_offline(ostrel, emu, north):
    ctl, dev = start(ostrel, emu, status=1)
    dev.silent = True
    north.send({"cmd": "write", "id": 50, "did": DID, "params": [{"res_name": ONOFF, "value": 1}]})
    rsp = north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 50)
    assert entries(rsp, "results")[ONOFF]["error_code"] == -5020


def test_read_of_unknown_device_and_bad_commands_keep_it_serving(ostrel, emu, north):
    ctl, _dev = start(ostrel, emu)
    north.send({"cmd": "read", "id": 60, "did": "velk.dead", "params": [{"res_name": ONOFF}]})
    rsp = north.wait(lambda m: m.get("cmd") == "read_rsp" and m.get("id") == 60)
    assert rsp["results"] == [{"res_name": ONOFF, "error_code": -5015}]
    # Commands of the wrong shape are logged and dropped.
    for doc in ({"cmd": "write", "id": "x", "did": 5, "params": {"a": 1}},
                {"cmd": "read", "id": 61, "did": DID, "params": [7, None, {"res_name": 3}]},
                {"cmd": "write", "id": 62, "did": DID, "params": [{"res_name": ONOFF, "value": [1, 2]}]},
                {"cmd": "action", "object": "group", "method": "add"},
                [1, 2, 3], "text"):
        north.send(doc)
    north.send({"cmd": "read", "id": 63, "did": DID, "params": [{"res_name": ONOFF}]})
    north.wait(lambda m: m.get("cmd") == "read_rsp" and m.get("id") == 63)
    assert ctl.alive()


MAC2 = 0x00158D0001A2B3C5
SHORT2 = 0x2345
LEAVE = "8.0.2082"


def start_two(ostrel, emu):
    """The plug and a second device, both listed."""
    plugs = [emu.add_device(SHORT, MAC), emu.add_device(SHORT2, MAC2)]
    files = {"device.info": {"devInfo": [device_entry(MAC, SHORT, model="velk.plug"),
                                         device_entry(MAC2, SHORT2, model="velk.plug")]},
             ATTR_FILE: {"attributeValue": []}, "%x.data" % MAC2: {"attributeValue": []}}
    ctl = ostrel(emu=emu, files=files)
    emu.clear()
    return ctl, plugs


def is_leave_report(did):
    return lambda m: (m.get("cmd") == "report" and m.get("did") == "velk.0"
                      and entries(m).get(LEAVE, {}).get("value") == {"did": did})


def leave_reports(north, did):
    return north.find(is_leave_report(did))


def test_a_device_that_leaves_is_reported_once_and_forgotten(ostrel, emu, north):
    ctl, (plug, _) = start_two(ostrel, emu)
    emu.leave(plug, rejoin=1)  # leaving to rejoin: it stays
    emu.leave(plug)
    rep = north.wait(is_leave_report(DID))
    assert rep["dev_src"] == "0"
    assert len(leave_reports(north, DID)) == 1
    assert wait_for(lambda: DID not in read_data("device.info")), ctl.log()[-3000:]
    # A write for it now finds no device.
    north.send({"cmd": "write", "id": 40, "did": DID, "params": [{"res_name": ONOFF, "value": 1}]})
    rsp = north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 40)
    assert rsp["results"][0]["error_code"] == -5015


def test_removal_and_remove_all_send_the_devices_off_the_network(ostrel, emu, north):
    ctl, _ = start_two(ostrel, emu)
    north.send({"cmd": "write", "id": 41, "did": "velk.0", "params": [{"res_name": LEAVE, "value": DID}]})
    f = emu.wait_frame(0x0047)
    assert f is not None, ctl.log()[-3000:]
    # target short, the device's IEEE address, no rejoin, children stay
    assert f.payload == struct.pack(">HQBB", SHORT, MAC, 0, 0), f.payload.hex()
    rsp = north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 41)
    assert entries(rsp, "results")[LEAVE]["error_code"] == 0
    # The device obeys; its leave indication finds it gone already.
    ctl.wait_for(r"rejoin flag 0x00")

    emu.clear()
    north.send({"cmd": "write", "id": 42, "did": "velk.0", "params": [{"res_name": LEAVE, "value": "cleanall"}]})
    f = emu.wait_frame(0x0047)
    assert f is not None, ctl.log()[-3000:]
    assert f.payload == struct.pack(">HQBB", SHORT2, MAC2, 0, 0), f.payload.hex()
    assert emu.wait_frame(0x0012) is not None, ctl.log()[-3000:]  # then the network is deleted
    rsp = north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 42)
    assert entries(rsp, "results")[LEAVE]["error_code"] == 0
    assert read_data("device.info") == '{"devInfo":[]}'
    # A removal is answered, never reported as a leave (messages arrive in order: none came first).
    assert leave_reports(north, DID) == [] and leave_reports(north, "velk.%x" % MAC2) == []


def transport_frame(msg_type, op, seq, data):
    """A private transport frame as the device writes it into Basic 0xFFF0 (length byte first)."""
    ln2 = len(data) + 2
    return bytes((len(data) + 6, 0xAA, msg_type, ln2, (0x56 - msg_type - ln2) & 0xFF, op << 6 | 7, seq)) + data


@pytest.mark.parametrize("bad", [
    bytes((3, 0xAA, 0x80, 0x05)),                                   # truncated head
    bytes((9, 0xAA, 0x80, 0x20, 0x56 - 0x80 - 0x20 & 0xFF, 0x87, 1, 1, 0x10, 1)),  # data longer than the frame
    bytes((9, 0xAB)) + bytes(8),                                    # wrong marker
    bytes((9, 0xAA, 0x80, 0x05, 0x00, 0x87, 1, 1, 0x10, 1)),        # wrong check byte
    bytes((20, 0xAA, 0x80, 0x05)),                                  # octet length beyond the report
])
def test_bad_transport_frames_are_dropped_and_it_keeps_serving(ostrel, emu, north, bad):
    ctl, dev = start(ostrel, emu)
    mark = ctl.mark()
    dev.attributes[(0x0000, 0xFFF0)] = (0x41, bad)
    emu.report(dev, 0x0000, 0xFFF0)
    # A good frame after it: the plug's private setting 1 (property 0x0006, "8.0.2030") is on.
    dev.attributes[(0x0000, 0xFFF0)] = (0x41, transport_frame(0x80, 2, 3, bytes((1, 0x20, 1))))
    emu.report(dev, 0x0000, 0xFFF0)
    rep = north.wait(lambda m: m.get("cmd") == "report" and "8.0.2030" in entries(m))
    assert entries(rep)["8.0.2030"]["value"] == 1
    assert ctl.alive()
    assert "dropped" in ctl.log()[mark:] or "0xAA" in ctl.log()[mark:] or "u8CheckSumCal" in ctl.log()[mark:]
