"""Accessory families' reports through every real part (accessories.py): reports become the
families' events once each (one motion event per report), energy readings become power-cost
uploads, cube, switch, climate and lock reports become their properties and events once each, and
a lock's 256 user ids reach the cloud in messages the hub takes."""
import json
import time

import pytest

from accessories import (CLIMATE, CUBE, DEVICES, DOOR, LOCK, MOTION, PLUG, SWITCH, drain_until_reply, event,
                         road, uploads_of)  # noqa: F401 (road: the fixture)
from conftest import first
from program import TIME_SCALE, plain_time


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
        msg = first(cloud, lambda m: m.get("sid") == did, timeout=plain_time(max(0.05, end - time.monotonic())))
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
        msg = first(cloud, uid_props, timeout=plain_time(max(0.05, end - time.monotonic())))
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
