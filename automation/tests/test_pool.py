"""The rule pool end to end, with the real hub, the cloud emulator and the engine itself: a rule
pushed in frames (out of order, one repeated) is answered frame by frame, stored in db.unqlite,
listed again after SIGTERM and a restart, fired by a Wi-Fi trigger device's report through the
publish/subscribe broker, and its device call reaches a second Wi-Fi device of the LAN device
emulator, whose address comes only from the cloud's neighbour answer and whose answer comes back
in the run report. Malformed pushes and commands get their error answers while the engine keeps
serving."""
import base64
import json
import os
import re
import subprocess
import time

import pytest

from awaiting import Deadline, answer_to, next_matching
from cli_client import CliClient, rule_entries, rule_list
from conftest import engine_bound, put_tokens
from lan_pair import DEVICE_IP, HOST_IP, LanPair
from program import wait_for

DID, TOKEN = 123456789, bytes(range(16))
TRIGGER, TRIGGER_TOKEN = 987654321, bytes(range(16, 32))
RULE, TS = 4242, 1700000000
PUBSUB = f"{HOST_IP}:54326"


# Stopped after the test that uses it: its devices answer every scan, so a later engine would list
# them where a test expects no device (a busy machine's slow answer found them first).
@pytest.fixture
def pair():
    p = LanPair((DID, TOKEN), (TRIGGER, TRIGGER_TOKEN))
    yield p
    p.stop()


def b64url(obj):
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).decode().rstrip("=")


def frames(field, rule, pieces, ts=100):
    text = b64url(rule)
    step = -(-len(text) // pieces)
    return [{"field": field, "ts": ts, "total": pieces, "current": i, "data": text[i * step:(i + 1) * step]}
            for i in range(pieces)]


class Cloud:
    """Requests the cloud emulator sends to the engine, and their replies."""

    def __init__(self, cloud):
        self.cloud = cloud
        self.next_id = 5000

    def request(self, method, params):
        self.next_id += 1
        ident = self.next_id
        self.cloud.send({"id": ident, "method": method, "params": params, "from": "cloud"})
        return answer_to(self.cloud, ident, timeout=20).obj.get("result")

    def wait_method(self, method):
        return next_matching(self.cloud.next, lambda r: r.obj.get("method") == method, timeout=30, what=method).obj


def started(engine, hub, *args):
    mark = hub.mark()
    run = engine(*args)
    engine_bound(hub, after=mark)
    hub.wait_log(r"register key: hoVO\.query_local_result", after=mark)
    return run


def stored_keys(workdir):
    out = subprocess.run(["sqlite3", os.path.join(workdir, "db.unqlite"), "SELECT key FROM kv ORDER BY key"],
                         capture_output=True, text=True, check=True)
    return out.stdout.split()


def the_rule():
    return {"us_id": RULE, "timestamp": TS, "src": "app",
            "trigger": [{"src": "device", "did": str(TRIGGER), "key": "prop.vnd.plug.m2.2.1", "value": 1}],
            "action_list": [{"id": 1, "type": 0, "payload": {
                "did": str(DID), "token": TOKEN.hex(), "command": "vnd.plug.m2.set_properties",
                "value": [{"did": str(DID), "siid": 2, "piid": 1, "value": True}]}}]}


def test_a_pushed_rule_is_stored_kept_over_a_restart_and_runs_its_device_call(
        pair, hub, cloud, engine, workdir):
    pair.do("mode", did=DID, mode="answer", result=[{"did": str(DID), "siid": 2, "piid": 1, "code": -4004}])
    # The called device is silent to broadcast scans: only the neighbour answer can lead to it.
    pair.do("probes", did=DID, answer="unicast")
    # The trigger device's token is known (the broker keeps channels of such devices only).
    put_tokens(workdir, {TRIGGER: TRIGGER_TOKEN})
    listed = {"mode": 0, "list": [{"us_id": str(RULE), "ts": TS}]}
    cloud.answer("_sync.local_pull_rule_list",
                 lambda r: {"id": r["id"], "result": {"rid": r["params"]["rid"], **listed}})
    neighbour_asks = []

    def neighbours(request):
        # The cloud knows where the called device is; the trigger device it does not place.
        asked = request["params"]["did"]
        neighbour_asks.extend(asked)
        return {"id": request["id"], "result": [{"did": d, "ip": DEVICE_IP} for d in asked if d == str(DID)]}
    cloud.answer("_sync.neighborDevInfo", neighbours)
    c = Cloud(cloud)
    run = started(engine, hub)
    assert c.request("local.status", "cloud_connected") == "cloud_connected"
    c.wait_method("_sync.local_pull_rule_list")

    pieces = frames(f"scene.{RULE}", the_rule(), 3)
    for f in (pieces[2], pieces[0], pieces[2], pieces[1]):
        assert c.request("hoVO.send_scene_data_frame", f) == ["OK"]
    run.wait_log(rf"info Pool: The rule {RULE} has been added/updated\.")
    assert f"rule-{RULE}" in stored_keys(workdir)
    assert TOKEN.hex() not in run.log()  # the rule's token is never logged

    run.stop()
    assert "capture a SIGTERM signal" in run.log()
    run = started(engine, hub)
    run.wait_log(rf"(?m)^rule id {RULE}$")
    assert rule_entries(CliClient().request(rule_list())) == [(RULE, 1)]

    def report(value, ident):
        emark = pair.mark()
        pair.do("seal", did=TRIGGER, to=PUBSUB, payload={"id": ident, "method": "properties_changed", "params": [
            {"did": str(TRIGGER), "siid": 2, "piid": 1, "value": value}]})
        pair.wait_log(rf'emu: reply did={TRIGGER} id={ident} result=\["OK"\]', after=emark)

    # The first run finds no address for the called device and asks the cloud, whose neighbour
    # answer is the only way to it (it ignores broadcast scans).
    report(1, 71)
    first = c.wait_method("_sync.upLocalSceneRuningLog")["params"][0]
    assert first["us_id"] == RULE and first["msg"][0]["e"] != -4004
    run.wait_log(rf"New device \(did: {DID}\) detected\.", timeout=5)
    assert str(DID) in neighbour_asks
    assert re.search(r"emu: probe from \S+ tag=0{32}\n", pair.log()), "a scan sent to the named address"

    # The next entry into the trigger's range calls the device at that address.
    emark = pair.mark()
    report(0, 72)
    report(1, 73)
    call = pair.wait_log(rf"emu: call did={DID} id=\d+ method=set_properties params=(.*) sid=None", after=emark)
    assert '"value": true' in call.group(1)
    report_ = c.wait_method("_sync.upLocalSceneRuningLog")["params"][0]
    assert report_["us_id"] == RULE and report_["src"] == "app"
    assert report_["msg"][0]["n"] == 1 and report_["msg"][0]["e"] == -4004


@pytest.mark.parametrize("method, params, answer", [
    ("hoVO.send_scene_data_frame", {"ts": 1}, "missing scene id"),
    ("hoVO.send_scene_data_frame", {"field": "scene.-1", "ts": 1, "total": 1, "current": 0, "data": "e30"},
     "invalid scene id"),
    ("hoVO.send_scene_data_frame", {"field": "9", "ts": 1, "total": 2, "current": 5, "data": "e30"}, ["OK"]),
    ("hoVO.xdel", ["x.scene.12", "x.timer.F7", "scene.3", 5, "x.scene."],
     ["OK", "OK", "Missing prefix 'x.scene.'", "Type error", "stoull"]),
    ("hoVO.local_scene_run", {"us_id": 1, "key": "user.click"}, ["No such rule"]),
    ("hoVO.local_scene_run", {"us_id": 1, "key": "user.double"}, ["Unsupport key: user.double"]),
    ("hoVO.local_scene_run", {"key": "user.click"}, ["Parameter invalid."]),
    ("hoVO.get_all_rules", {"current": "0"}, "json type error,"),
    ("hoVO.get_all_rules", 0, "invalid parameters."),
    ("hoVO.get_all_rules", {"current": 0}, [{"current": 0, "total": 0, "us_id": []}]),
    ("hoVO.get_all_lan_devices", {"current": 0}, [{"current": 0, "total": 0, "device_list": []}]),
    ("hoVO.query_local_result", {"field": "q", "ts": 1, "total": 0, "current": 0, "data": "x"},
     {"code": -1, "description": "okinvalid total length or current index,"}),
    ("hoVO.query_local_result", {"field": "q", "ts": 1, "total": 3, "current": 2, "data": "x"},
     {"code": -1, "description": "okinvalid total length or current index,"}),
    ("hoVO.query_local_result", {"field": "q", "ts": 1, "total": 1, "current": 0, "data": b64url([])},
     {"code": 0, "description": "support"}),
    ("hoVO.query_local_result", {"field": "q"}, "invalid parameters base info."),
    ("hoVO.get_nubra_local_auto_ver", None, {"client_status": "others", "local_auto_ver": "1.6.0_0040"}),
])
def test_answers_to_malformed_and_plain_requests(hub, cloud, engine, method, params, answer):
    run = started(engine, hub)
    c = Cloud(cloud)
    assert c.request(method, params) == answer
    # Still serving.
    assert c.request("hoVO.get_time_info", None)["timezone_name"]
    assert run.running()


def user_rule(us_id, ts=TS):
    return {"us_id": us_id, "timestamp": ts, "trigger": [{"src": "user", "key": "user.click"}],
            "action_list": [{"id": 1, "type": 65535, "payload": {"value": 0}}]}


@pytest.fixture
def pool_driver(workdir, monkeypatch):
    from conftest import Driver
    monkeypatch.chdir(workdir)
    runs = []

    def start(*args):
        d = Driver(*args, program="automation_pool_driver")
        runs.append(d)
        return d
    yield start
    for d in runs:
        d.stop()


def test_status_sequence_list_sync_pulls_and_withdrawals(hub, cloud, pool_driver):
    lists = []

    def list_reply(r):
        lists.append(r["params"]["rid"])
        return {"id": r["id"], "result": {"rid": r["params"]["rid"], "mode": 0, "list": [
            {"us_id": "11", "ts": TS}, {"us_id": "12", "ts": TS, "version": "v3"}, {"us_id": "timer.20", "ts": 1},
            {"us_id": "0x1e", "ts": TS + 1}]}}
    cloud.answer("_sync.local_pull_rule_list", list_reply)
    cloud.answer("_async.stat", {"result": "ok"})
    cloud.answer("_sync.set_extra_data", {"result": "ok"})
    mark = hub.mark()
    d = pool_driver("-p", "0.3", "-w", "0.3")
    engine_bound(hub, after=mark)
    hub.wait_log(r"register key: hoVO\.query_local_result", after=mark)
    c = Cloud(cloud)
    for rule in (user_rule(10), user_rule(11), user_rule(30)):
        for f in frames(str(rule["us_id"]), rule, 2):
            assert c.request("hoVO.send_scene_data_frame", f) == ["OK"]
    d.wait_log(r"The rule 30 has been added/updated\.")

    # Connected twice, down, connected: the first and the last connection ask for the list.
    for status in ("cloud_connected", "cloud_connected", "others", "cloud_connected"):
        assert c.request("local.status", status) == status
    d.wait_log(r"The rule 10 has been removed\.")  # not listed: deleted
    d.wait_log(r"SHOULD update scene 12")
    assert wait_for(lambda: lists == [1, 2]), lists
    assert "SHOULD update scene 11" not in d.log() and "SHOULD update scene 30" not in d.log()
    assert "The rule 30 has been removed" not in d.log()

    # Pulled one per tick, lowest id first, 3 requests each; a rule that arrives is asked no more.
    assert c.wait_method("_sync.rule_local_pull_detail")["params"] == {"us_id": 12, "version": "v3"}
    for f in frames("12", user_rule(12), 1):
        assert c.request("hoVO.send_scene_data_frame", f) == ["OK"]
    more = []
    quiet = Deadline(30, "a second without requests after the pulls")
    while True:
        quiet.check()
        try:
            got = cloud.next(timeout=1.0).obj
        except TimeoutError:
            break
        quiet.saw(got)
        if got.get("method") == "_sync.rule_local_pull_detail":
            more.append(got["params"]["us_id"])
    assert more.count(12) <= 1  # at most the tick that raced the push
    assert [i for i in more if i != 12] == [20, 20, 20, 21, 21, 21]

    # The withdraw list is drained by its timer: a held rule is removed, the other is noted.
    mark = d.do("withdraw", ids=[11, 99])
    d.wait_log(r"The rule 11 has been removed\.", after=mark)
    d.wait_log(r"avoid delete twice ruleid 99", after=mark)
    mark = d.do("count")
    d.wait_log(r"driver: count 2", after=mark)  # 12 and 30


def test_a_per_minute_timer_rule_fires_at_second_0(hub, cloud, pool_driver, etc):
    """The engine clock jumps to 3 s before a minute's end, so second 0 comes within the test's wait;
    the rule fires there, once, and its run reaches the cloud. The zone is the cloud's own (UTC+8),
    whose timer times are taken as they are."""
    etc("Asia/Shanghai")
    cloud.answer("_sync.local_pull_rule_list", lambda r: {"id": r["id"], "error": {"code": -1}})
    mark = hub.mark()
    d = pool_driver()
    engine_bound(hub, after=mark)
    hub.wait_log(r"register key: hoVO\.query_local_result", after=mark)
    rule = {"us_id": 77, "timestamp": TS, "trigger": [{"src": "timer", "key": "* * * * *", "location": "Asia/Shanghai"}],
            "action_list": [{"id": 1, "type": 65535, "payload": {"value": 0}}]}
    c = Cloud(cloud)
    for f in frames("77", rule, 1):
        assert c.request("hoVO.send_scene_data_frame", f) == ["OK"]
    d.wait_log(r"The rule 77 has been added/updated\.")
    # The clock moves to about hh:mm:57 as a jump; the timer searches again from there.
    now = time.time()
    mark = d.do("clock", ahead=round((now // 60) * 60 + 57 - now))
    d.wait_log(r"Time jump detected\.", after=mark)
    fired = d.wait_log(r"(?m)^\S+ (\d\d):(\d\d):(\d\d) debug Rule-77: trigger", timeout=6, after=mark)
    assert fired.group(3) == "00", fired.group(0)
    report = c.wait_method("_sync.upLocalSceneRuningLog")["params"][0]
    assert report["us_id"] == 77
    assert d.count(r"debug Rule-77: trigger", after=mark) == 1
