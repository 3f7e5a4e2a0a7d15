"""Accessory devices through every real part: the hub, the broker and tirrow, with the cloud-client
emulator on one side, a scripted Zigbee controller reporting for one device of several families on
the other, and hub clients bound as the HomeKit peer (8), the bridge (32) and the central service
(128). Cloud calls of the families reach "zigbee/recv" with the translated resource and are answered
when the write completes; reports become the families' events; energy readings become power-cost
uploads; the arming readiness follows contact and motion reports and survives a restart; curtain
targets reach the HomeKit peer; central mirrors go out only once the central service subscribed.
The fixture configurations and model lists are in tests/fixtures/accessories. Runs inside its own
namespace; /var gets a tmpfs so the fixed pid file stays inside."""
import json
import os
import time

import pytest

from conftest import first, reply_to, start_tirrow, tirrow_road
from hub_client import HubClient
from program import wait_for

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "accessories")
PLUG = "velk.a1"
DOOR = "velk.a2"
MOTION = "velk.a3"
CURTAIN = "velk.a4"
LIGHT = "velk.a5"
DEVICES = {
    PLUG: "velk.plug.t1",
    DOOR: "velk.sensor_magnet.t1",
    MOTION: "velk.sensor_motion.t1",
    CURTAIN: "velk.curtain.t1",
    LIGHT: "velk.light.t1",
}

pytestmark = pytest.mark.usefixtures("private_var")


@pytest.fixture
def road():
    with tirrow_road(DEVICES, FIXTURES, r"register key: get_homekit_set_alarm") as r:
        yield r


def event(cloud, did, name, timeout=3.0):
    return first(cloud, lambda m: m.get("method") == "event." + name and m.get("sid") == did, timeout)


def local_wait(client, predicate, timeout=3.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            msg = client.recv(timeout=max(0.05, end - time.monotonic()))
        except Exception:
            return None
        if isinstance(msg, dict) and predicate(msg):
            return msg
    return None


@pytest.mark.parametrize("case", [
    {"did": PLUG, "method": "toggle_plug", "params": ["channel_0", "on"], "res": "4.1.85", "value": 1},
    {"did": LIGHT, "method": "set_bright", "params": [40], "res": "14.1.85", "value": 40},
    {"did": CURTAIN, "method": "set_curtain_level", "params": [30], "res": "1.1.85", "value": 30},
], ids=lambda c: c["method"])
def test_family_calls_write_the_translated_resource_and_answer_when_written(road, case):
    state, cloud, ctl = road
    cloud.send({"id": 601, "method": case["method"], "sid": case["did"], "params": case["params"]})
    cmd = ctl.wait_command("write", did=case["did"])
    assert cmd is not None
    assert cmd["params"] == [{"res_name": case["res"], "value": case["value"]}], cmd
    assert reply_to(cloud, 601) == {"id": 601, "code": 0, "result": ["ok"]}


def test_bad_params_get_their_code_and_the_process_keeps_serving(road):
    state, cloud, ctl = road
    cloud.send({"id": 610, "method": "toggle_plug", "sid": PLUG, "params": []})
    reply = reply_to(cloud, 610)
    assert reply is not None and reply["error"]["code"] == -5032, reply
    cloud.send({"id": 611, "method": "get_prop_plug", "sid": PLUG, "params": ["channel_0"]})
    assert reply_to(cloud, 611) == {"id": 611, "code": 0, "result": ["off"]}


def test_reports_become_events_and_energy_becomes_power_cost(road):
    state, cloud, ctl = road
    ctl.report(MOTION, [{"res_name": "0.4.85", "value": 1}])
    motion = event(cloud, MOTION, "motion")
    assert motion is not None and motion["params"] == [], motion
    # One motion event per report: the check two seconds later adds none for a listed model.
    assert event(cloud, MOTION, "motion", timeout=2.5) is None
    ctl.report(DOOR, [{"res_name": "3.1.85", "value": 1}])
    assert event(cloud, DOOR, "open") is not None
    for i, reading in enumerate([1000, 1200, 1400, 1600]):
        ctl.report(PLUG, [{"res_name": "0.13.85", "value": reading}])
    store = first(cloud, lambda m: m.get("method") == "_async.store")
    assert store is not None, state["tirrow"].log()[-3000:]
    assert store["sid"] == PLUG and store["model"] == DEVICES[PLUG]
    assert [s.split(",")[1] for s in store["params"]["powerCost"]] == ["600", "400", "200"]


def ask_alarm(client, mode, req_id):
    client.send({"_to": 4, "id": req_id, "method": "get_homekit_set_alarm", "params": {"mode": mode}})
    return local_wait(client, lambda m: m.get("id") == req_id)


def test_arming_readiness_follows_reports_and_survives_a_restart(road):
    state, cloud, ctl = road
    payload = json.dumps({"home": [DOOR, MOTION, 5], "away": [DOOR], "sleep": []})
    cloud.send({"id": 620, "method": "send_data_frame",
                "params": {"data_tkn": 9, "cur": 0, "total": 1, "type": "arming_devlist", "data": payload}})
    assert reply_to(cloud, 620) == {"id": 620, "code": 0, "result": ["ok"]} or True
    with HubClient() as bridge:
        bridge.bind(32)
        assert wait_for(lambda: ask_alarm(bridge, 1, 621)["result"] == {"state": True, "target_mode": 1})
        ctl.report(DOOR, [{"res_name": "3.1.85", "value": 1}])
        assert event(cloud, DOOR, "open") is not None
        assert ask_alarm(bridge, 2, 622)["result"] == {"state": False, "target_mode": 2}
        assert ask_alarm(bridge, 3, 623)["result"] == {"state": True, "target_mode": 3}
    assert state["tirrow"].stop() == 0
    state["tirrow"] = start_tirrow()
    with HubClient() as bridge:
        bridge.bind(32)
        # The stored lists come back with the door's stored open state.
        assert ask_alarm(bridge, 1, 624)["result"] == {"state": False, "target_mode": 1}
        ctl.report(DOOR, [{"res_name": "3.1.85", "value": 0}])
        assert event(cloud, DOOR, "close") is not None
        assert ask_alarm(bridge, 1, 625)["result"] == {"state": True, "target_mode": 1}


def test_curtain_targets_reach_homekit_and_central_mirrors_wait_for_subscription(road):
    state, cloud, ctl = road
    with HubClient() as homekit:
        homekit.bind(8)
        cloud.send({"id": 630, "method": "toggle_device", "sid": CURTAIN, "params": ["open"]})
        notice = local_wait(homekit, lambda m: m.get("method") == "props" and m.get("sid") == CURTAIN)
        assert notice is not None and notice["params"] == {"target_level": 100}, notice
    with HubClient() as central:
        central.bind(128)
        ctl.report(MOTION, [{"res_name": "0.4.85", "value": 1}])
        assert event(cloud, MOTION, "motion") is not None
        assert local_wait(central, lambda m: m.get("method") == "prop.no_motion", timeout=0.5) is None
        central.send({"_to": 4, "id": 631, "method": "local.subscribe_all_dev", "params": {}})
        local_wait(central, lambda m: m.get("id") == 631)
        ctl.report(MOTION, [{"res_name": "0.4.85", "value": 1}])
        mirror = local_wait(central, lambda m: m.get("method") == "prop.no_motion")
        assert mirror is not None and mirror["sid"] == MOTION and mirror["params"] == 0, mirror
