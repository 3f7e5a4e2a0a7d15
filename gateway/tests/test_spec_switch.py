"""Wall and scene switches that the cloud addresses in spec terms while they speak Zigbee 1.2
resources, through the real hub, the real broker, the cloud-client emulator and a scripted Zigbee
controller: spec gets answer from the store and read the device, sets and toggles write the
translated resource and are answered when the device answers (also with its error code, and -4003
for a property without a translation), and the device's reports reach the cloud as spec properties
and events. Both switches are bound already (stored state of a finished authentication). The
fixture configurations are in tests/fixtures/spec_switch."""
import os

import pytest

from conftest import first, reply_to, tirrow_road
from program import plain_time

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "spec_switch")
WALL = "velk.c1"
SCENE = "velk.c2"
CLOUD = {WALL: "1001", SCENE: "1002"}
DEVICES = {
    WALL: {"model": "velk.switch_tl.t1", "version": "3.0", "korvex_did": CLOUD[WALL], "auth_status": "AuthDone"},
    SCENE: {"model": "velk.sence_switch_tl.t1", "version": "3.0", "korvex_did": CLOUD[SCENE],
            "auth_status": "AuthDone"},
}

pytestmark = pytest.mark.usefixtures("private_var")


@pytest.fixture
def road():
    with tirrow_road(DEVICES, FIXTURES) as r:
        state, cloud, ctl = r
        # The device confirms each write with the value it took.
        ctl.on_write = lambda cmd: [{"res_name": p["res_name"], "value": p["value"], "error_code": 0}
                                    for p in cmd["params"]]
        yield r


def changed(cloud, did, siid, piid, timeout=3.0):
    """The next spec property upload of (siid, piid) of the device; its value, or None."""
    msg = first(cloud, lambda m: m.get("method") == "properties_changed"
                and m["params"][0]["did"] == CLOUD[did] and m["params"][0]["siid"] == siid
                and m["params"][0]["piid"] == piid, timeout)
    return None if msg is None else msg["params"][0]["value"]


def set_prop(cloud, req_id, did, siid, piid, value):
    cloud.send({"id": req_id, "method": "set_properties",
                "params": [{"did": CLOUD[did], "siid": siid, "piid": piid, "value": value}]})


def answer_of(cloud, req_id, did, siid, piid, code):
    return {"id": req_id, "result": [{"did": CLOUD[did], "siid": siid, "piid": piid, "code": code}]}


def test_reports_writes_and_toggles_of_the_wall_switch(road):
    state, cloud, ctl = road
    # Reports become spec properties and events.
    ctl.report(WALL, [{"res_name": "4.2.85", "value": 1}, {"res_name": "13.1.85", "value": 1}])
    assert changed(cloud, WALL, 3, 1) is True
    ctl.report(WALL, [{"res_name": "13.1.85", "value": 1}])
    event = first(cloud, lambda m: m.get("method") == "event_occured" and m["params"]["did"] == CLOUD[WALL])
    assert event is not None and event["params"]["siid"] == 5 and event["params"]["eiid"] == 1, event
    # Reads answer from the store, as text.
    cloud.send({"id": 700, "method": "get_properties", "params": [{"did": CLOUD[WALL], "siid": 3, "piid": 1}]})
    answer = reply_to(cloud, 700)
    assert answer is not None and answer["result"][0]["code"] == 0 and answer["result"][0]["value"] == "1", answer

    # A plain write.
    set_prop(cloud, 701, WALL, 2, 1, True)
    cmd = ctl.wait_command("write", did=WALL)
    assert cmd is not None and cmd["params"] == [{"res_name": "4.1.85", "value": 1}], cmd
    assert reply_to(cloud, 701) == answer_of(cloud, 701, WALL, 2, 1, 0)

    # A toggle of 12.1 inverts the stored 3.1, answers for 12.1, then 12.1 falls back to 2.
    set_prop(cloud, 702, WALL, 12, 1, 2)
    cmd = ctl.wait_command("write", did=WALL)
    assert cmd is not None and cmd["params"] == [{"res_name": "4.2.85", "value": 0}], cmd
    assert reply_to(cloud, 702) == answer_of(cloud, 702, WALL, 12, 1, 0)
    assert changed(cloud, WALL, 12, 1) == 2


@pytest.mark.parametrize("case", [
    {"name": "device refuses", "siid": 2, "piid": 1, "value": True,
     "on_write": lambda cmd: [{"res_name": "4.1.85", "error_code": -5020}], "code": -5020, "written": True},
    {"name": "device silent", "siid": 2, "piid": 1, "value": True,
     "on_write": lambda cmd: None, "code": -5033, "written": True},
    {"name": "no translation", "siid": 7, "piid": 7, "value": 1,
     "on_write": None, "code": -4003, "written": False},
], ids=lambda c: c["name"])
def test_failed_writes_are_answered(road, case):
    state, cloud, ctl = road
    if case["on_write"] is not None:
        ctl.on_write = case["on_write"]
    set_prop(cloud, 710, WALL, case["siid"], case["piid"], case["value"])
    cmd = ctl.wait_command("write", did=WALL, timeout=3.0 if case["written"] else 0.5)
    assert (cmd is not None) == case["written"], cmd
    assert reply_to(cloud, 710, timeout=8) == answer_of(cloud, 710, WALL, case["siid"], case["piid"], case["code"])
    # The process keeps serving.
    set_prop(cloud, 711, WALL, 10, 1, 3)
    assert reply_to(cloud, 711) == answer_of(cloud, 711, WALL, 10, 1, 0)


def test_scene_switch_keeps_its_own_properties_and_mirrors_9_1(road):
    state, cloud, ctl = road
    set_prop(cloud, 720, SCENE, 11, 1, 4)
    assert reply_to(cloud, 720) == answer_of(cloud, 720, SCENE, 11, 1, 0)
    assert changed(cloud, SCENE, 11, 1) == 4
    assert ctl.wait_command("write", did=SCENE, timeout=plain_time(0.5)) is None
    # The device's remove request becomes 11.1 = 1.
    ctl.report(SCENE, [{"res_name": "8.0.2154", "value": 1}])
    assert changed(cloud, SCENE, 11, 1) == 1
    set_prop(cloud, 721, SCENE, 9, 1, 6)
    cmd = ctl.wait_command("write", did=SCENE)
    assert cmd is not None and cmd["params"] == [{"res_name": "14.2.85", "value": 6}], cmd
    assert reply_to(cloud, 721) == answer_of(cloud, 721, SCENE, 9, 1, 0)
    assert changed(cloud, SCENE, 9, 1) == 6
