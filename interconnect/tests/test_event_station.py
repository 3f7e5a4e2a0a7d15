"""Black-box tests of event subscriptions through the real ruxruntime over its pipe: a subscription
refused before the client is connected to the service and served after, the server app told
through its status message (or answered for when its SDK is older), published events reaching
the subscribers (only the named client when one is named), event responses reaching the server,
and unsubscribing, a leaving client and a stopped service cleaning up. The daemon runs in
testing/nsrun's namespace with the stub identity commands first on PATH."""
import pytest

from awaiting import Deadline
import rux_ipc
from test_client_agent import App, HUB_TYPE, client, connected, identity, rt  # noqa: F401 (fixtures)
from time_scale import plain_time

P = "IPCParam."
SERVER = rux_ipc.CLASS_SERVER
EID = 3


def server(sdk=2002000):
    s = App(SERVER, "srvA")
    assert s.value(1, (P + "RegisterProc", {"sdkVersion": sdk})) == 0
    svc = {"serviceId": "x", "type": HUB_TYPE, "name": "hub", "appData": b"\x01"}
    uuid = s.value(3, (P + "StartAdvertisingRUX", {"ruxService": svc, "discType": 1, "commType": 4}),
                   kind="StringValue")
    assert uuid
    return s, uuid


def subscribe(a, real, enable=True, eid=EID):
    ev = {"serviceId": real, "eid": eid, "enable": enable, "clientId": a.id}
    return a.value(7, (P + "SetEventCallback", {"ruxEvent": ev}))


def publish(s, uuid, data, client_id="", eid=EID):
    s.send(7, (P + "Event", {"ruxEvent": {"serviceId": uuid, "eid": eid, "event": data, "clientId": client_id}}))


def events(a, expected=0, quiet=0.5):
    """The event payloads that reach a: the first `expected` of them waited for (stretched), then
    any further one until none came for `quiet` seconds of plain time."""
    out = []
    deadline = Deadline(30, "end of the events (%s s without one)" % quiet)
    while True:
        deadline.check()
        got = a.callback(11, timeout=3 if len(out) < expected else plain_time(quiet))
        deadline.saw(got)
        if got is None:
            return out
        out.append(got["ruxEvent"]["event"])


def test_subscription_needs_a_connection_and_the_server_answers(rt, identity):
    a = client("cli00001")
    s, uuid = server()
    real = identity + "6"
    try:
        assert subscribe(a, real) == -3
        rt.wait(r"SMGR_EventStation: processLocalSubscribe with res=-3")
        assert s.callback(9, timeout=plain_time(0.5)) is None

        connected(a, s, uuid, real)
        assert subscribe(a, real) == 0
        told = s.callback(9)["ruxEvent"]
        assert (told["serviceId"], told["eid"], told["enable"]) == (uuid, EID, True)
        status = s.callback(16)["ruxEvent"]
        assert (status["serviceId"], status["clientId"], status["enable"]) == (uuid, "cli00001", True)
        # The server's answer reaches the client under the real service id.
        result = {"code": 0, "eid": EID, "serviceId": uuid, "clientId": "cli00001"}
        s.send(17, (P + "SubscribeEventResult", {"eventResult": result}))
        got = a.callback(21)["eventResult"]
        assert (got["serviceId"], got["eid"], got.get("code", 0)) == (real, EID, 0)

        # A negative answer undoes the subscription: the next event reaches nobody.
        s.send(17, (P + "SubscribeEventResult", {"eventResult": dict(result, code=-7)}))
        assert a.callback(21)["eventResult"]["code"] == -7
        publish(s, uuid, b"after-refusal")
        rt.wait(r"SMGR_EventSubject: Notify Event")
        assert events(a) == []
    finally:
        a.close()
        s.close()


def test_older_server_sdk_is_answered_for(rt, identity):
    a = client("cli00001")
    s, uuid = server(sdk=2001000)
    real = identity + "6"
    try:
        connected(a, s, uuid, real)
        assert subscribe(a, real) == 0
        assert s.callback(9)["ruxEvent"]["eid"] == EID
        got = a.callback(21)["eventResult"]
        assert (got["serviceId"], got["eid"], got.get("code", 0), got["clientId"]) == (real, EID, 0, "cli00001")
        assert s.callback(16, timeout=plain_time(0.5)) is None
    finally:
        a.close()
        s.close()


def test_events_responses_and_cleanup(rt, identity):
    a, b, c = client("cli00001"), client("cli00002"), client("cli00003")
    s, uuid = server()
    real = identity + "6"
    try:
        for x in (a, b, c):
            connected(x, s, uuid, real)
        assert subscribe(a, real) == 0 and subscribe(b, real) == 0

        # Every subscriber receives a published event; a named client alone receives a directed one,
        # even one that never subscribed.
        publish(s, uuid, b"all")
        publish(s, uuid, b"only-b", client_id="cli00002")
        publish(s, uuid, b"only-c", client_id="cli00003")
        assert events(a, 1) == [b"all"]
        assert events(b, 2) == [b"all", b"only-b"]
        assert events(c, 1) == [b"only-c"]
        # The apps' event bytes never reach the log.
        assert not [l for l in rt.syslog.since(rt.mark) if "only-b" in l or "only-c" in l]

        # A client's response to an event reaches the server under the service's uuid.
        resp = {"code": 0, "requestId": "e1", "serviceId": real, "clientId": "cli00001", "response": b"ok"}
        a.send(22, (P + "EventResponse", {"eventResponse": resp}))
        got = s.callback(18)["eventResponse"]
        assert (got["serviceId"], got["clientId"], got["response"]) == (uuid, "cli00001", b"ok")

        # Unsubscribing tells the server and stops delivery to that client only.
        assert subscribe(a, real, enable=False) == 0
        status = s.callback(16)
        deadline = Deadline(30, "the server told of the unsubscription")
        while status["ruxEvent"].get("enable", False):
            deadline.check()
            status = s.callback(16)
            deadline.saw(status)
        assert (status["ruxEvent"]["clientId"], status["ruxEvent"]["serviceId"]) == ("cli00001", uuid)
        publish(s, uuid, b"second")
        assert events(b, 1) == [b"second"]
        assert events(a) == []

        # A client that leaves takes its subscriptions along; with nobody left the event is unknown.
        mark = rt.syslog.mark()
        b.close()
        rt.syslog.wait(r"SMGR_EventStation: handleClientUnregister: clientId=cli00002", mark=mark)
        assert subscribe(a, real) == 0
        a.close()
        rt.syslog.wait(r"SMGR_EventStation: handleClientUnregister: clientId=cli00001", mark=mark)
        publish(s, uuid, b"third")
        rt.syslog.wait(r"SMGR_EventStation: Event 3 not found", mark=mark)

        # A stopped service takes its subscriptions along: advertised again under the same id, its
        # events reach nobody until someone subscribes again.
        assert subscribe(c, real) == 0
        assert s.value(4, (P + "StopAdvertisingRUX", {"ruxService": {"serviceId": uuid, "type": HUB_TYPE}})) == 0
        svc = {"serviceId": "x", "type": HUB_TYPE, "name": "hub", "appData": b"\x01"}
        uuid2 = s.value(3, (P + "StartAdvertisingRUX", {"ruxService": svc, "discType": 1, "commType": 4}),
                        kind="StringValue")
        mark = rt.syslog.mark()
        publish(s, uuid2, b"fourth")
        rt.syslog.wait(r"SMGR_EventStation: Event 3 not found", mark=mark)
        assert events(c) == []
    finally:
        for x in (a, b, c, s):
            x.close()
