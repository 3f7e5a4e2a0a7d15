"""The client library against the runtime emulator: the runtime link's states, the calls, every
request as the runtime expects it byte for byte, notifications in order, Destroy, link loss and
blocks both ways."""
import struct
import time

import pytest

from awaiting import Deadline
import rux_ipc
from conftest import CLIENT_ID, TIME_SCALE, Driver
from runtime_emulator import (CLASS_BASIC_INFO, CLASS_CLIENT, GET_API_LEVEL, GET_VERSION, UNREGISTER,
                              RuntimeEmulator, fragment, service, split_fragment)

SERVICE_TYPE = "urn:test:service:central:1"
# The time-out of a call meant to wait for the test's next step (a reply, an unbind), which takes
# milliseconds: ample under load, and short enough that a call a fault leaves waiting ends by
# itself soon, so a failed check neither waits long for it nor holds up the driver's quit.
WAITING_CALL_MS = int(3000 * TIME_SCALE)


def envelope_of(rec, packed_para):
    return rux_ipc.envelope(rec.msg_id, rec.msg_class, rec.msg_type, rec.client_id, rec.msg_mode,
                            packed_para=packed_para)


def enc(type_name, **fields):
    return rux_ipc.encode(type_name, rux_ipc.new(type_name, **fields))


def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return "%08x" % h


def pattern(n):
    return bytes((i * 7 + n) & 0xFF for i in range(n))


def test_each_request_goes_out_as_the_runtime_expects(registered):
    emu, drv = registered
    drv.ask("start_discovery %s urn:test:other" % SERVICE_TYPE, "^start_discovery done")
    svc = service("svc-1", SERVICE_TYPE, "primary", idhash="abc", quvVersion=3)
    svc_bytes = enc("RUXServiceProto.RUXService", **svc)
    assert drv.ask("connect %s 7064 2" % svc_bytes.hex(), "^connect ").startswith("connect ok")
    drv.ask("accept svc-1", "^accept done")
    drv.ask("stop_discovery", "^stop_discovery done")
    assert drv.ask("version 64", "^version ") == "version 0 2.10.57"
    assert drv.ask("service_side", "^service_side ") == "service_side 0"
    emu.wait_request(2, 20)
    # Registration is followed by the API level's call on the work thread.
    drv.wait("runtime API level 4")
    drv.ask("destroy", "^destroy done")

    identity = rux_ipc.new("IPCParam.IdentifyParam")
    expected = [
        ((1, 1), 1, enc("IPCParam.RegisterRUXClient", identifyParam=identity, sdkVersion=2010057)),
        ((1, 3), 1, enc("IPCParam.StartDiscovery", serviceTypes=[SERVICE_TYPE, "urn:test:other"], discType=2)),
        ((1, 6), 0, enc("IPCParam.ConnectService", ruxService=svc, commType=8, commDataType=4,
                        isSameAccount=True, privateData=b"pd", serviceSecurityType=2)),
        ((1, 18), 0, enc("IPCParam.ClientAcceptConnection", serviceId="svc-1")),
        ((1, 4), 1, b""),
        ((4, 2), 1, b""),
        ((1, 2), 1, b""),
        ((1, 22), 0, b"event-answer"),
        ((2, 20), 0, b"server-block"),
    ]
    got = {(r.msg_class, r.msg_type): r for r in emu.received}
    for key, mode, para in expected:
        rec = got[key]
        assert rec.msg_mode == mode, key
        assert rec.client_id == ("" if key[0] == CLASS_BASIC_INFO else CLIENT_ID), key
        assert rec.body == envelope_of(rec, para), key
    # The API level is asked on the work thread after registration; ids count up from 0 across
    # every request.
    assert (4, 3) in got
    assert sorted(r.msg_id for r in emu.received) == list(range(len(emu.received)))


def test_bind_while_connecting_and_while_connected(emulator, driver):
    driver.cmd("bind 0")
    driver.cmd("bind 1")
    driver.wait("^status 0 connected$")
    driver.wait("^status 1 connected$")
    driver.wait("^bind 1 done$")
    m = driver.mark()
    driver.cmd("bind 2")
    driver.wait("^bind 2 done$", m)
    # Told before Bind returned, over the same pipe.
    assert driver.events(m)[:2] == ["status 2 connected", "bind 2 done"]
    emulator.wait_connected()
    assert emulator.connections == 1
    # Unbinding one of several keeps the pipe; the last one closes it.
    driver.ask("unbind 0", "^unbind 0 done")
    driver.ask("unbind 1", "^unbind 1 done")
    assert emulator.conn is not None
    driver.ask("unbind 2", "^unbind 2 done")
    emulator.wait(lambda: emulator.conn is None, what="pipe closed")


def test_no_runtime_then_a_later_bind_connects(driver):
    driver.cmd("init")
    driver.wait("^process disconnected$")
    driver.cmd("init")
    driver.wait("already Init, return")
    # Calls fail at once without a link.
    assert driver.ask("version 64", "^version ") == "version -1 -"
    m = driver.mark()
    driver.cmd("send_block svc 10")
    driver.wait("^block_result 0 -4$", m)
    driver.ask("destroy", "^destroy done")
    emu = RuntimeEmulator().start()
    try:
        driver.cmd("init")
        driver.wait("^process connected$")
        driver.ask("destroy", "^destroy done")
    finally:
        emu.stop()


def test_reply_racing_its_time_out_keeps_the_first_result(emulator, driver):
    driver.cmd("bind 0")
    driver.wait("^status 0 connected$")
    emulator.delay[(CLASS_BASIC_INFO, GET_API_LEVEL)] = 0.05
    for _ in range(8):
        m = driver.mark()
        driver.cmd("invoke 50")
        line = driver.wait("^invoke ", m)[0]
        assert line in ("invoke 0 4", "invoke -1 -1")
        if line == "invoke -1 -1":
            # The time-out came first and stays; the late reply changes nothing.
            driver.wait("err_code=-9, ", m)
    emulator.silent.add((CLASS_BASIC_INFO, GET_API_LEVEL))
    m = driver.mark()
    driver.cmd("invoke 20")
    assert driver.wait("^invoke ", m)[0] == "invoke -1 -1"
    driver.wait(r"err_code=-9, msg_class=4, msg_type=3, msg_id=\d+, err_msg=RMI call time out", m)


def test_last_unbind_cancels_waiting_calls(emulator, driver):
    emulator.silent.add(None)
    driver.cmd("bind 0")
    driver.wait("^status 0 connected$")
    m = driver.mark()
    driver.cmd("invoke %d" % WAITING_CALL_MS)
    driver.cmd("invoke %d" % WAITING_CALL_MS)
    emulator.wait_request(CLASS_BASIC_INFO, GET_API_LEVEL, 2)
    driver.cmd("unbind 0")
    assert driver.wait("^invoke ", m, count=2) == ["invoke -1 -1"] * 2
    # Cancelled by the unbind, not ended by their time-out.
    ends = driver.grep("InvokeMessage: err_", m)
    assert len(ends) == 2 and all("err_code=-11, " in e and e.endswith("err_msg=Call is canceled") for e in ends), ends


def test_a_second_call_with_an_id_still_waiting_fails_at_once(emulator, driver):
    emulator.silent.add((CLASS_BASIC_INFO, GET_API_LEVEL))
    driver.cmd("bind 0")
    driver.wait("^status 0 connected$")
    m = driver.mark()
    driver.cmd("invoke %d 9000" % WAITING_CALL_MS)
    first = emulator.wait_request(CLASS_BASIC_INFO, GET_API_LEVEL)[0]
    assert first.msg_id == 9000
    driver.cmd("invoke %d 9000" % WAITING_CALL_MS)
    driver.wait("^invoke ", m)
    # Refused before it was sent (its line comes before its result's), not ended by a time-out.
    assert driver.grep("InvokeMessage: err_", m) == [
        "log E RuntimeService InvokeMessage: err_msg=call_future is null, msg_class=4, msg_type=3, msg_id=9000"]
    assert driver.grep("^invoke ", m) == ["invoke -1 -1"]
    # The first call still waits for its own reply, and gets it.
    emulator.reply(first, ("rux.runtime.ipc.IntValue", {"value": 77}))
    assert driver.wait("^invoke ", m, count=2)[1] == "invoke 0 77"
    assert [r.msg_id for r in emulator.requests(CLASS_BASIC_INFO, GET_API_LEVEL)] == [9000]


def test_two_threads_calling_at_once_each_get_their_own_reply(registered):
    emu, drv = registered
    drv.wait("runtime API level 4")  # the call after registration is over
    emu.api_level = 0
    answers = {}

    def reply_with_id(rec, value):
        answers[rec.msg_id] = rec.msg_id + 100
        RuntimeEmulator.reply(emu, rec, ("rux.runtime.ipc.IntValue", {"value": rec.msg_id + 100}))
    emu.reply = reply_with_id
    m = drv.mark()
    drv.cmd("calls 2")
    lines = drv.wait("^call ", m, count=2)
    got = sorted(int(l.split()[2]) for l in lines)
    assert len(answers) == 2 and got == sorted(answers.values())


def test_found_found_lost_reach_the_user_in_order(registered):
    emu, drv = registered
    m = drv.mark()
    emu.found(CLIENT_ID, service("svc-1", name="first"))
    emu.found(CLIENT_ID, service("svc-1", name="second"))
    emu.lost(CLIENT_ID, service("svc-1"))
    emu.lost(CLIENT_ID, service("svc-unknown"))
    emu.discovery_result(CLIENT_ID, 1)
    drv.wait("^discovery 1$", m)
    ev = [e for e in drv.events(m)]
    assert ev[0] == "factory svc-1"
    ptr = ev[1].split()[3]
    assert ev[1:] == ["found svc-1 first " + ptr, "found svc-1 second " + ptr, "lost svc-1 " + ptr, "discovery 1"]
    assert drv.grep("OnServiceFoundInWorkThread not find service", m)
    # A refused service is not stored and asked for again; a connect outcome without endpoint and
    # parameters passes two null pointers.
    drv.ask("refuse", "^refuse done")
    m = drv.mark()
    emu.found(CLIENT_ID, service("svc-2"))
    emu.found(CLIENT_ID, service("svc-2"))
    emu.connect_response(CLIENT_ID, "svc-2", -14)
    drv.wait("^connect_status", m)
    assert drv.events(m) == ["factory svc-2", "factory svc-2", "connect_status -14 svc-2 0 0"]
    assert drv.ask("services", "^services ") == "services 0"
    # After StopDiscovery a service found before is forgotten: its loss reaches nobody.
    drv.ask("refuse off", "^refuse done")
    emu.found(CLIENT_ID, service("svc-3"))
    drv.wait("^found svc-3 ", m)
    drv.ask("stop_discovery", "^stop_discovery done")
    m = drv.mark()
    emu.lost(CLIENT_ID, service("svc-3"))
    drv.wait("OnServiceFoundInWorkThread not find service", m)
    assert drv.events(m) == []
    # Invitations reach the user; an accepted one brings its service object.
    m = drv.mark()
    emu.invite(CLIENT_ID, 5, "hello")
    emu.invitation_accepted(CLIENT_ID, service("svc-4", name="x", idhash="h"))
    drv.wait("^accepted ", m)
    # (The acceptance's log line spans several lines of the driver's output.)
    assert drv.grep("^(invite|factory|accepted) ", m) == ["invite 5 hello", "factory svc-4", "accepted svc-4"]


def test_registering_an_id_already_held_leaves_its_messages_to_the_first_client(registered):
    emu, drv = registered
    drv.cmd("second init")
    drv.wait("^second process connected$")
    assert drv.ask("second register", "^second register ") == "second register 0"
    m = drv.mark()
    emu.found(CLIENT_ID, service("svc-1"))
    emu.discovery_result(CLIENT_ID, 1)
    drv.wait("discovery 1$", m)
    # The first client's callbacks, not the second's.
    assert [e.split()[0] for e in drv.events(m)] == ["factory", "found", "discovery"]


def test_calls_events_and_other_classes_are_logged_dropped_and_never_answered(registered):
    """The library offers no remote calls, events or server side: a call's response (10), an event
    (11), a subscription result (21), an account change (23) and messages of the server (2) and
    connection (3) classes are logged and dropped; nothing reaches the user, nothing goes back."""
    emu, drv = registered
    # The library asks the runtime's API level on its work thread after registering: counted first.
    emu.wait_request(CLASS_BASIC_INFO, GET_API_LEVEL)
    m = drv.mark()
    before = len(emu.requests())
    emu.send(CLASS_CLIENT, 10, CLIENT_ID, ("IPCParam.OnResponse", {"ruxResponse": {
        "code": 3, "msg": "m", "requestId": "r1", "serviceId": "svc-9", "clientId": CLIENT_ID, "response": b"x"}}))
    emu.send(CLASS_CLIENT, 11, CLIENT_ID, ("IPCParam.OnEvent", {"ruxEvent": {"serviceId": "svc-9", "eid": 4}}))
    emu.send(CLASS_CLIENT, 21, CLIENT_ID, ("IPCParam.OnSubscribeEventResult",
                                           {"eventResult": {"code": 0, "eid": 5, "serviceId": "svc-9"}}))
    emu.send(CLASS_CLIENT, 23, CLIENT_ID, ("IPCParam.OnAccountChanged", {"onAccountChangeResult": {
        "subChangeType": 1, "oldAccount": "a", "newAccount": "b"}}))
    emu.send(2, 1, CLIENT_ID)
    emu.send(3, 7, CLIENT_ID)
    emu.send(3, 1, CLIENT_ID)
    # Handled in order: once this reaches the user, so has everything before it.
    emu.discovery_result(CLIENT_ID, 2)
    drv.wait("^discovery 2$", m)
    for line in ("OnResponse, code:3, msg:m, requestid:r1, uuid:svc-9, clientid:%s, response:x" % CLIENT_ID,
                 "service_id=svc-9, eid=4, event_key=serviceId:svc-9eid:4",
                 "CallbackWrapper::OnNotifyEvent events_map_.find\\(event_key\\) failed",
                 "subscribe_event_key = serviceId:svc-9eid:5",
                 "OnSubscribeEventResponse call_future is null",
                 "OnAccountChangedInWorkThread\\.\\.\\.",
                 "RUXServiceProcess cant find clientid\\(%s\\) in the service_callbacks_map_" % CLIENT_ID):
        assert len(drv.grep(line, m)) == 1, line
    assert len(drv.grep("RUXConnectionProcess$", m)) == 2
    assert drv.grep("RUXConnectionProcess unsupport cmd=", m) == drv.grep("RUXConnectionProcess unsupport cmd=7$", m)
    assert len(drv.grep("RUXConnectionProcess unsupport cmd=", m)) == 1
    assert drv.grep("OnAccountChangedInWorkThread .*(null|failed|no )", m) == []
    assert drv.events(m) == ["discovery 2"]
    assert len(emu.requests()) == before


def test_destroy_drops_queued_notifications(registered):
    emu, drv = registered
    drv.ask("hold", "^hold done")
    m = drv.mark()
    for name in ("a", "b", "c"):
        emu.found(CLIENT_ID, service("svc-" + name))
    drv.wait("^found svc-a ", m)
    drv.cmd("destroy_async")
    emu.wait_request(CLASS_CLIENT, 2)
    # The unregistration's answer is on its way: Destroy drops the queue as soon as it comes.
    deadline = Deadline(5, "pending 0")
    while (pending := drv.ask("pending", "^pending ")) != "pending 0":
        deadline.check()
        deadline.saw(pending)
        time.sleep(0.01)
    drv.cmd("release")
    drv.wait("^destroy done$", m)
    assert not drv.grep("^found svc-[bc]", m)


@pytest.mark.parametrize("fault", ["bad_frame", "drop"])
def test_bad_frame_or_dropped_pipe_gives_one_disconnect(registered, fault):
    emu, drv = registered
    m = drv.mark()
    getattr(emu, fault)()
    drv.wait("^process disconnected$", m)
    # Nothing else reaches the user; the client binds anew after Destroy.
    drv.cmd("init")
    drv.wait("already Init, return", m)
    drv.ask("destroy", "^destroy done")
    assert drv.events(m) == ["process disconnected", "destroy done"]
    drv.cmd("init")
    drv.wait("^process connected$", m)
    emu.wait_connected(2)


def test_blocks_both_ways(registered):
    emu, drv = registered
    drv.ask("set_block_callback", "^set_block_callback done")
    m = drv.mark()
    drv.cmd("send_block svc-1 20000")
    assert drv.wait("^block_result ", m)[0] == "block_result 0 0"
    frags = [r for r in emu.requests(CLASS_CLIENT, 24)]
    heads = [split_fragment(r.params["ruxBlock"]["data"]) for r in frags]
    assert [(h["offset"], h["payload_len"], h["total_len"], h["version"], h["header_len"]) for h, _ in heads] == [
        (0, 8176, 20000, 1, 16), (8176, 8176, 20000, 1, 16), (16352, 3648, 20000, 1, 16)]
    assert b"".join(p for _, p in heads) == pattern(20000)
    assert [r.params["ruxBlock"]["sn"] for r in frags] == [0, 1, 2]
    for r, (_, payload) in zip(frags, heads):
        blk = rux_ipc.new("RUXServiceProto.RUXBlock", clientId=CLIENT_ID, serviceId="svc-1", sn=r.params["ruxBlock"]["sn"],
                          data=r.params["ruxBlock"]["data"])
        assert r.msg_mode == 0 and r.body == envelope_of(r, enc("IPCParam.Block", ruxBlock=blk))
    # The same fragments back, last first and one twice, make the block again.
    for r in reversed(frags + frags[:1]):
        emu.block_fragment(CLIENT_ID, "svc-1", r.params["ruxBlock"]["data"])
    assert drv.wait("^block svc-1 ", m)[0] == "block svc-1 20000 " + fnv(pattern(20000))
    # -15 for one fragment fails every waiting block of the channel, each once.
    emu.frag_result = lambda rec, header: -15 if header["block_id"] == 2 else None
    m = drv.mark()
    drv.cmd("send_block svc-1 100")
    drv.cmd("send_block svc-1 100")
    assert sorted(drv.wait("^block_result ", m, count=2)) == ["block_result 1 -15", "block_result 2 -15"]
    # A fragment whose header lies is dropped with its block.
    m = drv.mark()
    emu.block_fragment(CLIENT_ID, "svc-1", fragment(b"x" * 8, 0, 9, 16))
    emu.block_fragment(CLIENT_ID, "svc-1", fragment(b"y" * 8, 4, 9, 16))
    emu.block_fragment(CLIENT_ID, "svc-1", fragment(b"z" * 8, 8, 9, 16))
    drv.wait("unavailable package! \\(overlap\\)", m)
    emu.block_fragment(CLIENT_ID, "svc-1", fragment(b"", 0, 10, 0))
    assert drv.wait("^block svc-1 ", m)[0] == "block svc-1 0 " + fnv(b"")


def test_old_runtime_refuses_blocks(emulator, driver):
    emulator.api_level = 3
    driver.cmd("init")
    driver.wait("^process connected$")
    driver.ask("register", "^register 0")
    m = driver.mark()
    driver.cmd("send_block svc-1 10")
    assert driver.wait("^block_result ", m)[0] == "block_result 0 -4"
    assert not emulator.requests(CLASS_CLIENT, 24)


def test_versions_and_registration_edges(registered):
    emu, drv = registered
    assert drv.ask("sdk_version", "^sdk_version") == "sdk_version 2.10.57"
    # A buffer exactly the text's length does not fit its NUL.
    assert drv.ask("version 7", "^version ") == "version -1 -"
    assert drv.ask("version 8", "^version ") == "version 0 2.10.57"
    assert drv.ask("version 0", "^version ") == "version -1 -"
    n = len(emu.requests(CLASS_CLIENT, 1))
    assert drv.ask("register_null", "^register ") == "register -1"
    assert len(emu.requests(CLASS_CLIENT, 1)) == n
    assert drv.ask("connect 0a0 - 0", "^connect ") == "connect empty"
    drv.wait("service_proto.ParseFromString\\(service_pb\\) failed")


def test_a_message_arriving_during_the_unregistration_reaches_no_one(registered):
    emu, drv = registered
    emu.delay[(CLASS_CLIENT, UNREGISTER)] = 1.0
    m = drv.mark()
    drv.cmd("destroy_async")
    emu.wait_request(CLASS_CLIENT, UNREGISTER)
    emu.found(CLIENT_ID, service("svc-late"))  # while the client waits for the runtime's answer
    drv.wait("^destroy done$", m)
    assert drv.grep("^(factory|found) ", m) == []
