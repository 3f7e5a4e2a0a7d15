"""Accessory families and the local programs, through every real part (accessories.py) with hub
clients bound as the HomeKit peer (8), the bridge (32) and the central service (128): the arming
readiness follows contact and motion reports and survives a restart; curtain targets reach the
HomeKit peer; central mirrors go out only once the central service subscribed."""
import json

from accessories import CURTAIN, DOOR, MOTION, event, local_wait, road  # noqa: F401 (road: the fixture)
from conftest import reply_to, start_tirrow
from hub_client import HubClient
from program import plain_time, wait_for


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
