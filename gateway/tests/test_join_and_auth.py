"""Joining, authentication and leaving through every real part: the hub, the broker and tirrow,
with the cloud-client emulator answering the random-code and bind requests as each test scripts
them, a scripted Zigbee controller (join announcements, did reads, confirmations) and a hub client
bound as the indicator controller (address 1). Also the join window's words, Zigbee 1.2 joins with
amended models, removals clearing registry and store files, and coordinator queries. Runs inside its
own namespace; /var gets a tmpfs so the fixed pid file stays inside."""
import json
import os
import shutil
import time

import pytest

from awaiting import next_matching
from broker import Broker
from cloud_emulator import CloudEmulator
from conftest import start_tirrow
from hub_client import HubClient
from private_mounts import private_tmpfs
from program import TIME_SCALE, Program, plain_time, wait_for
from scripted_zigbee_controller import ScriptedController

HUB_SOCKET = "/tmp/hovo_agent.socket"
CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conf")
STORE = "/data/tirrow/"
Z30 = "velk.3c"
CLOUD_DID = "26"  # the device's cloud did 0x1a
MODEL = "velk.spec.v1"


@pytest.fixture(scope="module", autouse=True)
def private_var():
    private_tmpfs("/var")


class World:
    def __init__(self, cloud, ctl, indicator, state):
        self.cloud, self.ctl, self.indicator, self.state = cloud, ctl, indicator, state
        self.backlog = []

    def link_cloud(self):
        """Tells tirrow, as the cloud client does through the hub, that the cloud is connected."""
        self.state["status_id"] = self.state.get("status_id", 900) + 1
        self.cloud.send({"id": self.state["status_id"], "method": "local.status", "params": "cloud_connected"})
        assert self.request("local.query_time") is not None

    @property
    def tirrow(self):
        return self.state["tirrow"]

    def restart(self):
        assert self.tirrow.stop() == 0, self.tirrow.log()[-4000:]
        self.state["tirrow"] = start_tirrow(self.state["hub"], self.state["broker"])
        self.link_cloud()

    def first(self, predicate, timeout=4.0):
        """The first message from the hub that matches; the others are kept for later looks."""
        for n, msg in enumerate(self.backlog):
            if predicate(msg):
                return self.backlog.pop(n)
        end = time.monotonic() + timeout * TIME_SCALE
        while time.monotonic() < end:
            try:
                item = self.cloud.next(timeout=plain_time(max(0.05, end - time.monotonic())))
            except TimeoutError:
                break
            if not isinstance(item.obj, dict):
                continue
            if predicate(item.obj):
                return item.obj
            self.backlog.append(item.obj)
        return None

    def request(self, method, timeout=4.0):
        return self.first(lambda m: m.get("method") == method, timeout)

    def reply_to(self, req_id, timeout=4.0):
        return self.first(lambda m: m.get("id") == req_id and ("result" in m or "error" in m), timeout)

    def word(self, expected, timeout=4.0):
        """Waits for the indicator word `expected`; the words before it are returned."""
        seen = []
        end = time.monotonic() + timeout * TIME_SCALE
        while time.monotonic() < end:
            try:
                msg = self.indicator.recv(timeout=plain_time(max(0.05, end - time.monotonic())))
            except Exception:
                break
            if msg.get("method") == "local.status":
                seen.append(msg.get("params"))
                if msg.get("params") == expected:
                    return seen
        raise AssertionError(f"no {expected!r}; got {seen}")

    def announce(self, did, mac, model, zb_ver, version="3.0.0_0030"):
        self.ctl.report("velk.0", [{"res_name": "8.0.2084", "value": {
            "did": did, "mac": mac, "model": model, "version": version, "zb_ver": zb_ver}}])

    def stored(self, did):
        try:
            with open(STORE + did + ".json") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def dev_list(self):
        try:
            with open(STORE + "device_properties.json") as f:
                return json.loads(json.load(f).get("dev_list", "[]"))
        except (OSError, ValueError):
            return None


@pytest.fixture
def world():
    shutil.rmtree(STORE, ignore_errors=True)
    os.makedirs(STORE)
    shutil.rmtree("/tmp/conf", ignore_errors=True)
    shutil.copytree(CONF, "/tmp/conf")
    broker = Broker(port=1883).start()
    cloud = CloudEmulator().start()
    hub = ctl = indicator = None
    state = {"broker": broker}
    try:
        if os.path.exists(HUB_SOCKET):
            os.unlink(HUB_SOCKET)
        hub = state["hub"] = Program("hovo_agent", "-l", "7")
        assert wait_for(lambda: os.path.exists(HUB_SOCKET)), hub.log()
        cloud.wait_connected()
        indicator = HubClient()
        indicator.bind(1)
        ctl = ScriptedController()
        # The device's cloud did, read from it; everything else read stays unanswered.
        ctl.on_read = lambda cmd: ([{"res_name": "8.0.2086", "error_code": 0, "value": "1a"}]
                                   if cmd.get("params", [{}])[0].get("res_name") == "8.0.2086" else None)
        ctl.start()
        cloud.answer("_sync.zigbee3_get_auth_random", {"result": {"subdevice_did": CLOUD_DID, "random": "r4nd"}})
        cloud.answer("_async.subdev_keep_alive", {"result": "ok"})
        state["tirrow"] = start_tirrow(hub, broker)
        w = World(cloud, ctl, indicator, state)
        w.link_cloud()
        yield w
        prog = state["tirrow"]
        assert prog.stop() == 0, prog.log()[-4000:]
        assert "Sanitizer" not in prog.log()
    finally:
        if "tirrow" in state:
            state["tirrow"].stop()
        for part in (ctl, indicator):
            if part is not None:
                (part.stop if hasattr(part, "stop") else part.close)()
        if hub is not None:
            hub.stop()
        cloud.stop()
        broker.stop()


def confirm_when_code_written(w):
    cmd = next_matching(lambda left: w.ctl.wait_command("write", timeout=min(4, left), did=Z30),
                        lambda c: c["params"][0]["res_name"] == "8.0.2087", timeout=20, what="write of 8.0.2087")
    assert cmd is not None and cmd["params"][0]["value"] == "r4nd", w.ctl.seen
    w.ctl.report(Z30, [{"res_name": "8.0.2088", "value": "c0nf"}])


def test_a_zigbee30_join_ends_bound_and_answers_spec_commands(world):
    w = world
    w.cloud.answer("_sync.zigbee3_bind", lambda req: {"id": req["id"], "result": {"code": 0, "message": "ok"}})
    w.announce(Z30, "3c", MODEL, "3.0")
    random_req = w.request("_sync.zigbee3_get_auth_random")
    assert random_req["params"] == {"subdevice_did": CLOUD_DID}
    # A report while authenticating is held back.
    w.ctl.publish({"cmd": "report", "id": 2000000005, "did": Z30, "time": 1, "rssi": -55,
                   "zeb_spec": [{"siid": 2, "piid": 1, "value": True}]})
    confirm_when_code_written(w)
    bind = w.request("_sync.zigbee3_bind")
    assert bind["params"] == {"subdevice_did": CLOUD_DID, "confirm": "c0nf", "model": MODEL}
    keepalive = w.request("_async.subdev_keep_alive")
    assert keepalive["params"] == {"did": CLOUD_DID, "rssi": -55}
    w.word("dev_join_success")
    changed = w.request("properties_changed")
    assert changed["params"] == [{"did": CLOUD_DID, "siid": 2, "piid": 1, "value": True}], changed
    assert wait_for(lambda: w.stored(Z30).get(Z30 + ".korvex_did") == CLOUD_DID
                    and w.stored(Z30).get(Z30 + ".auth_status") == "AuthDone"), w.stored(Z30)
    log = w.tirrow.log()
    assert "r4nd" not in log and "c0nf" not in log

    # Spec get, set and action reach the device and its answers reach the cloud.
    w.ctl.on_read = lambda cmd: None
    w.ctl.on_write = lambda cmd: None
    cases = [
        ("get_properties", [{"did": CLOUD_DID, "siid": 2, "piid": 1, "direct": True}], "read",
         [{"siid": 2, "piid": 1, "code": 0, "value": False}]),
        ("set_properties", [{"did": CLOUD_DID, "siid": 2, "piid": 1, "value": True}], "write",
         [{"siid": 2, "piid": 1, "code": -4002}]),
        ("action", {"did": CLOUD_DID, "siid": 5, "aiid": 1, "in": [1]}, "write",
         [{"siid": 5, "aiid": 1, "code": 0, "out": [7]}]),
    ]
    for n, (method, params, kind, spec) in enumerate(cases):
        req_id = 600 + n
        w.cloud.send({"id": req_id, "method": method, "params": params})
        cmd = w.ctl.wait_command(kind, did=Z30)
        assert cmd is not None and "zeb_spec" in cmd, (method, w.ctl.seen[-3:])
        w.ctl.publish({"cmd": kind + "_rsp", "id": cmd["id"], "did": Z30, "time": 1, "zeb_spec": spec})
        answer = w.reply_to(req_id)
        assert answer is not None, method
        if method == "action":
            assert answer == {"id": req_id, "result": {"code": 0, "out": [7]}}, answer
        else:
            text = json.dumps(answer)
            assert str(spec[0]["code"]) in text and CLOUD_DID in text, (method, answer)
    # An unknown did in a list is answered for itself.
    w.cloud.send({"id": 650, "method": "get_properties", "params": [{"did": "999", "siid": 2, "piid": 1}]})
    assert "-4007" in json.dumps(w.reply_to(650))


@pytest.mark.parametrize("case", [
    {"name": "negative bind answer", "bind": {"result": {"code": 5, "message": "no"}}, "random": None},
    {"name": "bind error", "bind": {"error": {"code": -3, "message": "bad"}}, "random": None},
    {"name": "random code refused", "bind": None,
     "random": {"error": {"code": -1, "message": "unknown device"}}},
], ids=lambda c: c["name"])
def test_a_failed_authentication_removes_the_device_everywhere(world, case):
    w = world
    if case["random"] is not None:
        w.cloud.answer("_sync.zigbee3_get_auth_random", case["random"])
    if case["bind"] is not None:
        w.cloud.answer("_sync.zigbee3_bind", lambda req: {"id": req["id"], **case["bind"]})
    w.announce(Z30, "3c", MODEL, "3.0")
    if case["random"] is None:
        confirm_when_code_written(w)
    remove = next_matching(lambda left: w.ctl.wait_command("write", timeout=min(4, left), did="velk.0"),
                           lambda c: c["params"][0]["res_name"] == "8.0.2082", timeout=20, what="write of 8.0.2082")
    assert remove is not None and remove["params"][0]["value"] == Z30
    w.word("scan_dev_remove")
    assert wait_for(lambda: not os.path.exists(STORE + Z30 + ".json") and w.dev_list() == []), w.stored(Z30)
    assert w.first(lambda m: m.get("method") == "_async.subdev_keep_alive", timeout=plain_time(0.5)) is None


def test_a_restart_resumes_the_bind_from_the_stored_state(world):
    w = world
    w.announce(Z30, "3c", MODEL, "3.0")
    confirm_when_code_written(w)
    assert w.request("_sync.zigbee3_bind") is not None  # never answered
    assert wait_for(lambda: w.stored(Z30).get(Z30 + ".auth_status") == "Binding")
    w.cloud.answer("_sync.zigbee3_bind", lambda req: {"id": req["id"], "result": {"code": 0, "message": "ok"}})
    w.restart()
    bind = w.request("_sync.zigbee3_bind", timeout=6)
    assert bind is not None and bind["params"]["subdevice_did"] == CLOUD_DID
    assert wait_for(lambda: w.stored(Z30).get(Z30 + ".auth_status") == "AuthDone", timeout=5)


def test_join_window_words_zigbee12_join_and_removal(world):
    w = world
    w.cloud.send({"id": 701, "method": "hoVO.zb_start_provision", "params": {"duration": 1, "dev_type": 0, "method": 0}})
    assert w.word("dev_join_fail") == ["scan_dev_join", "dev_join_fail"]
    permits = [c["params"][0]["value"] for c in w.ctl.seen if c.get("params", [{}])[0].get("res_name") == "8.0.2109"]
    assert wait_for(lambda: [c["params"][0]["value"] for c in w.ctl.seen
                             if c.get("params", [{}])[0].get("res_name") == "8.0.2109"][-1:] == [0]), permits

    # A two-part model takes its generation from the join version.
    w.cloud.send({"id": 702, "method": "hoVO.zb_start_provision", "params": {"duration": 30, "dev_type": 0, "method": 0}})
    w.word("scan_dev_join")
    w.announce("velk.2b", "2b", "velk.plug", "1.2", version="1.0.0_0012")
    w.word("dev_join_success")
    assert wait_for(lambda: w.stored("velk.2b").get("velk.2b.model") == "velk.plug.v2"), w.stored("velk.2b")
    assert wait_for(lambda: w.dev_list() == ["velk.2b"])

    w.cloud.send({"id": 703, "method": "remove_device", "params": ["velk.2b"]})
    assert w.request("event.remove")["params"] == ["1"]
    assert w.reply_to(703) is not None
    w.word("scan_dev_remove")
    assert wait_for(lambda: not os.path.exists(STORE + "velk.2b.json") and w.dev_list() == [])


def test_coordinator_queries_answer_values_codes_and_time_outs(world):
    w = world
    w.ctl.on_read = lambda cmd: ([{"res_name": "8.0.2024", "error_code": 0, "value": 15}]
                                 if cmd["params"][0]["res_name"] == "8.0.2024" else None)
    w.ctl.on_write = lambda cmd: [{"res_name": cmd["params"][0]["res_name"], "error_code": -5005}]
    w.cloud.send({"id": 801, "method": "get_zigbee_channel"})
    assert w.reply_to(801) == {"id": 801, "result": [15]}
    w.cloud.send({"id": 802, "method": "set_transmit_power", "params": {"power": 30}})
    assert w.reply_to(802)["error"]["code"] == -5005
    w.cloud.send({"id": 803, "method": "get_zigbee_version"})
    assert w.reply_to(803, timeout=6) == {"id": 803, "error": {"code": -5033, "message": "timeout"}}


def test_a_stop_right_after_a_join_leaves_its_stored_values_complete(world):
    # The join's values wait in the store's one-second cache; SIGTERM flushes them and waits for
    # the store's writer, so they are all on disk when tirrow has exited.
    w = world
    w.cloud.send({"id": 711, "method": "hoVO.zb_start_provision", "params": {"duration": 30, "dev_type": 0, "method": 0}})
    w.word("scan_dev_join")
    w.announce("velk.2b", "2b", "velk.plug", "1.2", version="1.0.0_0012")
    w.word("dev_join_success")
    assert w.tirrow.stop() == 0, w.tirrow.log()[-4000:]
    stored = w.stored("velk.2b")
    assert {k: stored.get(k) for k in ("velk.2b.mac", "velk.2b.model")} == {
        "velk.2b.mac": "2b", "velk.2b.model": "velk.plug.v2"}, stored
    assert "velk.2b.version" in stored, stored
    assert w.dev_list() == ["velk.2b"]
    assert [n for n in os.listdir(STORE) if n.endswith(".tmp")] == []
