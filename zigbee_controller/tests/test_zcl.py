"""ZCL requests through the real ostrel and the coordinator emulator: reads and writes go out as
the link's frames, their answers are matched to the packet records by the sequence number the
coordinator gave them and stored in the device's attribute node; an unanswered request is resent
and then given up; a repeated report is dropped; a newer identical write replaces a pending one.

Requests are started with "debug/host" commands of object "zcl".
"""
import json

from conftest import device_entry, read_data
from coordinator_emulator import Parser
from program import wait_for

MAC = 0x00158D0001A2B3C4
SHORT = 0x1234
ATTR_FILE = "158d0001a2b3c4.data"
FILES = {"device.info": {"devInfo": [device_entry(MAC, SHORT)]}, ATTR_FILE: {"attributeValue": []}}


def zcl(mqtt, method, **param):
    mqtt.publish("debug/host", {"object": "zcl", "method": method, "param": {k: str(v) for k, v in param.items()}})


def read_onoff(mqtt, origin=2, packet_id=77):
    zcl(mqtt, "read", address="0x1234", endpoint=1, cluster="0x0006", attribute="0x0000", origin=origin,
        id=packet_id)


def sent_frames(emu, msg_type):
    """Frames of one type the emulator wrote to the controller."""
    return [f for f in Parser().feed(b"".join(emu.sent)) if f.type == msg_type]


def stored(name, cluster, attribute):
    """The value of an attribute in the device's attribute file, or None."""
    try:
        doc = json.loads(read_data(name))
    except (OSError, ValueError):
        return None
    for item in doc.get("attributeValue", []):
        if item.get("cluster") == cluster and item.get("attribute") == attribute:
            return item.get("value")
    return None


def start(ostrel, emu):
    dev = emu.add_device(SHORT, MAC)
    dev.attributes[(0x0006, 0x0000)] = (0x10, b"\x01")
    ctl = ostrel(emu=emu, files=FILES)
    emu.clear()
    return ctl, dev


def test_read_and_write_are_stamped_matched_and_stored(ostrel, emu, mqtt):
    ctl, dev = start(ostrel, emu)
    read_onoff(mqtt)
    f = emu.wait_frame(0x0100)
    assert f is not None, ctl.log()[-3000:]
    # address mode 7, short, endpoints 1 -> 1, cluster, client to server, not manufacturer
    # specific, one attribute
    assert f.payload == bytes.fromhex("07123401010006000000000100" "00")
    m = ctl.wait_log(r"sZclWirelessPacket shortId:0x1234 seq:0x([0-9a-f]+) PacketId:77 reportCnt:1")
    answer = sent_frames(emu, 0x8100)
    assert answer and int(m.group(1), 16) == answer[-1].payload[0], "matched under the coordinator's number"
    # The cluster-initialisation read created the node and the value went into the attribute file.
    assert wait_for(lambda: stored(ATTR_FILE, "0x0006", "0x0000") == 1), read_data(ATTR_FILE)

    mark = ctl.mark()
    zcl(mqtt, "write", address="0x1234", endpoint=1, cluster="0x0006", attribute="0x0000", type="0x10",
        data="0x00", id=78, key="100")
    f = emu.wait_frame(0x0110)
    assert f is not None, ctl.log()[mark:][-3000:]
    assert f.payload == bytes.fromhex("0712340101000600000000011000" "0000")
    m = ctl.wait_log(r"sZclWirelessPacket shortId:0x1234 seq:0x([0-9a-f]+) PacketId:78 reportCnt:1", after=mark)
    assert int(m.group(1), 16) == sent_frames(emu, 0x8110)[-1].payload[0]
    assert dev.attributes[(0x0006, 0x0000)] == (0x10, b"\x00")


def test_unanswered_read_is_resent_three_times_then_given_up(ostrel, emu, mqtt):
    ctl, dev = start(ostrel, emu)
    dev.silent = True
    read_onoff(mqtt, origin=0, packet_id=90)
    first = emu.wait_frame(0x0100)
    assert first is not None, ctl.log()[-3000:]
    resends = emu.wait_frames(3, timeout=3 * 3.5 + 4, types={0x0FE0})
    assert len(resends) == 3, ctl.log()[-3000:]
    zseq = resends[0].payload[3]
    prev = first.at
    for r in resends:
        # the retransmission form: the stamped sequence number after the address
        assert r.payload == first.payload[:3] + bytes((zseq,)) + first.payload[3:]
        assert r.at - prev >= 3.4, "a resend comes 3500 ms after the transmission before it"
        prev = r.at
    ctl.wait_log(r"zcl general shrotid:0x1234 ClusterId:0x0006 packetid:90 ResendCnt:1")
    # Given up: no fourth resend.
    assert len(emu.wait_frames(4, timeout=4.5, types={0x0FE0})) == 3


def test_repeated_report_inside_the_window_is_dropped(ostrel, emu, mqtt):
    ctl, dev = start(ostrel, emu)
    read_onoff(mqtt)
    assert wait_for(lambda: stored(ATTR_FILE, "0x0006", "0x0000") == 1), ctl.log()[-3000:]
    mark = ctl.mark()
    dev.attributes[(0x0006, 0x0000)] = (0x10, b"\x00")
    seq = emu.report(dev, 0x0006, 0x0000)
    assert wait_for(lambda: stored(ATTR_FILE, "0x0006", "0x0000") == 0), ctl.log()[mark:][-3000:]
    # The same report again (same sequence number) with another value: both repeats are dropped.
    dev.attributes[(0x0006, 0x0000)] = (0x10, b"\x01")
    emu.report(dev, 0x0006, 0x0000, zcl_seq=seq)
    emu.report(dev, 0x0006, 0x0000, zcl_seq=seq)
    ctl.wait_log(r"repeat report wirelessPacket shortId:0x1234 zcl seq:0x%x" % seq, after=mark, count=2)
    assert stored(ATTR_FILE, "0x0006", "0x0000") == 0
    # A new report is taken.
    emu.report(dev, 0x0006, 0x0000)
    assert wait_for(lambda: stored(ATTR_FILE, "0x0006", "0x0000") == 1), ctl.log()[mark:][-3000:]


def test_same_write_replaces_the_pending_one_and_waits_while_the_link_is_busy(ostrel, emu, mqtt):
    ctl, dev = start(ostrel, emu)
    emu.withhold.add(0x0110)  # the first write stays unconfirmed at the head of the link's queue
    zcl(mqtt, "write", address="0x1234", endpoint=1, cluster="0x0006", attribute="0x0000", type="0x10",
        data="0x01", id=1, key="100")
    assert emu.wait_frame(0x0110) is not None, ctl.log()[-3000:]
    # Reads wait behind commands on the line, so they are no backlog for a write: only the four
    # commands that wait behind it count.
    for attr in range(4):
        zcl(mqtt, "read", address="0x1234", endpoint=1, cluster="0x0000", attribute=attr)
    for attr in range(4):
        zcl(mqtt, "write", address="0x1234", endpoint=1, cluster="0x0000", attribute=0x10 + attr, type="0x20",
            data="0x01", id=10 + attr, key=str(200 + attr))
    ctl.wait_log(r"zcl write 0x1234 cluster:0x0000 attribute:0x0013")
    zcl(mqtt, "write", address="0x1234", endpoint=1, cluster="0x0006", attribute="0x0000", type="0x10",
        data="0x00", id=2, key="100")
    ctl.wait_log(r"remove same pkt 1, addr 0x1234, endpoint 1, cluster 0x0006 controlId:[0-9a-f]{32}")
    ctl.wait_log(r"same cmd delay send")
    emu.withhold.clear()
    # The held-back write goes out once the link drains, from the record task.
    assert wait_for(lambda: any(f.payload[-1] == 0 for f in emu.wait_frames(1, 0, {0x0110, 0x0FE1})),
                    timeout=8), ctl.log()[-3000:]
    ctl.wait_log(r"zcl general shrotid:0x1234 ClusterId:0x0006 packetid:2 ResendCnt:4")


def test_burst_from_an_unknown_short_address_is_queried_once(ostrel, emu, mqtt):
    ctl, _ = start(ostrel, emu)
    stranger = emu.add_device(0x4444, 0x00158D00000000AA)
    mark = ctl.mark()
    for _ in range(5):
        emu.report(stranger, 0x0006, 0x0000)
    ctl.wait_log(r"RECV TYPE\[0x8f00\]", after=mark, count=5)
    # Two IEEE address requests about it (to the coordinator and broadcast), once for the burst.
    reqs = emu.wait_frames(2, types={0x0041})
    assert [f.payload for f in reqs] == [bytes.fromhex("000044440000"), bytes.fromhex("ffff44440000")]
    assert len(emu.wait_frames(3, timeout=1.5, types={0x0041})) == 2
    assert ctl.count(r"query device shortid:0x4444", after=mark) == 1
    assert stored(ATTR_FILE, "0x0006", "0x0000") is None  # nothing of the stranger was stored
