"""Black-box tests of the client side over the pipe: client registration and its refusals, local
services found by type and by id and lost when advertising stops, the local connect handshake in
both accept orders and with a reject, requests and responses and blocks both ways over a local
connection, a closed client seen as disconnected by its service, and requests, blocks and event
responses refused when they name another connection's client. The real ruxruntime runs in
testing/nsrun's namespace with the stub identity commands first on PATH."""
import hashlib

import pytest

import rux_ipc
from awaiting import Deadline
from time_scale import plain_time

P = "IPCParam."
HUB_TYPE = "urn:zanth-spec-v3:com.zeb.rux:service:zebhome-hub:00017805:1.0"  # type id 6
DEVICE_ID = "blt.3.1abcd9876"
UID = "12345"
CLIENT, SERVER = rux_ipc.CLASS_CLIENT, rux_ipc.CLASS_SERVER


@pytest.fixture
def identity(stub_device):
    did = hashlib.sha1(DEVICE_ID.encode()).hexdigest()
    return hashlib.sha1(UID.encode()).hexdigest()[0] + did[:2]


@pytest.fixture
def rt(identity, start_daemon):
    d = start_daemon()
    d.wait_listening()
    return d


class App:
    """One pipe connection acting for one client or server id."""

    def __init__(self, cls, app_id):
        self.cls = cls
        self.c = rux_ipc.IpcClient(client_id=app_id)
        self.id = app_id

    def close(self):
        self.c.close()

    def value(self, msg_type, params=None, kind="IntValue"):
        env = self.c.request(self.cls, msg_type, params)
        assert env is not None, "no answer to type %d" % msg_type
        return rux_ipc.decode("rux.runtime.ipc." + kind, env["packed_para"])["value"]

    def send(self, msg_type, params=None):
        self.c.send(self.cls, msg_type, params)

    def callback(self, msg_type, timeout=5):
        """The next callback of this type (others met on the way are dropped), decoded; None when
        none came in time."""
        types = rux_ipc.CLIENT_TYPES if self.cls == CLIENT else rux_ipc.SERVER_TYPES
        deadline = Deadline(max(60, 2 * timeout), "callback %d" % msg_type)
        while True:
            deadline.check()
            env = self.c.recv(timeout=timeout)
            if env is None:
                return None
            deadline.saw(env)
            if env["msg_type"] == msg_type and env["msg_mode"] != rux_ipc.MODE_RESPONSE:
                return rux_ipc.decode(P + types[msg_type], env["packed_para"])

    def statuses(self, count, timeout=5):
        """Connection results of the next count status callbacks."""
        out = []
        for _ in range(count):
            got = self.callback(12, timeout)
            assert got is not None, "only %r" % out
            out.append(got["ruxConnectServiceResponse"]["connResult"])
        return out


def client(cid, register=True):
    a = App(CLIENT, cid)
    if register:
        assert a.value(1, (P + "RegisterRUXClient", {"sdkVersion": 2002000})) == 0
    return a


def server_with_service(sid="srvA", disc=1):
    s = App(SERVER, sid)
    assert s.value(1, (P + "RegisterProc", {"sdkVersion": 2002000})) == 0
    svc = {"serviceId": "x", "type": HUB_TYPE, "name": "hub", "appData": b"\x01\x02"}
    uuid = s.value(3, (P + "StartAdvertisingRUX", {"ruxService": svc, "discType": disc, "commType": 4}),
                   kind="StringValue")
    assert uuid
    return s, uuid


def discover(a, types=(), ids=()):
    return a.value(3, (P + "StartDiscovery", {"serviceTypes": list(types), "serviceUuids": list(ids)}))


def test_client_registration_and_its_refusals(rt):
    a = client("cli00001", register=False)
    other = client("cli00001", register=False)
    long_id = client("client042", register=False)
    try:
        assert discover(a, [HUB_TYPE]) == -1
        assert a.value(1, (P + "RegisterRUXClient", {"sdkVersion": 2002000})) == 0
        assert a.value(1, (P + "RegisterRUXClient", {})) == -1
        rt.wait(r"RUXClientProcV2: registerRuxClient, already exists")
        # Responses are routed by 8-character ids: a longer one could never be answered.
        assert long_id.value(1, (P + "RegisterRUXClient", {})) == -1
        assert long_id.value(2) == -1
        # Another connection can neither take the id nor act for the client registered elsewhere,
        # and its close leaves that client with the manager.
        assert other.value(1, (P + "RegisterRUXClient", {"sdkVersion": 2002000})) == -1
        rt.wait(r"SMGR_ServiceManagerV2: rux_client_agent is exsited!")
        assert discover(other, [HUB_TYPE]) == -1
        assert other.value(2) == -1
        rt.wait(r"RUXClientProcV2: client:cli00001 is not registered on this connection, msg_type 3 refused")
        mark = rt.syslog.mark()
        other.close()
        rt.syslog.wait(r"RUXClientProcV2: deconstruct", mark=mark)
        assert discover(a, [HUB_TYPE]) == 0
        assert a.value(3, b"\x7a\x05\x01") == -1
        rt.wait(r"RUXClientProcV2: HandleStartDiscovery services filter parse error")
        assert a.value(2) == 0
        assert a.value(2) == -1
        assert a.value(1, b"\x7a\x05\x01") == -1
        rt.wait(r"RUXClientProcV2: register_rux_client parse error")
    finally:
        a.close()
        other.close()
        long_id.close()


def test_local_service_found_by_type_and_id_and_lost(rt, identity):
    by_type, by_id, elsewhere = client("cliType1"), client("cliIdent"), client("cliOther")
    s, uuid = server_with_service()
    real = identity + "6"
    try:
        assert discover(by_type, [HUB_TYPE]) == 0
        assert discover(by_id, ["urn:unknown:type"], [real]) == 0
        assert discover(elsewhere, [], ["nothing"]) == 0
        found = by_type.callback(8)["ruxService"]
        assert (found["serviceId"], found["type"], found["name"], found["appData"]) == (real, HUB_TYPE, "hub",
                                                                                        b"\x01\x02")
        assert found["endpoint"]["idhash"] == identity
        # An unknown type is reported once, the id filter still finds the service.
        assert by_id.callback(20)["discoveryCode"] == -72
        assert by_id.callback(8)["ruxService"]["serviceId"] == real
        assert s.value(4, (P + "StopAdvertisingRUX", {"ruxService": {"serviceId": uuid, "type": HUB_TYPE}})) == 0
        for a in (by_type, by_id):
            lost = a.callback(9)
            assert lost["serviceId"] == real and lost["ruxService"]["serviceId"] == real
        assert elsewhere.callback(8, timeout=plain_time(0.5)) is None
    finally:
        for a in (by_type, by_id, elsewhere, s):
            a.close()


def connect(a, real, private=b""):
    a.send(6, (P + "ConnectService", {"ruxService": {"serviceId": real, "type": HUB_TYPE}, "privateData": private}))


def connected(a, s, uuid, real):
    """a connected to the server app s's service (its id uuid, the client's name for it real)."""
    connect(a, real)
    # The two apps speak over sockets of their own: the server accepts only once the runtime has
    # the request, or on a busy machine its accept can come first and find nothing to accept.
    assert a.statuses(1) == [13]
    s.send(12, (P + "ServerAcceptConnection", {"serviceId": uuid, "clientId": a.id}))
    a.send(18, (P + "ClientAcceptConnection", {"serviceId": real}))
    assert a.statuses(1) == [0]


def server_sees(s, code, cid):
    got = s.callback(10)
    assert got is not None
    req = got["ruxConnectServiceRequest"]
    assert (req["connResult"], req["clientId"]) == (code, cid), req


@pytest.mark.parametrize("service_first", [True, False])
def test_local_connect_request_response_and_blocks(rt, identity, service_first):
    a = client("cli00001")
    s, uuid = server_with_service()
    real = identity + "6"
    try:
        mark = rt.syslog.mark()
        connect(a, real, b"pd-secret")
        assert a.statuses(1) == [13]
        server_sees(s, 13, "cli00001")
        accept_service = (P + "ServerAcceptConnection", {"serviceId": uuid, "clientId": "cli00001"})
        accept_client = (P + "ClientAcceptConnection", {"serviceId": real})
        if service_first:
            s.send(12, accept_service)
            a.send(18, accept_client)
        else:
            a.send(18, accept_client)
            s.send(12, accept_service)
        assert a.statuses(1) == [0]
        server_sees(s, 0, "cli00001")

        # Request and response over the local connection.
        req = {"serviceId": real, "requestId": "r1", "clientId": "cli00001", "request": b"rq-secret"}
        a.send(5, (P + "Request", {"ruxRequest": req}))
        got = s.callback(8)["ruxRequest"]
        assert (got["serviceId"], got["requestId"], got["request"]) == (uuid, "r1", b"rq-secret")
        resp = {"code": 0, "requestId": "r1", "serviceId": uuid, "clientId": "cli00001", "response": b"rs-secret"}
        s.send(6, (P + "Response", {"ruxResponse": resp}))
        back = a.callback(10)["ruxResponse"]
        assert (back["requestId"], back["serviceId"], back["response"]) == ("r1", real, b"rs-secret")
        # Private data and payloads are logged by their length only.
        rt.syslog.wait(r"SMGR_ServiceManagerV2: response enter", mark=mark)
        assert not [l for l in rt.syslog.since(mark) if "secret" in l]

        # Blocks both ways, each completion reported to its sender.
        a.send(24, (P + "Block", {"ruxBlock": {"clientId": "cli00001", "serviceId": real, "sn": 7, "data": b"up"}}))
        blk = s.callback(21)["ruxBlock"]
        assert (blk["serviceId"], blk["sn"], blk["data"]) == (uuid, 7, b"up")
        assert a.callback(26)["ruxBlockSendResult"]["code"] == 0
        s.send(20, (P + "Block", {"ruxBlock": {"clientId": "cli00001", "serviceId": uuid, "sn": 9, "data": b"dn"}}))
        blk = a.callback(25)["ruxBlock"]
        assert (blk["serviceId"], blk["sn"], blk["data"]) == (real, 9, b"dn")
        assert s.callback(22)["ruxBlockSendResult"]["code"] == 0

        # Stopping the service: the client is told it is disconnected and that the service is gone.
        assert discover(a, [HUB_TYPE]) == 0
        assert a.callback(8)["ruxService"]["serviceId"] == real
        assert s.value(4, (P + "StopAdvertisingRUX", {"ruxService": {"serviceId": uuid, "type": HUB_TYPE}})) == 0
        assert 8 in a.statuses(1)
        assert a.callback(9)["serviceId"] == real
    finally:
        a.close()
        s.close()


def test_local_reject_and_closed_client(rt, identity):
    a, b = client("cli00001"), client("cli00002")
    s, uuid = server_with_service()
    real = identity + "6"
    try:
        # A reject by the service before the connection completes: 13, then 8; a late accept is dropped.
        connect(a, real)
        assert a.statuses(1) == [13]
        s.send(13, (P + "ServerRejectConnection", {"serviceId": uuid, "clientId": "cli00001"}))
        assert a.statuses(1) == [8]
        a.send(18, (P + "ClientAcceptConnection", {"serviceId": real}))
        assert a.callback(12, timeout=plain_time(0.5)) is None
        # Blocks and requests to a service this client is not connected to are refused.
        a.send(24, (P + "Block", {"ruxBlock": {"clientId": "cli00001", "serviceId": real, "sn": 1}}))
        assert a.callback(26)["ruxBlockSendResult"]["code"] == -15

        # A connected client that closes its connection is seen as disconnected by the service.
        connected(b, s, uuid, real)
        mark = rt.syslog.mark()
        b.close()
        rt.syslog.wait(r"SMGR_ServiceManagerV2: unRegisterRuxClient enter, id:cli00002", mark=mark)
        codes = []
        deadline = Deadline(60, "connection result 8 for cli00002")
        while 8 not in codes:
            deadline.check()
            got = s.callback(10)
            deadline.saw(got)
            assert got is not None, codes
            if got["ruxConnectServiceRequest"]["clientId"] == "cli00002":
                codes.append(got["ruxConnectServiceRequest"]["connResult"])
    finally:
        a.close()
        s.close()


def test_requests_blocks_and_event_responses_for_another_client_are_refused(rt, identity):
    owner, intruder = client("cli00001"), client("cli00002")
    s, uuid = server_with_service()
    real = identity + "6"
    try:
        mark = rt.syslog.mark()
        req = {"serviceId": real, "requestId": "r1", "clientId": "cli00001"}
        intruder.send(5, (P + "Request", {"ruxRequest": req}))
        intruder.send(24, (P + "Block", {"ruxBlock": {"clientId": "cli00001", "serviceId": real, "sn": 1}}))
        intruder.send(22, (P + "EventResponse", {"eventResponse": {"clientId": "cli00001", "serviceId": real}}))
        for what in ("request", "block", "event response"):
            rt.syslog.wait(r"RUXClientProcV2: client:cli00002, %s names client cli00001, refused" % what, mark=mark)
        assert not [l for l in rt.syslog.since(mark) if "SMGR_ServiceManagerV2: request enter" in l]
        # The owner's own request reaches the manager (and is refused there: not connected).
        owner.send(5, (P + "Request", {"ruxRequest": req}))
        rt.syslog.wait(r"SMGR_ServiceManagerV2: request enter", mark=mark)
        assert s.callback(8, timeout=plain_time(0.5)) is None
    finally:
        for a in (owner, intruder, s):
            a.close()
