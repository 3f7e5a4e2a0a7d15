"""plovix on the real hub: registration and status polling, status words to LED and buzzer
requests (ioctl recorder over the board stand-in), replies to local senders, the light request,
scripts, and key records from the FIFO turned into gestures at the right addresses."""
import os
import time

import pytest

from awaiting import Deadline, answer_to, next_matching
from board_standin import BoardStandIn, read_records
from cloud_emulator import CloudEmulator
from conftest import (Key, install_stubs, load_patterns, row_text, stub_calls, stub_env)
from fake_gpio import FakeGpio
from hub_client import HUB_SOCKET, HubClient
from program import Program, bin_path, wait_for, wait_for_unix_socket


@pytest.fixture(scope="module", autouse=True)
def board():
    BoardStandIn().start()
    install_stubs()
    yield


class Rig:
    def __init__(self, tmp_path, *plovix_args):
        self.gpio = FakeGpio(unexport_first=False).start()
        self.cloud = CloudEmulator().start()
        self.hub = Program("hovo_agent", "-l", "4")
        wait_for_unix_socket(HUB_SOCKET)
        self.cloud.wait_connected()
        self.records_path = str(tmp_path / "requests.txt")
        self.plovix = Program("ioctl_recorder", self.records_path, bin_path("plovix"), "-d", *plovix_args,
                              env=stub_env())
        self.hub.wait_log(r"bind addr: 00000001, fd: \d+")
        self.gw = self.client(4)
        self.bridge = self.client(32)
        self.key = None

    def client(self, address):
        c = HubClient()
        mark = self.hub.mark()
        c.bind(address)
        self.hub.wait_log(rf"bind addr: {address:08X}, fd: \d+", after=mark)
        return c

    def cloud_next(self, method=None, timeout=10.0):
        """The next object the hub passed up, skipping status queries unless asked for."""
        if method is None:
            match, what = lambda r: r.obj.get("method") != "local.query_status", "message but a status query"
        else:
            match, what = lambda r: r.obj.get("method") == method, method
        return next_matching(self.cloud.next, match, timeout, what).obj

    def status(self, word, **extra):
        """A status word from the cloud side, answered before this returns."""
        # cloud ids far above the hub's own, which the hub would take as answers to its requests
        msg_id = extra.pop("id", 9000)
        self.cloud.send({"method": "local.status", "params": word, "id": msg_id, **extra})
        return answer_to(self.cloud, msg_id).obj

    def records(self):
        return read_records(self.records_path)

    def close(self):
        if self.key:
            self.key.close()
        for c in (self.gw, self.bridge):
            c.close()
        self.plovix.stop()
        self.hub.stop()
        self.cloud.stop()
        self.gpio.stop()


@pytest.fixture
def rig(tmp_path):
    if os.path.exists("/tmp/stub_calls.log"):
        os.unlink("/tmp/stub_calls.log")
    r = Rig(tmp_path)
    yield r
    r.close()


def bridge_recv(rig, method=None, timeout=10.0):
    return next_matching(rig.bridge.recv, lambda obj: method is None or obj.get("method") == method, timeout,
                         method or "packet")


def test_registers_binds_and_polls_until_a_status_arrives(rig):
    for key in ("local.status", "hoVO.restore", "gateway.try_unbind"):
        rig.hub.wait_log(rf"register key: {key}, fd: \d+")
    first = rig.cloud_next("local.query_status")
    second = rig.cloud_next("local.query_status")
    assert second["id"] != first["id"]  # the hub's own ids
    assert rig.status("wifi_connected") == {"id": 9000, "result": ["ok"]}
    rig.plovix.wait_log(r"state was switched to 0/3")
    # no more queries once a status came
    quiet = Deadline(30, "2.5 s without a message")
    while not rig.cloud.nothing(2.5):
        quiet.check()
        assert quiet.next(rig.cloud.next).obj.get("method") != "local.query_status"


def test_restarted_hub_gets_registration_again(rig):
    rig.cloud_next("local.query_status")
    rig.hub.stop()
    if os.path.exists(HUB_SOCKET):  # a hub ended by SIGTERM removes its socket itself
        os.unlink(HUB_SOCKET)
    mark = rig.plovix.mark()
    rig.hub = Program("hovo_agent", "-l", "4")
    rig.hub.wait_log(r"bind addr: 00000001, fd: \d+", timeout=8)
    rig.hub.wait_log(r"register key: gateway.try_unbind, fd: \d+")
    rig.plovix.wait_log(r"connected with /tmp/hovo_agent.socket", after=mark)
    rig.gw = rig.client(4)
    rig.bridge = rig.client(32)


def test_status_words_drive_the_recorded_requests(rig):
    rows = {" ".join(steps): rows for steps, rows in load_patterns()}
    for word in ("alarm_short_two", "dev_join_fail"):
        before = len(rig.records())
        assert rig.status(word) == {"id": 9000, "result": ["ok"]}
        want = rows[word]
        assert wait_for(lambda: len(rig.records()) >= before + len(want), 5)
        assert [row_text(r) for r in rig.records()[before:before + len(want)]] == want
    # start_alarm is no table word: error reply, and the alarm sounds
    before = len(rig.records())
    reply = rig.status("start_alarm,0,1")  # without end
    assert reply["error"] == {"code": -4004, "message": "Unknown error"}
    assert wait_for(lambda: [row_text(r) for r in rig.records()[before:]][:3] ==
                    ["buzzer 0x1600 0x1003,0x0,0x0", "buzzer 0x1600 0x0,0x0,0x0", "buzzer 0x1600 0x1003,0x0,0x0"], 3)
    rig.status("stop_alarm")
    stopped = len(rig.records())
    assert row_text(rig.records()[-1]) == "buzzer 0x1600 0x0,0x0,0x0"
    rig.status("wifi_connected")  # a later scene: LED requests only, the buzzer stays quiet
    assert all(r[1] == "led" for r in rig.records()[stopped:])


def test_silent_mode_until_a_link_word(tmp_path):
    rig = Rig(tmp_path, "-s")
    try:
        rig.status("wifi_ap_mode")
        rig.status("dev_join_fail")
        switches = [r for r in rig.records() if r[2] == "0x1510"]
        assert switches == []
        assert any(r[2] == "0x1511" for r in rig.records())  # channels are still written
        rig.status("cloud_retry")
        assert wait_for(lambda: any(r[2] == "0x1510" for r in rig.records()), 3)
    finally:
        rig.close()


def test_cloud_connected_writes_the_bind_flag_and_asks_the_bridge_for_the_light(rig):
    assert rig.status("cloud_connected")["result"] == ["ok"]
    assert open("/data/plovix/bind_succeed.flag").read() == "bind_succeed"
    light = bridge_recv(rig, "local.request")
    assert light == {"_from": 1, "id": 0, "method": "local.request", "params": {"request": "light_enable"}}


def test_local_senders_get_replies_with_to(rig):
    rig.bridge.send({"_to": 1, "method": "local.status", "params": "wifi_ready", "id": 9})
    assert bridge_recv(rig) == {"_from": 1, "id": 9, "result": ["ok"]}
    rig.bridge.send({"_to": 1, "method": "local.status", "params": "no_such_word", "id": 12})
    assert bridge_recv(rig)["error"]["code"] == -4004
    rig.bridge.send({"_to": 1, "method": "no.such.method", "params": "x", "id": 10})
    assert bridge_recv(rig) == {"_from": 1, "id": 10, "error": {"code": -4004, "message": "Unknown error"}}
    rig.bridge.send({"_to": 1, "method": "local.status", "params": {"not": "text"}, "id": 11})
    assert bridge_recv(rig)["error"]["code"] == -4004
    rig.bridge.send({"_to": 1, "method": "local.status", "params": "shutdown_led"})  # no id: no reply
    rig.plovix.wait_log(r"state was switched to 3/3")
    assert rig.bridge.nothing(0.5)


def test_large_and_odd_input_is_answered_and_later_messages_served(rig):
    # the hub passes cloud objects of up to 64 KiB: one packet, read whole
    rig.cloud.send({"method": "local.status", "params": "x" * 60000, "id": 5001})
    assert rig.cloud_next() == {"id": 5001, "error": {"code": -4004, "message": "Unknown error"}}
    rig.cloud.send({"method": "local.status", "params": "a}b{", "id": 5002})  # braces inside a string
    reply = rig.cloud_next()
    assert reply == {"id": 5002, "error": {"code": -4004, "message": "Unknown error"}}
    assert rig.status("wifi_failed", id=5003) == {"id": 5003, "result": ["ok"]}


def test_restore_and_unbind_answers_reach_their_scripts(rig):
    rig.cloud.send({"method": "hoVO.restore", "params": "", "id": 5004})
    assert rig.cloud_next() == {"id": 5004, "result": ["ok"]}
    assert wait_for(lambda: "hovo_restore.sh " in stub_calls())
    rig.bridge.send({"_to": 1, "method": "gateway.try_unbind", "params": "enable", "id": 5})
    assert bridge_recv(rig)["result"] == ["ok"]
    rig.plovix.wait_log(r"state was switched to 2/3")
    rig.bridge.send({"_to": 1, "method": "gateway.try_unbind", "params": "disable", "id": 6})
    assert bridge_recv(rig)["result"] == ["ok"]
    assert wait_for(lambda: "netcfg_clear.sh " in stub_calls())
    rig.plovix.wait_log(r"state was switched to 0/0")


def test_clicks_reach_the_bridge_and_three_clicks_open_joining(rig):
    rig.status("wifi_connected")
    rig.key = Key()
    rig.key.click()
    report = bridge_recv(rig, "local.report")
    assert report["params"] == {"button": "click"} and report["_from"] == 1
    time.sleep(0.7)  # a new series: the key rests longer than the series gap
    rig.key.clicks(2)
    assert bridge_recv(rig, "local.report")["params"] == {"button": "click"}
    assert bridge_recv(rig, "local.report")["params"] == {"button": "double_click"}
    time.sleep(0.7)
    rig.key.clicks(3)
    join = rig.gw.recv(5)
    assert join["method"] == "local.status" and join["params"] == "start_dev_join" and join["_from"] == 1
    event = rig.cloud_next("event_occured", timeout=5)
    assert event["params"] == {"did": "velk.01", "siid": 4, "eiid": 0, "arguments": [{"piid": 1, "value": 2}]}


def test_series_clicks_run_their_commands(rig):
    rig.status("wifi_connected")
    rig.key = Key()
    rig.key.clicks(6)
    assert wait_for(lambda: "killall -SIGINT kesterd" in stub_calls(), 5)
    time.sleep(0.7)
    rig.key.clicks(10)  # 8, 9 and 10 each start the factory reset
    for _ in range(3):
        clean = rig.gw.recv(5)
        assert clean["params"] == "clean_dev" and clean["_from"] == 1
    assert wait_for(lambda: stub_calls().count("unit_wipe.sh ") == 3, 5)


def test_a_short_hold_ticks_and_is_no_click(rig):
    rig.status("wifi_connected")
    rig.key = Key()
    mark = rig.plovix.mark()
    rig.key.level(0)
    rig.plovix.wait_log(r"on_hold: 1\(secs\)", after=mark)
    rig.key.level(1)
    rig.plovix.wait_log(r"on_hold: 1\(secs\)", after=mark)
    assert rig.bridge.nothing(0.8)
    assert "on_click" not in rig.plovix.log()[mark:]
