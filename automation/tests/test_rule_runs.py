"""Rule runs through the real hub: run reports to the cloud emulator (one request, or frames the
emulator joins and decodes, with one resend per failed frame) and device triggers fed by a
site-local owner, through the rules test driver."""
import base64
import json

import pytest

from awaiting import Deadline, next_matching
from conftest import Driver, engine_bound
from program import wait_for

HUB_PACKET_MAX = 1024


@pytest.fixture
def rules():
    runs = []

    def start():
        d = Driver(program="automation_rules_driver")
        runs.append(d)
        return d

    yield start
    for d in runs:
        d.stop()


def signal_rule(us_id, actions, **extra):
    return {"us_id": us_id, "timestamp": 1700000000,
            "trigger": [{"src": "user", "key": "go"}],
            "action_list": [{"id": i, "type": 65535, "payload": {"value": i % 3}} for i in range(1, actions + 1)],
            **extra}


def next_method(cloud, method):
    return next_matching(cloud.next, lambda r: r.obj.get("method") == method, timeout=20, what=method)


def test_a_short_report_is_one_request(hub, cloud, rules):
    d = rules()
    engine_bound(hub)
    d.do("rule", rule=signal_rule(5001, 2, src="app"))
    d.do("user", id=5001, key="go")
    got = next_method(cloud, "_sync.upLocalSceneRuningLog")
    (report,) = got.obj["params"]
    assert report["us_id"] == 5001 and report["trigger"] == "go" and report["uptype"] == 2
    assert report["src"] == "app"
    assert report["msg"] == [{"n": 1, "e": 1, "t": -1, "f": "UnitTestSignal"},
                             {"n": 2, "e": 2, "t": -1, "f": "UnitTestSignal"}]
    d.do("status", id=5001)
    d.wait_log(r"driver: status WAIT_TRIGGER")


def test_a_report_of_900_characters_is_one_request_and_one_more_goes_in_frames(hub, cloud, rules):
    d = rules()
    engine_bound(hub)

    def run(key):
        d.do("rule", rule=signal_rule(5002, 1, trigger=[{"src": "user", "key": key}]))
        d.do("user", id=5002, key=key)
        got = next_matching(cloud.next, lambda r: r.obj.get("method") in
                            ("_sync.upLocalSceneRuningLog", "_sync.upload_data_frame"), timeout=20, what="report")
        return got.obj

    # The report's text grows with the trigger key by one character per character.
    (report,) = run("k")["params"]
    size = len(json.dumps(report, separators=(",", ":")))
    at_limit = run("k" * (1 + 900 - size))
    assert at_limit["method"] == "_sync.upLocalSceneRuningLog"
    assert len(json.dumps(at_limit["params"][0], separators=(",", ":"))) == 900
    assert run("k" * (2 + 900 - size))["method"] == "_sync.upload_data_frame"


def test_a_run_that_fails_inside_sends_the_rule_dump_and_waits_for_its_next_trigger(hub, cloud, rules):
    d = rules()
    engine_bound(hub)
    mark = d.do("throwing", id=6001, key="boom")
    line = d.wait_log(r"error Rule-6001: exception: (.*), trigger: boom", after=mark)
    got = next_method(cloud, "_async.stat")
    dump = got.obj["params"]["automation_rule_dump"]
    assert dump["us_id"] == 6001 and dump["trigger"] == "boom"
    assert dump["exception_info"] == line.group(1) and dump["rule_status"] == "EVAL_ACTION"
    assert isinstance(dump["now_ts"], int)
    d.wait_log(r"finsh handle exception, will invoke Rule::interrupt\(\)", after=mark)


def join_frames(frames):
    """The report rebuilt from its frames: joined in order, padding restored, URL-safe base64."""
    total = frames[0]["total"]
    assert sorted(f["current"] for f in frames) == list(range(total))
    text = "".join(f["data"] for f in sorted(frames, key=lambda f: f["current"]))
    text += "=" * (-len(text) % 4)
    envelope = json.loads(base64.urlsafe_b64decode(text))
    assert envelope["method"] == "_sync.upLocalSceneRuningLog"
    return envelope["params"][0]


def test_a_long_report_arrives_as_frames_and_a_failed_frame_is_sent_once_more(hub, cloud, rules):
    answers = {0: {"result": {"code": -1}}, 1: {"error": {"code": 0}}}

    def frame_reply(request):
        current = request["params"]["current"]
        return {"id": request["id"], **answers.get(current, {"result": {"code": 0}})}

    cloud.answer("_sync.upload_data_frame", frame_reply)
    d = rules()
    engine_bound(hub)
    d.do("rule", rule=signal_rule(18446744073709551614, 40))
    mark = d.do("user", id=18446744073709551614, key="go")
    frames, raws = [], []
    wanted = None
    deadline = Deadline(60, "every frame of the report and the one sent again")
    while wanted is None or len(frames) < wanted + 1:
        deadline.check()
        got = next_method(cloud, "_sync.upload_data_frame")
        raws.append(got.raw)
        frames.append(got.obj["params"])
        wanted = frames[0]["total"]
    first = [f for f in frames if f["current"] == 0]
    assert len(first) == 2 and first[0] == first[1]  # the failed frame was sent once more
    assert all(len(raw) <= HUB_PACKET_MAX for raw in raws)
    assert all(len(f["data"]) == 800 for f in frames if f["current"] < wanted - 1)
    unique = {f["current"]: f for f in frames}
    assert len({f["pkgid"] for f in frames}) == 1
    assert frames[0]["pkgid"].startswith("18446744073709551614_")
    report = join_frames(list(unique.values()))
    assert report["us_id"] == 18446744073709551614 and len(report["msg"]) == 40
    assert report["msg"][39] == {"n": 40, "e": 1, "t": -1, "f": "UnitTestSignal"}
    d.wait_log(r"accept: _sync.upload_data_frame failed ack: .*current: 0, sendtoOT again", after=mark)
    assert cloud.nothing(0.5)  # nothing resent for the delivered frames


def test_device_triggers_fire_on_entry_and_register_with_the_broker(hubs, rules, clients):
    hub = hubs.start(offline=True)
    d = rules()
    engine_bound(hub)
    hub.wait_log(r"register key: local.delete_all_bt_dev")
    gw = clients(4, hub)
    rule = {"us_id": 7001, "timestamp": 1,
            "trigger": [{"src": "device", "did": "p1", "key": "prop.vnd.plug.m2.2.1", "value": 1}],
            "action_list": [{"id": 1, "type": 65535, "payload": {"value": 0}}]}
    mark = d.do("rule", rule=rule)
    d.wait_log(r"driver: lan register p1 prop.2.1 vnd.plug.m2", after=mark)
    d.wait_log(r"driver: lan rule p1 prop.2.1 7001", after=mark)
    reg = gw.recv()
    assert reg["method"] == "local.reg_dev" and reg["params"] == {"did": ["p1"]}
    gw.send({"_to": 16, "id": reg["id"], "result": [{"did": "p1"}]})

    def report(value, id):
        mark = d.mark()
        gw.send({"_to": 16, "id": id, "method": "properties_changed",
                 "params": [{"did": "p1", "siid": 2, "piid": 1, "value": value}]})
        next_matching(gw.recv, lambda answer: answer.get("id") == id, timeout=5, what="answer to %d" % id)
        return mark

    runs = lambda after: d.count(r"debug Rule-7001: trigger", after=after)
    first = report(1, 60)
    d.wait_log(r"debug Rule-7001: trigger", after=first)
    again = report(1, 61)
    report(0, 62)
    back = report(1, 63)
    d.wait_log(r"debug Rule-7001: trigger", after=back)
    assert runs(first) == 2 and runs(again) == 1  # the repeat of 1 did not fire, the return to 1 did

    mark = d.do("remove", id=7001)
    d.wait_log(r"driver: lan unregister p1 prop.2.1", after=mark)
