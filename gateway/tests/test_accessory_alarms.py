"""The gas and smoke alarms through every real part (accessories.py): an info write is answered to
the cloud or to the local program that asked, and only to it."""
import pytest

from accessories import GAS, SELF_CHECK, SMOKE, drain_until_reply, event, local_wait, road  # noqa: F401 (road: the fixture)
from conftest import reply_to
from hub_client import HubClient
from program import plain_time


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
