"""The road of one request with every program real: the broker, the hub, ostrel on the NXP
coordinator emulator with a joined plug, tirrow, and the cloud-client emulator. A cloud
"set_device_prop" switches the plug (an On/Off frame on the emulator's line), the answer reaches
the cloud, and the plug's report reaches the cloud as "props". Error paths: the plug offline at the
controller, no controller (the write's time-out), an unknown device, a value of the wrong type.
After a restart of tirrow, and separately of ostrel, the same request works again. A plug that
leaves the network is removed at the cloud; one the cloud removes is sent off the network.
Runs inside its own namespace; /var gets a tmpfs so tirrow's fixed pid file stays inside."""
import json
import os
import shutil
import struct
import time

import pytest

from broker import Broker
from cloud_emulator import CloudEmulator
from conftest import start_tirrow
from coordinator_emulator import CoordinatorEmulator
from private_mounts import private_tmpfs
from program import TIME_SCALE, Program, bin_path, plain_time, wait_for

HUB_SOCKET = "/tmp/hovo_agent.socket"
CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conf")
STORE = "/data/tirrow/"
ZB_DATA = "/data/zigbee"
MAC = 0x00158D0001A2B3C4
SHORT = 0x1234
PLUG = "velk.%x" % MAC
MODEL = "velk.plug"
ON_OFF_CMD = 0x0092  # ZCL On/Off command frame on the serial line
LEAVE_REQ = 0x0047  # ZDO management leave request on the serial line

pytestmark = pytest.mark.skipif(not os.path.exists(bin_path("ostrel")),
                                reason="ostrel is not built (add zigbee_controller to PROGRAMS)")


@pytest.fixture(scope="module", autouse=True)
def private_var():
    private_tmpfs("/var")


def seed(status=0):
    """The plug as a join leaves it: in ostrel's device registry and in tirrow's property store."""
    for d in (STORE, ZB_DATA, "/tmp/conf"):
        shutil.rmtree(d, ignore_errors=True)
    os.makedirs(STORE)
    os.makedirs(ZB_DATA)
    shutil.copytree(CONF, "/tmp/conf")
    with open(STORE + "device_properties.json", "w") as f:
        json.dump({"dev_list": json.dumps([PLUG])}, f)
    with open(STORE + PLUG + ".json", "w") as f:
        json.dump({PLUG + ".mac": PLUG[5:], PLUG + ".model": MODEL, PLUG + ".version": "1.2"}, f)
    entry = {"mac": "0x%x" % MAC, "shortId": "0x%04x" % SHORT, "manuCode": "0x115f", "model": MODEL,
             "did": PLUG, "devType": 0, "appVer": 3, "hardVer": 1, "devID": 0, "status": status,
             "model_ver": 3, "preLeave": 0, "preLevSiid": 0, "preLevPiid": 0}
    with open(os.path.join(ZB_DATA, "device.info"), "w") as f:
        json.dump({"devInfo": [entry]}, f)
    with open(os.path.join(ZB_DATA, "%x.data" % MAC), "w") as f:
        json.dump({"attributeValue": []}, f)


class Road:
    def __init__(self, status=0, silent=False):
        seed(status)
        self.seen = []
        self.broker = Broker(port=1883).start()
        self.cloud = CloudEmulator().start()
        self.emu = CoordinatorEmulator()
        self.hub = self.ostrel = self.tirrow = None
        try:
            if os.path.exists(HUB_SOCKET):
                os.unlink(HUB_SOCKET)
            self.hub = Program("hovo_agent", "-l", "7")
            assert wait_for(lambda: os.path.exists(HUB_SOCKET)), self.hub.log()
            self.cloud.wait_connected()
            self.plug = self.emu.add_device(SHORT, MAC)
            self.plug.silent = silent
            # After each switch the plug also reports its trigger word (source kind 5, its own key).
            self.plug.trigger_source = 5
            self.ostrel = self.start_ostrel()
            self.tirrow = start_tirrow(self.hub, self.broker)
        except BaseException:
            self.release()
            raise

    def start_ostrel(self):
        conf = os.path.join(ZB_DATA, "..", "ostrel.conf")
        with open(conf, "w") as f:
            f.write("chip:jn5169\nnxp_uart:%s\ndataPath:%s/\nlogLevel:debug\n" % (self.emu.path, ZB_DATA))
        subscribed = self.broker.log_text().count("zigbee/recv")
        prog = Program("ostrel", "-f", conf, "-d")
        assert wait_for(lambda: self.broker.log_text().count("zigbee/recv") > subscribed or not prog.running(),
                        timeout=8), prog.log()[-3000:]
        assert self.emu.wait_frame(0x6FF3, timeout=8) is not None, prog.log()[-3000:]
        return prog

    def restart_ostrel(self):
        assert self.ostrel.stop() in (0, -15), self.ostrel.log()[-3000:]
        if os.path.exists("/tmp/agent.pid"):
            os.unlink("/tmp/agent.pid")
        self.emu.clear()
        self.ostrel = self.start_ostrel()

    def restart_tirrow(self):
        assert self.tirrow.stop() == 0, self.tirrow.log()[-3000:]
        self.tirrow = start_tirrow(self.hub, self.broker)

    def close(self):
        try:
            assert self.tirrow.stop() == 0, self.tirrow.log()[-4000:]
            # ostrel ends on SIGTERM by the signal itself.
            assert self.ostrel.stop() in (0, -15), self.ostrel.log()[-4000:]
            for prog in (self.tirrow, self.ostrel):
                assert "Sanitizer" not in prog.log() and "runtime error" not in prog.log(), prog.log()[-3000:]
        finally:
            self.release()

    def release(self):
        for prog in (self.tirrow, self.ostrel, self.hub):
            if prog is not None:
                prog.stop()
        if os.path.exists("/tmp/agent.pid"):
            os.unlink("/tmp/agent.pid")
        self.emu.close()
        self.cloud.stop()
        self.broker.stop()

    def first(self, predicate, timeout=3.0):
        """The first hub message to the cloud, seen before or arriving now, that matches; each is
        taken once."""
        end = time.monotonic() + timeout * TIME_SCALE
        while True:
            for i, msg in enumerate(self.seen):
                if predicate(msg):
                    return self.seen.pop(i)
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                item = self.cloud.next(timeout=plain_time(max(0.05, left)))
            except Exception:
                continue
            if isinstance(item.obj, dict):
                self.seen.append(item.obj)

    def reply_to(self, req_id, timeout=3.0):
        return self.first(lambda m: m.get("id") == req_id and ("result" in m or "error" in m), timeout)

    def set_plug(self, req_id, value, sid=PLUG):
        self.cloud.send({"id": req_id, "method": "set_device_prop", "params": {"sid": sid, "channel_0": value}})

    def switch(self, req_id, value):
        """One full road: request, frame on the line, answer, report."""
        self.emu.clear()
        self.set_plug(req_id, value)
        frame = self.emu.wait_frame(ON_OFF_CMD)
        assert frame is not None, self.ostrel.log()[-3000:] + self.tirrow.log()[-3000:]
        _mode, short, _src, dst, command = struct.unpack(">BHBBB", frame.payload[:6])
        assert (short, dst, command) == (SHORT, 1, 1 if value == "on" else 0), frame.payload.hex()
        assert self.reply_to(req_id) == {"id": req_id, "code": 0, "result": ["ok"]}, self.tirrow.log()[-3000:]
        props = self.first(lambda m: m.get("method") == "props" and "channel_0" in m.get("params", {}))
        assert props is not None, self.tirrow.log()[-3000:]
        assert props["sid"] == PLUG and props["model"] == MODEL and props["params"] == {"channel_0": value}
        assert self.plug.on == (value == "on")


@pytest.fixture
def road():
    r = Road()
    yield r
    r.close()


def test_a_cloud_write_switches_the_plug_and_its_report_reaches_the_cloud(road):
    road.switch(601, "on")
    road.switch(602, "off")


@pytest.mark.parametrize("case", [
    {"name": "unknown did", "sid": "velk.99", "value": "on", "code": -4007, "message": "did error"},
    {"name": "wrong value type", "sid": PLUG, "value": 7.5, "code": -4005, "message": "prop value error"},
], ids=lambda c: c["name"])
def test_refused_writes_never_reach_the_line(road, case):
    road.emu.clear()
    road.set_plug(610, case["value"], sid=case["sid"])
    assert road.reply_to(610) == {"id": 610, "error": {"code": case["code"], "message": case["message"]}}
    assert road.emu.wait_frame(ON_OFF_CMD, timeout=plain_time(0.5)) is None


def test_write_without_controller_times_out():
    road = Road()
    try:
        # The controller is gone: the write stays unanswered and its own time-out answers.
        assert road.ostrel.stop() in (0, -15)
        road.set_plug(620, "on")
        assert road.reply_to(620, timeout=8) == {"id": 620, "error": {"code": -5033, "message": "timeout"}}
    finally:
        road.close()


def test_offline_plug_is_answered_offline():
    road = Road(status=1, silent=True)
    try:
        road.set_plug(630, "on")
        assert road.reply_to(630, timeout=5) == {"id": 630, "error": {"code": -5020, "message": "device offline"}}
    finally:
        road.close()


def test_the_same_request_works_after_restarts(road):
    road.switch(640, "on")
    road.restart_tirrow()
    road.switch(641, "off")
    road.restart_ostrel()
    road.switch(642, "on")
    # Nothing lost in tirrow's store.
    road.cloud.send({"id": 643, "method": "get_device_prop", "params": [PLUG, "channel_0"]})
    assert road.reply_to(643) == {"id": 643, "code": 0, "result": ["on"]}


def zb_devices():
    with open(os.path.join(ZB_DATA, "device.info")) as f:
        return [e["did"] for e in json.load(f)["devInfo"]]


def test_a_plug_that_leaves_is_removed_at_the_cloud(road):
    road.emu.leave(road.plug)
    removed = road.first(lambda m: m.get("method") == "event.remove", timeout=5)
    assert removed is not None, road.ostrel.log()[-3000:] + road.tirrow.log()[-3000:]
    assert (removed["sid"], removed["model"], removed["params"]) == (PLUG, MODEL, ["0"]), removed
    assert wait_for(lambda: zb_devices() == []), road.ostrel.log()[-3000:]
    # Gone on both sides: a write for it is refused at once and never reaches the line.
    road.emu.clear()
    road.set_plug(650, "on")
    assert road.reply_to(650) == {"id": 650, "error": {"code": -4007, "message": "did error"}}
    assert road.emu.wait_frame(ON_OFF_CMD, timeout=plain_time(0.5)) is None


def test_a_plug_the_cloud_removes_is_sent_off_the_network(road):
    road.emu.clear()
    road.cloud.send({"id": 660, "method": "remove_device", "params": [PLUG]})
    frame = road.emu.wait_frame(LEAVE_REQ)
    assert frame is not None, road.ostrel.log()[-3000:] + road.tirrow.log()[-3000:]
    # target short, the device's IEEE address, no rejoin, children stay
    assert frame.payload == struct.pack(">HQBB", SHORT, MAC, 0, 0), frame.payload.hex()
    removed = road.first(lambda m: m.get("method") == "event.remove")
    assert removed is not None and (removed["sid"], removed["params"]) == (PLUG, ["1"]), removed
    assert road.reply_to(660) is not None
    assert wait_for(lambda: zb_devices() == []), road.ostrel.log()[-3000:]
    # The plug obeyed; its leave indication finds nothing left to report a second time.
    road.ostrel.wait_log(r"rejoin flag 0x00")
    assert road.first(lambda m: m.get("method") == "event.remove", timeout=plain_time(1)) is None
