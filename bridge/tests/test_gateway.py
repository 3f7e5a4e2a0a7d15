"""The gateway device end to end through the real hub: property reads and writes from the cloud
side and from local programs, arming with its beep words and reports, the run-data file, the
security-mode round trip through the gateway application, and the registries' traffic. Hub
clients stand in for the indicator controller (1), the gateway application (4), the HomeKit
server (8) and the automation engine (16)."""
import json
import os
import time

import pytest

from awaiting import next_matching
from conftest import REGISTERED, bound
from program import wait_for

DID = "123456"
RUN_DATA = "/data/pemmis/gw_devices.data"


class Peers:
    def __init__(self, hub, connect):
        self.indicator = bound(hub, connect, 1)
        self.gateway_app = bound(hub, connect, 4)
        self.homekit = bound(hub, connect, 8)
        self.automation = bound(hub, connect, 16)

    def all(self):
        return [self.indicator, self.gateway_app, self.homekit, self.automation]

    def quiet(self):
        return all(c.nothing(0.2) for c in self.all())


def words(client, count):
    got = []
    for _ in range(count):
        m = client.recv()
        assert m["method"] == "local.status" and m["_from"] == 32, m
        got.append(m["params"])
    return got


def report(msg):
    p = msg["params"][0]
    return (msg["method"], p["did"], p["siid"], p["piid"], p["value"])


def expect_report(cloud, peers, siid, piid, value, homekit=True):
    """One properties_changed report reaching the cloud, the engine and (mask 255) HomeKit."""
    want = ("properties_changed", DID, siid, piid, value)
    assert report(cloud.next().obj) == want
    assert report(peers.automation.recv()) == want
    if homekit:
        assert report(peers.homekit.recv()) == want


@pytest.fixture
def started(online, clients, start_pemmis, cloud):
    """Peers bound first, then pemmis; its connection traffic is taken off the peers."""
    peers = Peers(online, clients)
    p = start_pemmis(DID)
    online.wait_log(REGISTERED)
    query_dev = peers.automation.recv()
    assert query_dev["method"] == "local.query_dev" and query_dev["params"] == {} and query_dev["_from"] == 32
    query_pid = peers.homekit.recv()
    assert query_pid["method"] == "local.query_pid" and query_pid["id"] == query_dev["id"] + 1
    assert [report(peers.homekit.recv())[2:] for _ in range(2)] == [(3, 1, 0), (3, 21, 0)]
    assert peers.quiet() and cloud.nothing()
    return p, peers


# Cloud ids stay far above the hub's own: the hub takes a cloud message with the id of one of its
# pending requests (pemmis's reports go up as requests) as the answer to it.
CLOUD_ID = 9000


def get(cloud, id, *keys, did=DID):
    cloud.send({"id": CLOUD_ID + id, "method": "get_properties",
                "params": [{"did": did, "siid": s, "piid": p} for s, p in keys]})


def set_(cloud, id, siid, piid, value, did=DID):
    cloud.send({"id": CLOUD_ID + id, "method": "set_properties",
                "params": [{"did": did, "siid": siid, "piid": piid, "value": value}]})


def test_reads_and_writes_from_the_cloud_and_local_programs(started, cloud):
    p, peers = started
    get(cloud, 1, (3, 10), (3, 11), (6, 6), (3, 23))  # defaults; 3.23 does not exist
    assert cloud.next().obj == {"id": CLOUD_ID + 1, "result": [
        {"code": 0, "did": DID, "piid": 10, "siid": 3, "value": 2147483647},
        {"code": 0, "did": DID, "piid": 11, "siid": 3, "value": 3},
        {"code": 0, "did": DID, "piid": 6, "siid": 6, "value": 1},
        {"code": 0, "did": DID, "piid": 23, "siid": 3, "value": 0}]}
    peers.automation.send({"_to": 32, "id": 2, "method": "get_properties",
                           "params": [{"did": DID, "siid": 7, "piid": 1}]})
    assert peers.automation.recv() == {"_from": 32, "id": 2, "result": [
        {"code": 0, "did": DID, "piid": 1, "siid": 7, "value": 0}]}
    get(cloud, 3, (3, 10), did="another")  # the gateway application answers those
    cloud.send({"id": CLOUD_ID + 4, "method": "get_properties", "params": [{"did": DID, "siid": "3", "piid": 1}]})
    set_(cloud, 5, 6, 6, 0)
    assert words(peers.indicator, 1) == ["shutdown_led"]
    expect_report(cloud, peers, 6, 6, 0)  # the two requests before it got no answer
    assert cloud.next().obj == {"id": CLOUD_ID + 5, "result": [{"code": 0, "did": DID, "piid": 6, "siid": 6}]}
    assert p.count(r"WARN  pemmis getProperties\(\) exception: ") == 1
    set_(cloud, 6, 6, 6, True)  # a boolean value: not answered, nothing written
    peers.automation.send({"_to": 32, "id": 7, "method": "set_properties",
                           "params": [{"did": DID, "siid": 6, "piid": 6, "value": 0}]})
    assert words(peers.indicator, 1) == ["shutdown_led"]  # the same value: the word, no report
    assert peers.automation.recv() == {"_from": 32, "id": 7, "result": [
        {"code": 0, "did": DID, "piid": 6, "siid": 6}]}
    assert peers.quiet() and cloud.nothing()


def test_immediate_and_delayed_arming_words_and_receivers(started, cloud):
    p, peers = started
    set_(cloud, 11, 3, 1, 1)  # 3.12 is 0: no delay into state 1
    expect_report(cloud, peers, 3, 21, 1)
    expect_report(cloud, peers, 3, 1, 1)
    assert cloud.next().obj == {"id": CLOUD_ID + 11, "result": [{"code": 0, "did": DID, "piid": 1, "siid": 3}]}
    assert words(peers.indicator, 2) == ["temp_state", "alarm_long_one"]

    set_(cloud, 12, 3, 15, 2)  # two seconds into state 2
    expect_report(cloud, peers, 3, 15, 2)
    assert cloud.next().obj["id"] == CLOUD_ID + 12
    set_(cloud, 13, 3, 1, 2)
    expect_report(cloud, peers, 3, 21, 2)
    assert words(peers.indicator, 2) == ["temp_state", "alarm_short_one"]
    assert cloud.next().obj["id"] == CLOUD_ID + 13
    started_at = time.monotonic()
    expect_report(cloud, peers, 3, 1, 2)
    assert 0.9 <= time.monotonic() - started_at <= 3.5
    assert words(peers.indicator, 2) == ["temp_state", "alarm_long_one"]

    # The alarm: state 2's parameters, reported to all; the disarm stops it (no delay for 0).
    set_(cloud, 14, 3, 22, 1)
    assert words(peers.indicator, 2) == ["stop_alarm", "start_alarm,2147483647,3"]
    expect_report(cloud, peers, 3, 22, 1)
    assert cloud.next().obj["id"] == CLOUD_ID + 14
    peers.indicator.send({"_to": 32, "method": "local.report", "params": {"button": "double_click"}})
    assert words(peers.indicator, 1) == ["stop_alarm"]
    assert words(peers.indicator, 4) == ["temp_state", "alarm_long_one", "temp_state", "alarm_long_one"]
    expect_report(cloud, peers, 3, 22, 0)
    expect_report(cloud, peers, 3, 21, 0)
    expect_report(cloud, peers, 3, 2, 2)
    expect_report(cloud, peers, 3, 1, 0)
    assert peers.quiet()


def test_run_data_file_is_written_after_changes_and_read_back(online, start_pemmis, cloud):
    p = start_pemmis(DID)
    online.wait_log(REGISTERED)
    set_(cloud, 20, 3, 9, 5)
    assert cloud.next().obj["method"] == "properties_changed"
    changed = time.monotonic()
    assert wait_for(lambda: os.path.exists(RUN_DATA), timeout=5)
    assert 1.5 <= time.monotonic() - changed <= 4
    text = open(RUN_DATA).read()
    data = json.loads(text)
    assert text == json.dumps(data, separators=(",", ":"), sort_keys=True)
    assert data["props"]["3.9"] == "5" and len(data["props"]) == 24
    assert all(isinstance(v, str) for v in data["props"].values())
    assert oct(os.stat("/data/pemmis").st_mode & 0o777) == "0o755"
    p.stop(9)
    again = start_pemmis(DID)
    online.wait_log(REGISTERED, count=2)
    get(cloud, 21, (3, 9))
    m = next_matching(cloud.next, lambda r: r.obj.get("id") == CLOUD_ID + 21 and "result" in r.obj,
                      what="answer to the get").obj
    assert m["result"][0]["value"] == 5
    again.stop(9)
    for content, logged in [("not json", r"ERROR pemmis loadData\(\) Exception: "),
                            ("42", r"WARN  pemmis parseRunDataFromJson\(\) exception: ")]:
        with open(RUN_DATA, "w") as f:
            f.write(content)
        bad = start_pemmis(DID)
        bad.wait_log(logged)
        bad.wait_log(r"=============did=123456=============")
        bad.stop(9)


def test_security_mode_round_trip_ready_and_refused(started, cloud):
    p, peers = started
    set_(cloud, 30, 3, 21, 2)
    ask = peers.gateway_app.recv()
    assert ask["method"] == "get_homekit_set_alarm" and ask["params"] == {"mode": 2} and ask["_from"] == 32
    assert cloud.next().obj == {"id": CLOUD_ID + 30, "result": [{"code": 0, "did": DID, "piid": 21, "siid": 3}]}
    peers.gateway_app.send({"_to": 32, "id": ask["id"], "result": {"state": True, "target_mode": 2}})
    expect_report(cloud, peers, 3, 21, 2)
    expect_report(cloud, peers, 3, 1, 2)
    assert words(peers.indicator, 2) == ["temp_state", "alarm_long_one"]

    set_(cloud, 31, 3, 21, 3)
    ask = peers.gateway_app.recv()
    assert cloud.next().obj["id"] == CLOUD_ID + 31
    peers.gateway_app.send({"_to": 32, "id": ask["id"], "result": {"state": False, "target_mode": 3}})
    expect_report(cloud, peers, 3, 21, 0)  # the HomeKit disarm: no delay, no beeps
    expect_report(cloud, peers, 3, 1, 0)
    assert peers.indicator.nothing()


def test_registries_and_local_methods(started, cloud, online):
    p, peers = started
    entry = {"did": DID, "mac": "FF:FF:FF:FF:FF:FF:FF:FF", "pid": DID}
    peers.automation.send({"_to": 32, "id": 40, "method": "local.reg_dev", "params": {"did": [DID, "x"]}})
    assert words(peers.indicator, 1) == ["reopen_led"]
    assert peers.automation.recv() == {"_from": 32, "id": 40, "result": [{"did": DID, "ttl": 0}]}
    assert report(peers.automation.recv()) == ("properties_changed", DID, 3, 1, 0)
    peers.automation.send({"_to": 32, "id": 41, "method": "local.unreg_dev", "params": {}})
    assert peers.automation.recv() == {"_from": 32, "id": 41, "result": ["OK"]}
    peers.automation.send({"_to": 32, "id": 42, "method": "local.get_dev_list"})
    assert peers.automation.recv() == {"_from": 32, "id": 42, "result": [entry]}
    peers.homekit.send({"_to": 32, "id": 43, "method": "local.get_dev_list"})
    assert peers.homekit.recv() == {"_from": 32, "id": 43, "result": [entry]}
    peers.homekit.send({"_to": 32, "id": 44, "method": "local.reg_pid", "params": {"pid": [1]}})
    assert cloud.next().obj == {"id": 44, "result": ["OK"]}  # no _to: the hub passes it up
    peers.automation.send({"_to": 32, "id": 45, "method": "local.hk_paired", "params": {}})
    peers.homekit.send({"_to": 32, "id": 46, "method": "local.hk_paired", "params": {}})
    assert peers.homekit.recv() == {"_from": 32, "code": 0, "id": 46, "result": ["OK"]}
    event = cloud.next().obj
    assert event["method"] == "event_occured" and event["params"]["eiid"] == 2
    peers.indicator.send({"_to": 32, "id": 47, "method": "gateway.try_unbind"})
    assert peers.indicator.recv()["params"] == "disable"
    set_(cloud, 48, 7, 1, 1)
    expect_report(cloud, peers, 7, 1, 1)
    assert cloud.next().obj["id"] == CLOUD_ID + 48
    peers.indicator.send({"_to": 32, "id": 49, "method": "gateway.try_unbind"})
    event = cloud.next().obj
    assert event["method"] == "event_occured" and event["params"]["siid"] == 7 and event["params"]["eiid"] == 1
    assert peers.indicator.recv() == {"_from": 32, "id": 49, "method": "gateway.try_unbind", "params": "enable"}
    assert peers.quiet() and cloud.nothing()
