"""ostrel on a Silicon Labs chip (chip:efr32mg) with the real broker and the host emulator: it
subscribes to the host's topics, learns the coordinator address from the heartbeat, and reaches a
device through the host exactly as through the NXP coordinator: reads, writes and reports."""
import json
import re

import pytest

from conftest import North, device_entry, read_data
from program import wait_for
from silabs_host_emulator import HostEmulator

MAC = 0x00124B0001ABCDEF
SHORT = 0x1234
EUI = 0x000B57FFFE123456
ATTR_FILE = "124b0001abcdef.data"
FILES = {"device.info": {"devInfo": [device_entry(MAC, SHORT)]}, ATTR_FILE: {"attributeValue": []}}
HOST_TOPICS = ["gw/+/heartbeat", "gw/+/device", "gw/+/relays", "gw/+/settings", "gw/+/devicejoined",
               "gw/+/deviceleft", "gw/+/devicestatechange", "gw/+/otaEvent", "gw/+/MessageReceived",
               "gw/+/MessagePreSentCallback", "gw/+/upgradeNCP", "gw/+/FileManagement", "gw/+/Info",
               "gw/+/Ping", "broker/ping"]


def stored(cluster, attribute):
    try:
        doc = json.loads(read_data(ATTR_FILE))
    except (OSError, ValueError):
        return None
    for item in doc.get("attributeValue", []):
        if item.get("cluster") == cluster and item.get("attribute") == attribute:
            return item.get("value")
    return None


def zcl(mqtt, method, **param):
    mqtt.publish("debug/host", {"object": "zcl", "method": method, "param": {k: str(v) for k, v in param.items()}})


def start(broker, ostrel):
    ctl = ostrel(files=FILES, conf_extra="chip:efr32mg\n")
    assert wait_for(lambda: "gw/+/Ping (QoS 0)" in broker.log_text(), timeout=5), broker.log_text()[-2000:]
    host = HostEmulator(eui=EUI)
    dev = host.add_device(SHORT, MAC)
    host.heartbeat()
    ctl.wait_for(r"set coordinator addr:[0-9a-f]{16}, 000b57fffe123456")
    return ctl, host, dev


def test_subscribes_to_the_host_topics_in_order(broker, ostrel):
    ctl, host, _ = start(broker, ostrel)
    try:
        subs = re.findall(r"\t(\S+) \(QoS 0\)", broker.log_text())
        host_subs = [t for t in subs if t.startswith("gw/+/")]  # not the emulator's own
        assert host_subs == [t for t in HOST_TOPICS if t.startswith("gw/")]
        # a heartbeat without a network asks the host to start one, on the learnt address
        host.heartbeat(network_up=False)
        assert host.wait_text(r"^plugin network-creator start 1$") is not None, ctl.log()[-3000:]
    finally:
        host.close()


def test_read_write_and_report_through_the_host(broker, ostrel, mqtt):
    ctl, host, dev = start(broker, ostrel)
    try:
        dev.attributes[(0x0006, 0x0000)] = (0x10, b"\x01")
        zcl(mqtt, "read", address="0x1234", endpoint=1, cluster="0x0006", attribute="0x0000", origin=2, id=77)
        got = host.wait_text(r"^zcl global read 0x0006 0x0000$")
        assert got == [("commandcli", "zcl global read 0x0006 0x0000"), ("commandcli", "send 0x1234 1 1")], \
            ctl.log()[-3000:]
        assert wait_for(lambda: stored("0x0006", "0x0000") == 1), read_data(ATTR_FILE)

        zcl(mqtt, "write", address="0x1234", endpoint=1, cluster="0x0006", attribute="0x0000", type="0x10",
            data="0x00", id=78, key="100")
        got = host.wait_text(r"^zcl global write ")
        assert got == [("commandcli", "zcl global write 0x0006 0x0000 0x10 {00}"), ("commandcli", "send 0x1234 1 1")], \
            ctl.log()[-3000:]
        assert wait_for(lambda: dev.attributes[(0x0006, 0x0000)] == (0x10, b"\x00"))

        # a report from the device lands in its attribute file like one through the NXP link
        dev.attributes[(0x0006, 0x0000)] = (0x10, b"\x01")
        host.report(dev, 0x0006, 0x0000)
        assert wait_for(lambda: stored("0x0006", "0x0000") == 1), ctl.log()[-3000:]
        # a 16-bit report arrives least significant byte first and is stored as its value
        dev.attributes[(0x0000, 0x0007)] = (0x21, b"\x34\x12")
        host.report(dev, 0x0000, 0x0007)
        ctl.wait_for(r"Attribute: 0x0007, Type:0x21, Len:2, data\[0\]:0x12")
    finally:
        host.close()


@pytest.mark.parametrize("topic", ["gw/1111111111111111/Ping", "gw/1111111111111111/heartbeat",
                                   "gw/1111111111111111/settings"])
def test_stray_publisher_cannot_move_the_coordinator_address(broker, ostrel, mqtt, topic):
    ctl, host, _ = start(broker, ostrel)
    try:
        mark = len(ctl.log())
        # Looks like a host without a network: were it taken, the address would move and the
        # request to start a network would go to the stray address.
        mqtt.publish(topic, {"networkUp": False, "networkPanId": "0x7e57", "radioChannel": 21})
        ctl.wait_for(r"host topic under another coordinator address 1111111111111111 ignored")
        host.heartbeat(network_up=False)
        assert host.wait_text(r"^plugin network-creator start 1$") is not None
        assert "set coordinator addr" not in ctl.log()[mark:]
        assert "nwk paras: 0x7e57" not in ctl.log()[mark:] and "PANID:7e57" not in ctl.log()[mark:]
    finally:
        host.close()


JOIN_MAC = 0x00124B0001DD0001
JOIN_SHORT = 0x4B21


def start_host(broker, ctl):
    """A host emulator that has told ostrel (on the Silicon Labs chip) the coordinator's address."""
    assert wait_for(lambda: "gw/+/Ping (QoS 0)" in broker.log_text(), timeout=5), broker.log_text()[-2000:]
    host = HostEmulator(eui=EUI)
    try:
        host.heartbeat()
        ctl.wait_for(r"set coordinator addr:[0-9a-f]{16}, 000b57fffe123456")
    except BaseException:
        host.close()
        raise
    return host


def data_item(name, key, field, value):
    """The item of the list under key in the data file name whose field has value, or None (also
    while the file is missing or half written)."""
    try:
        doc = json.loads(read_data(name))
    except (OSError, ValueError):
        return None
    items = doc.get(key, []) if isinstance(doc, dict) else []
    return next((e for e in items if isinstance(e, dict) and e.get(field) == value), None)


def joined_device():
    return data_item("device.info", "devInfo", "did", "velk.%x" % JOIN_MAC)


def test_device_joined_through_the_host_is_interviewed_and_reaches_north(broker, ostrel, mqtt):
    north = North()
    ctl = ostrel(files={}, conf_extra="chip:efr32mg\n")
    host = None
    try:
        host = start_host(broker, ctl)
        dev = host.add_device(JOIN_SHORT, JOIN_MAC, model="velk.light.ctbulb")
        host.join(dev)
        # The interview runs through the host's command texts: descriptors, then the Basic reads.
        for text in (r"^zdo node 0x4b21$", r"^zdo active 0x4b21$", r"^zdo simple 0x4b21 1$",
                     r"^zcl global read 0x0000 0x0005$"):
            assert host.wait_text(text, timeout=9) is not None, (text, ctl.log()[-3000:])
        assert wait_for(joined_device, timeout=9), ctl.log()[-3000:]
        assert joined_device()["model"] == "velk.light.ctbulb"
        north.wait(lambda m: "velk.%x" % JOIN_MAC in json.dumps(m))
        # A northbound write reaches the device as the host's on/off text, and its report goes north.
        north.send({"cmd": "write", "id": 91, "did": "velk.%x" % JOIN_MAC,
                    "params": [{"res_name": "4.1.85", "value": 1}]})
        got = host.wait_text(r"^zcl on-off on$")
        assert got is not None and ("commandcli", "send 0x4b21 1 1") in got, (got, ctl.log()[-3000:])
        north.wait(lambda m: m.get("did") == "velk.%x" % JOIN_MAC and "4.1.85" in json.dumps(m)
                   and m.get("cmd") != "write")
        # The host reports the device gone: it leaves the registry.
        host.leave(dev)
        assert wait_for(lambda: joined_device() is None, timeout=5), ctl.log()[-3000:]
        assert ctl.alive()
    finally:
        north.close()
        if host is not None:
            host.close()


def test_gateway_information_comes_from_the_host(broker, ostrel):
    north = North()
    ctl, host, _ = start(broker, ostrel)
    try:
        north.send({"cmd": "read", "id": 92, "did": "velk.0", "params": [{"res_name": "8.0.2166"}]})
        assert host.wait_text(r"^velk get-gateway-info$") is not None, ctl.log()[-3000:]
        got = north.wait(lambda m: "8.0.2166" in json.dumps(m) and "hostVer" in json.dumps(m))
        summary = json.loads([p for p in got["params"] if p["res_name"] == "8.0.2166"][0]["value"])
        assert summary == {"hostVer": "1.0.0", "coorVer": "6.10.3", "networkUp": 1, "panId": "0x1A62",
                           "txPower": 10, "channel": 15}
        assert wait_for(lambda: '"hostVer":"1.0.0"' in read_data("coordinator.info")), read_data("coordinator.info")
    finally:
        north.close()
        host.close()


def test_lqi_round_trip_check_through_the_host(broker, ostrel):
    north = North()
    ctl, host, _ = start(broker, ostrel)
    try:
        check = {"tid": "t-31", "targetId": "velk.%x" % MAC, "nextNodeId": "velk.0", "t1": 1700000000000,
                 "serialNum": 3}
        north.send({"cmd": "write", "id": 93, "did": "velk.0",
                    "params": [{"res_name": "200.1.14", "value": json.dumps(check)}]})
        got = host.wait_text(r"^zcl global read 0x0000 0x0000$")
        assert got is not None and ("commandcli", "send 0x1234 1 1") in got, ctl.log()[-3000:]
        sent = north.wait(lambda m: m.get("cmd") == "report" and "200.1.14" in json.dumps(m))
        value = json.loads([p for p in sent["params"] if p["res_name"] == "200.1.14"][0]["value"])
        assert value["tid"] == "t-31" and value["serialNum"] == 3 and value["t2"] > 0
    finally:
        north.close()
        host.close()


NOTIFY_MAC = 0x00124B0001DD0002
NOTIFY_SHORT = 0x4B22


def notify_flag():
    """The "DevNotifyFlg" of the device's "GwNetStatus" item in ostrel.info, or None."""
    item = data_item("ostrel.info", "GwNetStatus", "mac", "0x%x" % NOTIFY_MAC)
    return item.get("DevNotifyFlg") if item else None


def test_cloud_link_state_confirmed_by_a_device_joined_through_the_host(broker, ostrel):
    north = North()
    ctl = ostrel(files={}, conf_extra="chip:efr32mg\n")
    host = None
    try:
        host = start_host(broker, ctl)
        dev = host.add_device(NOTIFY_SHORT, NOTIFY_MAC, model="velk.light.ctbulb")
        dev.writable.add((0xFCC0, 0x00E4))
        host.join(dev)
        assert wait_for(lambda: ("velk.%x" % NOTIFY_MAC) in read_data("device.info"), timeout=9), ctl.log()[-3000:]
        # The device's heartbeat asks to be told the cloud-link state (tag 16, uint8 1).
        dev.attributes[(0xFCC0, 0x00F7)] = (0x41, bytes((3, 16, 0x20, 1)))
        host.report(dev, 0xFCC0, 0x00F7, manufacturer=0x115F)
        assert wait_for(lambda: notify_flag() == 0, timeout=5), ctl.log()[-3000:]

        # The device misses the first write: the state stays unconfirmed ...
        dev.missed = 1
        north.send({"cmd": "write", "id": 94, "did": "velk.0",
                    "params": [{"res_name": "8.0.2155", "value": "{\"cloud_link\":1}"}]})
        got = host.wait_text(r"^zcl global write 0xfcc0 0x00e4 0x23 \{01000000\}$")
        assert got is not None and got[-1] == ("commandcli", "send 0x4b22 1 1"), (got, ctl.log()[-3000:])
        assert wait_for(lambda: notify_flag() == 1, timeout=5), (read_data("ostrel.info"), ctl.log()[-3000:])
        # ... until it answers the resend, which the host sent under a sequence number of its own; the
        # write response names no attribute, and still confirms the cloud-link state.
        assert wait_for(lambda: dev.attributes.get((0xFCC0, 0x00E4)) == (0x23, b"\x01\x00\x00\x00"), timeout=9), \
            ctl.log()[-3000:]
        assert wait_for(lambda: notify_flag() == 0, timeout=5), (read_data("ostrel.info"), ctl.log()[-3000:])
        assert ctl.alive()
    finally:
        north.close()
        if host is not None:
            host.close()
