"""The hub link through the test driver (the engine's library) with the real hub and the cloud
emulator: the hello, which requests are answered, calls with their ids, sends, resends, time-outs
and replies, sub-device messages, masking of secrets and the hub's packet limit."""
import json
import re

from conftest import engine_bound


def sending_lines(log, after=0):
    return re.findall(r"debug hovo::Agent: Sending (.*)\n", log[after:])


def test_hello_binds_then_registers_in_name_order_and_tracks_later_methods(hub, driver):
    d = driver("-m", "zeta", "-m", "alpha", "-m", "mid")
    d.wait_log(r"Established connection with hovo_agent")
    engine_bound(hub)
    assert sending_lines(d.log())[:4] == [
        '{"method":"bind","address":16}',
        '{"method":"register","key":"alpha"}',
        '{"method":"register","key":"mid"}',
        '{"method":"register","key":"zeta"}',
    ]
    hub.wait_log(r"register key: alpha.*\n(.|\n)*register key: mid.*\n(.|\n)*register key: zeta")

    mark = d.do("method", name="late", result=1)
    assert sending_lines(d.log(), mark) == ['{"method":"register","key":"late"}']
    mark = d.do("method", name="alpha", result=1)
    d.wait_log(r"driver: error alpha method bind conflict", after=mark)
    mark = d.do("drop_method", name="late")
    assert sending_lines(d.log(), mark) == ['{"method":"unregister","key":"late"}']
    hub.wait_log(r"unregister key: late")
    mark = d.do("connect")
    d.wait_log(r"driver: connect refused: Agent::connect can only be called once", after=mark)


def test_only_marked_requests_are_answered(hub, driver, cloud, clients):
    d = driver("-m", "alpha")
    engine_bound(hub)
    hub.wait_log(r"register key: alpha")

    cloud.send({"id": 100, "method": "alpha", "params": {"a": 1}})  # unmarked: served, not answered
    d.wait_log(r'driver: handler alpha from=0 params=\{"a":1\}')
    cloud.send({"id": 101, "method": "alpha", "from": "cloud"})
    d.wait_log(r"driver: handler alpha from=0 params=null")
    assert cloud.next().raw == b'{"id":101,"result":{"ok":"alpha"}}'

    peer = clients(32, hub)
    peer.send({"_to": 16, "id": 4, "method": "alpha", "params": {}})  # the hub adds "_from"
    d.wait_log(r"driver: handler alpha from=32 params=\{\}")
    assert peer.recv() == {"id": 4, "result": {"ok": "alpha"}, "_from": 16}

    mark = d.do("method", name="boom", result=None, **{"throw": True})
    cloud.send({"id": 102, "method": "boom", "from": "cloud"})
    d.wait_log(r"Agent::feed\(\) exception: handler boom failed", after=mark)
    assert cloud.nothing() and peer.nothing()


def test_local_bind_runs_twice_when_it_carries_a_result(hub, driver, cloud):
    d = driver("-m", "local.bind")
    hub.wait_log(r"register key: local.bind")
    cloud.send({"method": "local.bind", "params": {"p": 1}, "result": {"r": 2}})
    d.wait_log(r'driver: handler local.bind from=0 params=\{"p":1\}\n(.|\n)*'
               r'driver: handler local.bind from=0 params=\{"r":2\}')
    assert cloud.nothing()


def test_call_ids_start_at_2_wrap_to_2_and_go_out_on_the_next_pass(hub, driver, clients):
    d = driver()
    engine_bound(hub)
    peer = clients(32, hub)
    first, mark = d.call("a", "m.one", {"x": 1}, to=32)
    assert first == 2
    # The call goes out on the loop's next pass, after the call returned and its callbacks were added.
    d.wait_log(r'Sending \{"_to":32,"id":2,"method":"m.one"', after=mark)
    log = d.log()[mark:]
    assert log.index("driver: called a id=2") < log.index('Sending {"_to":32,"id":2,"method":"m.one"')
    assert peer.recv() == {"id": 2, "method": "m.one", "params": {"x": 1}, "_from": 16}

    d.do("next_id", value=2147483646)
    assert d.call("b", "m", to=32)[0] == 2147483647
    assert d.call("c", "m", to=32)[0] == 2
    assert d.call("d", "m", to=32)[0] == 3

    d.do("notify", method="m.note", params={"n": 1}, to=32)  # no id, and none taken
    assert d.call("e", "m", to=32)[0] == 4
    got = [peer.recv() for _ in range(5)]
    assert {"method": "m.note", "params": {"n": 1}, "_from": 16} in got


def test_unanswered_call_is_resent_every_3_s_and_a_reply_ends_it(hub, driver, clients):
    d = driver()
    engine_bound(hub)
    peer = clients(32, hub)
    ident, _ = d.call("r", "m.slow", {"v": 1}, to=32, sid="dev7")
    raw = peer.recv_raw()
    assert json.loads(raw) == {"id": ident, "method": "m.slow", "params": {"v": 1}, "sid": "dev7", "_from": 16}
    assert peer.recv_raw(timeout=4) == raw  # the same text again
    peer.send({"_to": 16, "id": ident, "result": ["done"]})
    d.wait_log(rf'driver: accept r \{{"_from":32,"id":{ident},"result":\["done"\]\}}')


def test_time_out_rejects_and_a_late_reply_is_taken_as_a_request(hub, driver, clients):
    d = driver()
    engine_bound(hub)
    peer = clients(32, hub)
    ident, mark = d.call("t", "m.never", to=32, timeout=0.5)
    peer.recv()
    d.wait_log(r"driver: reject t Timeout", after=mark)
    peer.send({"_to": 16, "id": ident, "result": []})
    d.wait_log(rf"Neither 'sid', 'id' or 'method' exist in message:\{{\"_from\":32,\"id\":{ident},\"result\":\[\]\}}",
               after=mark)
    peer.send({"_to": 16, "id": ident, "method": "m.never", "result": []})
    d.wait_log(r'Unexpected RPC method "m.never"\.', after=mark)
    assert "driver: accept t" not in d.log()


def test_cloud_call_reply_comes_back_under_the_engines_id(hub, driver, cloud):
    cloud.answer("cloud.ask", {"result": {"answer": 42}})
    d = driver()
    engine_bound(hub)
    ident, mark = d.call("c", "cloud.ask", {"q": 1})
    d.wait_log(rf'driver: accept c \{{"id":{ident},"result":\{{"answer":42\}}\}}', after=mark)
    mark = d.do("notify", method="cloud.note", params={})
    d.wait_log(r"driver: notified true", after=mark)
    seen = [cloud.next().obj for _ in range(2)]
    assert seen[1]["method"] == "cloud.note" and seen[1]["params"] == {}


def test_sid_goes_to_the_sub_device_path_before_a_matching_id(hub, driver, clients):
    d = driver()
    engine_bound(hub)
    peer = clients(32, hub)
    ident, mark = d.call("s", "m.wait", to=32)
    peer.recv()
    peer.send({"_to": 16, "id": ident, "sid": "dev1", "method": "props", "params": {"a": 1}, "model": "m1"})
    d.wait_log(r'driver: subdev from=32 sid=dev1 method=props params=\{"a":1\} model=m1', after=mark)
    assert peer.recv() == {"id": ident, "result": ["OK"], "_from": 16}
    peer.send({"_to": 16, "sid": "dev1", "method": "props", "params": {}})  # no model: dropped
    d.wait_log(r"Agent::feed\(\) exception: .*model", after=mark)
    peer.send({"_to": 16, "id": ident, "result": "late"})  # the call was still pending
    d.wait_log(rf'driver: accept s \{{"_from":32,"id":{ident},"result":"late"\}}', after=mark)
    assert peer.nothing()


def test_a_request_whose_id_matches_a_pending_call_is_served_and_the_call_waits_on(hub, driver, cloud, clients):
    d = driver("-m", "alpha")
    engine_bound(hub)
    hub.wait_log(r"register key: alpha")
    peer = clients(32, hub)
    ident, mark = d.call("p", "m.wait", to=32)
    peer.recv()
    cloud.send({"id": ident, "method": "alpha", "params": {"a": 1}, "from": "cloud"})
    d.wait_log(r'driver: handler alpha from=0 params=\{"a":1\}', after=mark)
    assert cloud.next().obj == {"id": ident, "result": {"ok": "alpha"}}
    peer.send({"_to": 16, "id": ident, "result": ["done"]})
    d.wait_log(rf'driver: accept p \{{"_from":32,"id":{ident},"result":\["done"\]\}}', after=mark)


def test_tokens_and_rule_frames_are_masked_in_log_lines_only(hub, driver, cloud, clients):
    d = driver("-m", "hoVO.send_scene_data_frame", "-m", "update_neighbor_token")
    hub.wait_log(r"register key: update_neighbor_token")
    cloud.send({"id": 7, "method": "update_neighbor_token", "from": "c",
                "params": [{"did": "1", "token": "00112233445566778899aabbccddeeff",
                            "sub": {"parent_token": "ffeeddccbbaa99887766554433221100"}}]})
    cloud.send({"id": 8, "method": "hoVO.send_scene_data_frame", "from": "c",
                "params": {"field": "scene.5", "total": 1, "current": 0, "data": "c2VjcmV0IHJ1bGU"}})
    d.wait_log(r'driver: handler hoVO.send_scene_data_frame')
    peer = clients(32, hub)
    d.call("k", "m.tok", {"token": "0123456789abcdef0123456789abcdef"}, to=32)
    assert peer.recv()["params"]["token"] == "0123456789abcdef0123456789abcdef"  # sent as it is
    log = d.log()
    assert '"token":"***"' in log and '"parent_token":"***"' in log and '"data":"(15 bytes)"' in log
    masked = "\n".join(l for l in log.splitlines() if "hovo::Agent:" in l)
    for secret in ("00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100",
                   "c2VjcmV0IHJ1bGU", "0123456789abcdef0123456789abcdef"):
        assert secret not in masked


def test_text_above_the_hubs_1024_bytes_is_refused(hub, driver, clients):
    d = driver()
    engine_bound(hub)
    peer = clients(32, hub)
    def text(size):
        head = '{"_to":32,"pad":"'
        return head + "x" * (size - len(head) - 2) + '"}'
    mark = d.do("raw", text=text(1025))
    d.wait_log(r"error hovo::Agent: message of 1025 bytes is longer than the hub takes \(1024\)", after=mark)
    d.wait_log(r"driver: raw -1", after=mark)
    mark = d.do("raw", text=text(1024))
    d.wait_log(r"driver: raw 1024", after=mark)
    assert len(peer.recv_raw()) > 1000


def test_hub_restart_says_hello_again_and_a_pending_call_still_gets_its_reply(hubs, driver, clients):
    hub = hubs.start(offline=True)
    d = driver("-m", "alpha")
    engine_bound(hub)
    peer = clients(32, hub)
    ident, mark = d.call("p", "m.wait", to=32)
    peer.recv()
    hub.stop()
    d.wait_log(r"Lost connection with hovo_agent", after=mark)
    hub2 = hubs.start(offline=True)
    d.wait_log(r"Established connection with hovo_agent", after=mark)
    hub2.wait_log(r"register key: alpha")
    peer2 = clients(32, hub2)
    assert peer2.recv(timeout=4)["id"] == ident  # resent on the new link
    peer2.send({"_to": 16, "id": ident, "result": 1})
    d.wait_log(rf"driver: accept p \{{\"_from\":32,\"id\":{ident},\"result\":1\}}", after=mark)
