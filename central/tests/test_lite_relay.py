"""brivel_lite linked to its primary (the runtime emulator plays the runtime and the primary
behind it): role notices and queries on the local socket, device traffic of the gateway
application published as blocks, each request topic of the primary answered through the local
program, the gateway application or the device list, sizes beyond the hub's 1024 bytes, a local
program that reconnects, and malformed input from each side logged and dropped."""
import json

from conftest import (LocalClient, Primary, bound, publications, wait_publication, write_identity)


def connected(online, clients, emulator, lite_factory):
    hub = online
    write_identity()
    gw = bound(hub, clients, 4)
    auto = bound(hub, clients, 16)
    lite = lite_factory()
    local = LocalClient()
    notice = local.recv()
    assert notice == {"id": notice["id"], "method": "local.gateway_role_change", "params": {"role": 0}}
    local.send({"id": notice["id"], "result": {"code": 0}})
    lite.wait_log(r"send_retry_list remove:\{\"id\":%d, \"method\":\"local.gateway_role_change\"" % notice["id"])
    assert gw.recv()["method"] == "local.unsubscribe_all_dev"
    primary = Primary(emulator)
    primary.connect()
    lite.wait_log(r"The gateway is connected to the primary 4242\.")
    assert local.recv_method("local.gateway_role_change")["params"] == {"role": 3}
    sub = gw.recv()
    assert (sub["method"], sub["params"], sub["_from"]) == ("local.subscribe_all_dev", {}, 128)
    assert gw.recv()["method"] == "local.get_dev_list"
    return lite, gw, auto, local, primary, sub


def payload(pub):
    return json.loads(pub["payload"])


def test_device_traffic_and_requests_of_the_primary(online, clients, emulator, lite_factory):
    lite, gw, auto, local, primary, sub = connected(online, clients, emulator, lite_factory)
    emu = emulator

    # A request of the gateway application whose id equals our pending subscription is a request,
    # not the reply to it: it is published.
    gw.send({"_to": 128, "id": sub["id"], "method": "properties_changed", "params": [{"did": "d1", "siid": 2}]})
    pub = wait_publication(emu, "bridge/devMsg")[0]
    assert payload(pub) == {"id": sub["id"], "method": "properties_changed", "params": [{"did": "d1", "siid": 2}],
                            "_from": 4}
    assert pub["ret_topic"] == ""
    gw.send({"_to": 128, "id": 11, "method": "event.motion", "sid": "velk.9", "params": []})
    gw.send({"_to": 128, "id": 12, "method": "event.keepalive", "sid": "velk.9", "params": []})
    gw.send({"_to": 128, "id": 13, "method": "props", "sid": "velk.7", "params": {"a": 1, "b": "x"}})
    pubs = [payload(p) for p in wait_publication(emu, "bridge/devMsg", 4)]
    assert pubs[1:] == [
        {"id": 11, "method": "event.motion", "params": [], "_from": 4, "did": "velk.9"},
        {"id": 13, "did": "velk.7", "method": "prop.a", "params": 1},
        {"id": 13, "did": "velk.7", "method": "prop.b", "params": "x"}]
    ids = [p["id"] for p in publications(emu)]
    assert len(set(ids)) == len(ids)

    # A hub packet near 1024 bytes reaches the primary whole.
    big = {"_to": 128, "id": 14, "method": "properties_changed", "params": [{"value": ""}]}
    big["params"][0]["value"] = "v" * (1010 - len(json.dumps(big, separators=(",", ":"))))
    gw.send(big)
    got = payload(wait_publication(emu, "bridge/devMsg", 5)[4])
    assert got["params"] == big["params"] and len(json.dumps(big, separators=(",", ":"))) > 1000

    # Before any device is announced the list is asked for: an empty one is still an answer.
    primary.publish("bridge/getDevList", "{}", id=899, ret_topic="bridge/devList")
    answer = wait_publication(emu, "bridge/devList")[0]
    assert answer["id"] == 899 and payload(answer) == {"devices": {}}

    # Devices announced and their list: an exact did, many devices in one answer.
    for n in range(60):
        auto.send({"_to": 128, "id": 100 + n, "method": "local.add_dev", "params": {"did": "dev.%d" % n, "ttl": 0}})
    auto.send({"_to": 128, "id": 200, "method": "local.add_dev", "params": {"did": "12", "ttl": 0}})
    auto.send({"_to": 128, "id": 201, "method": "local.add_dev", "params": {"did": "123", "ttl": 5}})
    auto.send({"_to": 128, "id": 202, "method": "local.delete_dev", "params": {"did": "dev.0"}})
    # Answered in order after the announcements: they are all taken when the answer comes.
    auto.send({"_to": 128, "id": 210, "method": "local.get_gateway_role"})
    assert auto.recv()["id"] == 210
    primary.publish("bridge/getDevList", "{}", id=900, ret_topic="bridge/devList")
    answer = wait_publication(emu, "bridge/devList", 2)[1]
    devices = payload(answer)["devices"]
    assert answer["id"] == 900 and len(devices) == 60 and "12" in devices and "dev.0" not in devices
    assert all(v == {} for v in devices.values())
    auto.send({"_to": 128, "id": 203, "method": "local.add_dev", "params": {"did": "12", "ttl": 5}})
    off = wait_publication(emu, "bridge/devOffline")
    assert [payload(p) for p in off] == [{"did": ["12"]}]

    # The primary's request for the local program, and its reply routed back under the
    # primary's id; one for the gateway application, with sid for did, and its reply.
    primary.publish("btGw/rpcReq", '{"id":77,"method":"bt.scan"}', id=901, ret_topic="bridge/btGwRsp")
    assert local.recv_method("bt.scan") == {"id": 77, "method": "bt.scan"}
    local.send({"id": 77, "result": {"found": 2}})
    rsp = wait_publication(emu, "bridge/btGwRsp")[0]
    assert (rsp["id"], payload(rsp)) == (901, {"id": 77, "result": {"found": 2}})
    primary.publish("bridge/rpcReq", '{"RPC":{"id":5,"method":"get_properties","did":"velk.1","params":[]}}',
                    id=902, ret_topic="bridge/rpcRsp")
    req = gw.recv()
    assert {k: req[k] for k in ("method", "sid", "_from", "params")} == {
        "method": "get_properties", "sid": "velk.1", "_from": 128, "params": []}
    assert "did" not in req and req["id"] != 5
    gw.send({"_to": 128, "id": req["id"], "result": [{"code": 0, "value": 1}]})
    rsp = wait_publication(emu, "bridge/rpcRsp")[0]
    assert rsp["id"] == 902 and payload(rsp)["result"] == [{"code": 0, "value": 1}]

    # The local program's own requests go to the primary; its role query is answered.
    local.send({"id": 40, "method": "local.get_gateway_role"})
    assert local.recv() == {"id": 40, "result": {"role": 3}}
    local.send({"id": 41, "method": "bt.connect", "params": {"mac": "aa"}})
    fwd = wait_publication(emu, "bt/rpcReq")[0]
    assert fwd["ret_topic"] == "bridge/btResponse"
    assert payload(fwd) == {"id": 41, "method": "bt.connect", "params": {"mac": "aa"}}

    # Malformed input from each side is logged and dropped; the rest keeps flowing.
    local.send_raw(b"{not json")
    local.send({"id": "x", "method": "bt.connect"})
    gw.send({"_to": 128, "id": "nine", "method": "properties_changed"})
    primary.publish("bridge/rpcReq", '{"no":"RPC"}', id=903, ret_topic="bridge/rpcRsp")
    primary.publish("btGw/rpcReq", b"\xff\xfe not json", id=904, ret_topic="bridge/x")
    primary.publish("other/topic", "{}", id=905)
    for line in (r"local_message_consume: Not json object: \{not json", r"\[err\] invaild id",
                 r"primary rpc without RPC", r"primary rpc without id", r"unknown topic: local/other/topic"):
        lite.wait_log(line)
    gw.send({"_to": 128, "id": 15, "method": "event_occured", "params": {"eiid": 1}})
    assert payload(wait_publication(emu, "bridge/devMsg", 6)[5])["id"] == 15


def test_a_local_program_that_reconnects_keeps_its_replies(online, clients, emulator, lite_factory):
    lite, gw, auto, local, primary, _ = connected(online, clients, emulator, lite_factory)
    newer = LocalClient()
    assert newer.recv_method("local.gateway_role_change")["params"] == {"role": 3}
    local.close()  # the older connection going away leaves the newer one served
    lite.wait_log(r"client socket \d+")
    assert "[err] client socket" not in lite.log()  # a closed local connection is no error
    primary.publish("btGw/rpcReq", '{"id":8,"method":"bt.scan"}', id=910, ret_topic="bridge/rsp")
    assert newer.recv_method("bt.scan")["id"] == 8
    newer.send({"id": 8, "result": {"code": 1}})
    assert wait_publication(emulator, "bridge/rsp")[0]["id"] == 910
    # The link to the primary goes: role 0 to the local program and the gateway application.
    emulator.lost("KHGL0071", {"serviceId": "svc-p", "type": "", "name": ""})
    assert newer.recv_method("local.gateway_role_change")["params"] == {"role": 0}
    assert gw.recv()["method"] == "local.unsubscribe_all_dev"
    newer.send({"id": 42, "method": "bt.connect"})  # dropped in role 0
    newer.send({"id": 43, "method": "local.get_gateway_role"})
    assert newer.recv() == {"id": 43, "result": {"role": 0}}
    assert not [p for p in publications(emulator) if p["topic"] == "bt/rpcReq"]
    newer.close()
