"""The road of one request through the real hub, the real broker and tirrow, with the cloud-client
emulator on one side and a scripted Zigbee controller on the other: a cloud "set_device_prop" on a
joined plug becomes a "write" of the plug's resource on "zigbee/recv", the controller's answer
becomes the cloud's answer, and the plug's report reaches the cloud as "props". Error paths: an
unknown device, a value the plug cannot take, the plug offline, the controller silent. After a
restart of tirrow, and of the controller's link, the same request works again with the stored state
intact. Runs inside its own namespace; /var gets a tmpfs so the fixed pid file stays inside."""
import json
import os

import pytest

from conftest import reply_to, first, start_tirrow, tirrow_road
from program import plain_time
from scripted_zigbee_controller import ScriptedController

CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conf")
PLUG = "velk.158d0001a2b3c4"
MODEL = "velk.plug.v1"
ON_OFF = "4.1.85"

pytestmark = pytest.mark.usefixtures("private_var")


@pytest.fixture
def road():
    with tirrow_road({PLUG: MODEL}, CONF) as r:
        yield r


def set_plug(cloud, req_id, value, sid=PLUG):
    cloud.send({"id": req_id, "method": "set_device_prop", "params": {"sid": sid, "channel_0": value}})


def switch_and_report(cloud, ctl, req_id, value, wire_value):
    set_plug(cloud, req_id, value)
    cmd = ctl.wait_command("write", did=PLUG)
    assert cmd is not None
    assert cmd["params"] == [{"res_name": ON_OFF, "value": wire_value}], cmd
    assert reply_to(cloud, req_id) == {"id": req_id, "code": 0, "result": ["ok"]}
    ctl.report(PLUG, [{"res_name": ON_OFF, "value": wire_value}])
    props = first(cloud, lambda m: m.get("method") == "props" and "channel_0" in m.get("params", {}))
    assert props is not None
    assert props["sid"] == PLUG and props["model"] == MODEL and props["params"] == {"channel_0": value}, props


def test_a_cloud_write_switches_the_plug_and_its_report_reaches_the_cloud(road):
    state, cloud, ctl = road
    switch_and_report(cloud, ctl, 501, "on", 1)
    # The stored value answers a read.
    cloud.send({"id": 502, "method": "get_device_prop", "params": [PLUG, "channel_0"]})
    assert reply_to(cloud, 502) == {"id": 502, "code": 0, "result": ["on"]}


@pytest.mark.parametrize("case", [
    {"name": "unknown did", "sid": "velk.99", "value": "on", "code": -4007, "message": "did error"},
    {"name": "wrong value type", "sid": PLUG, "value": "dim", "code": -4005, "message": "prop value error"},
], ids=lambda c: c["name"])
def test_refused_writes_never_reach_the_controller(road, case):
    state, cloud, ctl = road
    set_plug(cloud, 510, case["value"], sid=case["sid"])
    assert reply_to(cloud, 510) == {"id": 510, "error": {"code": case["code"], "message": case["message"]}}
    assert all(c.get("cmd") != "write" for c in ctl.seen), ctl.seen


def test_offline_plug_and_silent_controller(road):
    state, cloud, ctl = road
    mark = state["tirrow"].mark()
    ctl.report(PLUG, [{"res_name": "8.0.2102", "value": json.dumps({"status": "offline", "time": 1})}])
    state["tirrow"].wait_log(r"ignore special resid:8\.0\.2102", after=mark)
    set_plug(cloud, 520, "on")
    assert reply_to(cloud, 520) == {"id": 520, "error": {"code": -5020, "message": "device offline"}}
    mark = state["tirrow"].mark()
    ctl.report(PLUG, [{"res_name": "8.0.2102", "value": json.dumps({"status": "online"})}])
    state["tirrow"].wait_log(r"ignore special resid:8\.0\.2102", after=mark)
    # The controller takes the write and never answers: the write's own time-out answers.
    ctl.on_write = lambda cmd: None
    set_plug(cloud, 521, "on")
    assert ctl.wait_command("write", did=PLUG) is not None
    assert reply_to(cloud, 521, timeout=8) == {"id": 521, "error": {"code": -5033, "message": "timeout"}}


def test_the_same_request_works_after_restarts(road):
    state, cloud, ctl = road
    switch_and_report(cloud, ctl, 530, "on", 1)
    assert state["tirrow"].stop() == 0
    state["tirrow"] = start_tirrow(state["hub"], state["broker"])
    # Nothing lost: the plug is known with its last value.
    cloud.send({"id": 531, "method": "get_device_prop", "params": [PLUG, "channel_0"]})
    assert reply_to(cloud, 531, timeout=5) == {"id": 531, "code": 0, "result": ["on"]}
    switch_and_report(cloud, ctl, 532, "off", 0)
    # The controller's link goes away and comes back.
    ctl.stop()
    ctl = ScriptedController().start()
    switch_and_report(cloud, ctl, 533, "on", 1)


def test_reads_answer_the_cloud_and_local_programs(road):
    state, cloud, ctl = road
    from hub_client import HubClient
    cloud.send({"id": 540, "method": "get_device_prop_exp", "params": [[PLUG, "channel_0", "load_power"]]})
    assert reply_to(cloud, 540) == {"id": 540, "code": 0, "result": [["off", 0]]}
    cloud.send({"id": 541, "method": "get_device_prop", "params": ["velk.99", "channel_0"]})
    assert reply_to(cloud, 541) == {"id": 541, "error": {"code": -5015, "message": "device not found"}}
    with HubClient() as local:
        local.bind(32)
        # A local program's read is answered to it at once.
        local.send({"_to": 4, "id": 542, "method": "get_device_prop", "params": [PLUG, "channel_0"]})
        assert local.recv() == {"_from": 4, "id": 542, "code": 0, "result": ["off"]}
    # A device id that is not text: nothing is written and nothing answered.
    mark = state["tirrow"].mark()
    cloud.send({"id": 543, "method": "set_device_prop", "params": {"sid": 5, "channel_0": "on"}})
    state["tirrow"].wait_log(r"sid must be string", after=mark)
    assert ctl.wait_command("write", timeout=plain_time(0.5)) is None
    assert reply_to(cloud, 543, timeout=plain_time(0.5)) is None
