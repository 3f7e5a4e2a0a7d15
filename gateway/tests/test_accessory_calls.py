"""Accessory families' cloud calls through every real part (accessories.py): a call reaches
"zigbee/recv" with the translated resource and is answered when the write completes; bad
parameters get their code and the process keeps serving."""
import pytest

from accessories import CURTAIN, LIGHT, LOCK, PLUG, SWITCH, road  # noqa: F401 (road: the fixture)
from conftest import reply_to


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
