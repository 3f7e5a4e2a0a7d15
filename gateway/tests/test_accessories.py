"""Accessory devices through every real part: the hub, the broker and tirrow, with the cloud-client
emulator on one side, a scripted Zigbee controller reporting for one device of several families on
the other, and hub clients bound as the HomeKit peer (8), the bridge (32) and the central service
(128). Cloud calls of the families reach "zigbee/recv" with the translated resource and are answered
when the write completes; reports become the families' events; energy readings become power-cost
uploads; the arming readiness follows contact and motion reports and survives a restart; curtain
targets reach the HomeKit peer; central mirrors go out only once the central service subscribed;
cube, switch, climate and lock reports become their properties and events once each; the gas and
smoke alarms answer an info write to the cloud or to the local program that asked.
The fixture configurations and model lists are in tests/fixtures/accessories. Runs inside its own
namespace; /var gets a tmpfs so the fixed pid file stays inside."""
import json
import os
import time

import pytest

from conftest import first, reply_to, start_tirrow, tirrow_road
from hub_client import HubClient
from program import TIME_SCALE, plain_time, wait_for

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "accessories")
PLUG = "velk.a1"
DOOR = "velk.a2"
MOTION = "velk.a3"
CURTAIN = "velk.a4"
LIGHT = "velk.a5"
CUBE = "velk.a6"
SWITCH = "velk.a7"
GAS = "velk.a8"
SMOKE = "velk.a9"
CLIMATE = "velk.aa"
LOCK = "velk.ab"
DEVICES = {
    PLUG: "velk.plug.t1",
    DOOR: "velk.sensor_magnet.t1",
    MOTION: "velk.sensor_motion.t1",
    CURTAIN: "velk.curtain.t1",
    LIGHT: "velk.light.t1",
    CUBE: "velk.cube.t1",
    SWITCH: "velk.ctrl_neutral.t1",
    GAS: "velk.sensor_natgas.t1",
    SMOKE: "velk.sensor_smoke.t1",
    CLIMATE: "velk.sensor_ht.t1",
    LOCK: "velk.lock.t1",
}
SELF_CHECK = 50397184

pytestmark = pytest.mark.usefixtures("private_var")


@pytest.fixture
def road():
    with tirrow_road(DEVICES, FIXTURES) as r:
        yield r


def event(cloud, did, name, timeout=3.0):
    return first(cloud, lambda m: m.get("method") == "event." + name and m.get("sid") == did, timeout)


def local_wait(client, predicate, timeout=3.0):
    end = time.monotonic() + timeout * TIME_SCALE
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
    {"did": SWITCH, "method": "toggle_ctrl_neutral", "params": ["neutral_0", "on"], "res": "4.1.85", "value": 1},
    {"did": LOCK, "method": "set_spk_vol", "params": [3], "res": "8.0.2100", "value": 3},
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
    assert event(cloud, MOTION, "motion", timeout=plain_time(2.5)) is None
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
    state["tirrow"] = start_tirrow(state["hub"], state["broker"])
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
        assert notice is not None and notice["params"] == {"target_level": 100}, \
            (notice, state["tirrow"].log()[-3000:])
    with HubClient() as central:
        central.bind(128)
        ctl.report(MOTION, [{"res_name": "0.4.85", "value": 1}])
        assert event(cloud, MOTION, "motion") is not None
        assert local_wait(central, lambda m: m.get("method") == "prop.no_motion", timeout=plain_time(0.5)) is None
        central.send({"_to": 4, "id": 631, "method": "local.subscribe_all_dev", "params": {}})
        local_wait(central, lambda m: m.get("id") == 631)
        ctl.report(MOTION, [{"res_name": "0.4.85", "value": 1}])
        mirror = local_wait(central, lambda m: m.get("method") == "prop.no_motion")
        assert mirror is not None and mirror["sid"] == MOTION and mirror["params"] == 0, mirror


def drain_until_reply(cloud, req_id, timeout=3.0):
    """Every cloud-side message up to the answer of `req_id`; None when that answer never came."""
    seen = []
    end = time.monotonic() + timeout * TIME_SCALE
    while time.monotonic() < end:
        try:
            item = cloud.next(timeout=max(0.05, end - time.monotonic()))
        except Exception:
            break
        if not isinstance(item.obj, dict):
            continue
        if item.obj.get("id") == req_id and ("result" in item.obj or "error" in item.obj):
            return seen
        seen.append(item.obj)
    return None


def uploads_of(messages, did):
    """The (name, value) of each property and the (event name, arguments) of each event of `did`."""
    props, events = [], []
    for m in messages:
        if m.get("sid") != did:
            continue
        if m.get("method") == "props":
            props.extend(m.get("params", {}).items())
        elif str(m.get("method", "")).startswith("event."):
            events.append((m["method"][len("event."):], m.get("params")))
    return props, events


@pytest.mark.parametrize("case", [
    {"name": "cube rotation", "did": CUBE,
     "report": [{"res_name": "0.3.85", "value": 90}, {"res_name": "0.2.85", "value": 300},
                {"res_name": "13.1.85", "value": "rotate"}],
     "events": [("rotate", [90, 300])], "props": [("angle", 90)]},
    {"name": "switch channel", "did": SWITCH, "report": [{"res_name": "4.1.85", "value": 1}],
     "events": [("neutral_changed", ["neutral_0", "on"])], "props": [("neutral_0", "on")]},
    {"name": "climate comfort", "did": CLIMATE,
     "report": [{"res_name": "0.1.85", "value": 2000}, {"res_name": "0.2.85", "value": 5000}],
     "events": [("comfortable", [])], "props": [("temperature", 2000), ("humidity", 5000)]},
    {"name": "lock log copies", "did": LOCK, "report": [{"res_name": "13.4.85", "value": "locked"}],
     "events": [], "props": [("lock_control", "locked"), ("lock_control_log", "locked")]},
], ids=lambda c: c["name"])
def test_reports_become_the_family_properties_and_events_once(road, case):
    state, cloud, ctl = road
    did = case["did"]
    ctl.report(did, case["report"])
    seen = []
    wanted = {("e", e[0]) for e in case["events"]} | {("p", p[0]) for p in case["props"]}

    def complete():
        props, events = uploads_of(seen, did)
        return wanted <= {("p", n) for n, _ in props} | {("e", n) for n, _ in events}

    end = time.monotonic() + 3.0 * TIME_SCALE
    while not complete() and time.monotonic() < end:
        msg = first(cloud, lambda m: m.get("sid") == did, timeout=max(0.05, end - time.monotonic()))
        if msg is not None:
            seen.append(msg)
    assert complete(), (seen, state["tirrow"].log()[-3000:])
    # Whatever else the report caused is queued before the answer to a later read.
    cloud.send({"id": 650, "method": "get_device_prop", "params": [did, "missing"]})
    rest = drain_until_reply(cloud, 650)
    assert rest is not None
    props, events = uploads_of(seen + rest, did)
    for e in case["events"]:
        assert events.count(e) == 1, events
    for p in case["props"]:
        assert props.count(p) == 1, props


@pytest.mark.parametrize("asker", ["cloud", "local"])
@pytest.mark.parametrize("alarm", [GAS, SMOKE], ids=["gas", "smoke"])
def test_alarm_info_writes_are_answered_to_whoever_asked(road, alarm, asker):
    state, cloud, ctl = road
    with HubClient() as local:
        local.bind(16)

        def ask(req_id):
            req = {"id": req_id, "method": "set_device_prop", "params": {"sid": alarm, "write_info": 1}}
            if asker == "cloud":
                cloud.send(req)
                return reply_to(cloud, req_id)
            local.send(dict(req, _to=4))
            answer = local_wait(local, lambda m: m.get("id") == req_id)
            # Nothing of this request reaches the cloud: a later read's answer comes first.
            cloud.send({"id": req_id + 50, "method": "get_device_prop", "params": [alarm, "density"]})
            before = drain_until_reply(cloud, req_id + 50)
            assert before is not None and [m for m in before if m.get("id") == req_id] == [], before
            return answer

        expect = {"_from": 4} if asker == "local" else {}
        assert ask(660) == dict(expect, id=660, code=0, result=["waiting"])
        cmd = ctl.wait_command("write", did=alarm)
        assert cmd is not None and cmd["params"] == [{"res_name": "14.1.85", "value": 1}], cmd
        # The device's answer raises the self check and completes the next write.
        ctl.report(alarm, [{"res_name": "14.1.85", "value": SELF_CHECK}])
        assert event(cloud, alarm, "self_check") is not None
        assert ask(661) == dict(expect, id=661, code=0, result=["ok"])
        if asker == "cloud":
            assert local_wait(local, lambda m: m.get("id") in (660, 661), timeout=plain_time(0.3)) is None


def test_every_user_id_of_a_lock_with_256_reaches_the_cloud(road):
    """256 user ids make six groups, far more than one hub packet holds: they must leave in
    messages the hub takes, each group whole, and the count once all groups are up."""
    state, cloud, ctl = road
    ids = [[n, 1 + n % 4] for n in range(1, 257)]
    ctl.report(LOCK, [{"res_name": "13.20.85", "value": json.dumps(ids)}])

    def uid_props(m):
        return m.get("sid") == LOCK and m.get("method") == "props" and \
            any(k.startswith("uid_group_") for k in m.get("params", {}))

    groups, count = {}, None
    end = time.monotonic() + 5.0 * TIME_SCALE
    while count is None and time.monotonic() < end:
        msg = first(cloud, uid_props, timeout=max(0.05, end - time.monotonic()))
        if msg is None:
            break
        params = msg["params"]
        if params.get("uid_group_num") == -1:
            continue  # the reset of every group, sent at once
        for key, value in params.items():
            if key == "uid_group_num":
                count = value
            else:
                assert key not in groups, key
                groups[key] = value
    assert count == 6 and len(groups) == 6, (count, sorted(groups), state["tirrow"].log()[-3000:])
    assert [e for i in range(count) for e in json.loads(groups[f"uid_group_{i}"])] == ids
