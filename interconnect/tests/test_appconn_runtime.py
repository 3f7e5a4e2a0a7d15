"""The app connection, black box: the real ruxruntime in a second network namespace joined to the
test's by a veth pair, a server app registered and advertised through the pipe's server-app
messages, and the phone's own side of the app protocol (testing/phone_peer/app_conn.py) over the
CoAP attribute transport (testing/phone_peer/attributes.py; notifications land in the phone's own
governor server). A 1.3 phone writes through the per-operation URIs in JSON, a 1.6 phone in
batches in protobuf. The phone writes its device information, pairs, authenticates, reads the
settings and requests; the app's accept reaches it, the connection reaches CONNECTED, its payloads
reach the app, either side ends it; a second device at the phone's address is refused alone; a
reconnect with the stored key skips pairing; a phone's misbehaviours change nothing."""
import base64
import json
import struct
import time

import pytest

import app_runtimes
import rux_ipc
from app_runtimes import FarDaemon
from phone_peer import app_conn
from phone_peer.attributes import Phone as CoapPhone, coap_message
from phone_peer.governor_peer import PeerGovernor
from time_scale import TIME_SCALE
from veth_pair import VethPair

P = "IPCParam."
R = "RUXServiceProto."
PHONE_IP, RT_IP = "10.231.13.1", "10.231.13.2"
APP = 6
SUFFIX = "-09da-4bed-9652-f507366fcfc5"
PHONE_ID = "phone-id-hash-1"
ATTR_STATUS = 10
VERSIONS = [pytest.param((1, 3), id="json-1.3"), pytest.param((1, 6), id="protobuf-1.6")]


def unframe(value):
    assert value is not None and len(value) >= 2, value
    n = struct.unpack("<H", value[:2])[0]
    assert n == len(value) - 2, value
    return value[2:]


class Device:
    """One connecting device: its protocol state, its CoAP requests, its notification inbox."""

    def __init__(self, name, id_hash, version, port, uri=None):
        self.proto = app_conn.Phone(name, id_hash, version)
        self.uri = version < (1, 5) if uri is None else uri
        self.port = port
        self.coap = CoapPhone(RT_IP, 56666)
        self.inbox = PeerGovernor(PHONE_IP, port, version)
        self.handles = {}
        self.seen = 0

    def close(self):
        self.coap.close()
        self.inbox.close()

    def uuid(self, number, app=APP):
        return "%04x%04x%s" % (app, number, SUFFIX)

    def handle(self, number):
        if number not in self.handles:
            answer, body = self.coap.find(self.uuid(number))
            assert answer.status == 205, number
            self.handles[number] = json.loads(body)["handle"]
        return self.handles[number]

    def write(self, number, value):
        framed = struct.pack("<H", len(value)) + value
        if self.uri:
            return self.coap.write(self.handle(number), framed, port=self.port).status
        answer, _ = self.coap.batch(coap_message(1, APP << 16 | number, framed, port=self.port,
                                                 id_hash=self.proto.id_hash[:3].encode()))
        return answer.status

    def read(self, number, app=APP):
        """The unframed value, or b"" when the attribute answered none."""
        if self.uri:
            answer, body = self.coap.read(self.uuid(number, app))
            value = json.loads(body).get("value") if answer.status == 205 and body else None
            return unframe(base64.b64decode(value)) if value else b""
        _, responses = self.coap.batch(coap_message(0, app << 16 | number, port=self.port,
                                                    id_hash=self.proto.id_hash[:3].encode()))
        value = responses[0]["value"] if responses else None
        return unframe(value) if value else b""

    def notes(self, number, timeout=10.0):
        """The values notified to attribute number since the last call, waiting for one."""
        def matching():
            out = []
            for target, value, _ in self.inbox.writes[self.seen:]:
                if target in (self.handles.get(number), APP << 16 | number):
                    out.append(unframe(value))
            return out
        self.inbox.wait(lambda: matching(), timeout)
        got = matching()
        self.seen = len(self.inbox.writes)
        return got

    def conn_names(self, timeout=10.0):
        return [self.proto.read_conn_msg(v)[0] for v in self.notes(9, timeout)]

    def status(self, expect=None, timeout=5.0):
        """The connection status the phone reads; with expect, read until it shows that one (the
        app hears of a change from inside the state change, before its end)."""
        end = time.monotonic() + timeout * TIME_SCALE
        while True:
            raw = self.read(ATTR_STATUS)
            if len(raw) > 1:
                raw = app_conn.aes_decrypt(self.proto.ltk, raw)
            if expect is None or raw[0] == expect or time.monotonic() > end:
                return raw[0]


class ServerApp(app_runtimes.ServerApp):
    """The server process on the pipe: its service advertised over a soft AP link and the
    connection reports it gets."""

    def __init__(self):
        super().__init__(comm_type=4)

    def status(self):
        """The next connection report: (connResult, clientId, endpoint)."""
        m = self.next(10, P + "OnConnectServiceRequest", timeout=10)["ruxConnectServiceRequest"]
        return m.get("connResult", 0), m.get("clientId", ""), m.get("endpoint", {})

    def send(self, msg_type, name, client_id):
        self.ipc.send(rux_ipc.CLASS_SERVER, msg_type, (P + name, {"serviceId": self.service, "clientId": client_id}),
                      client_id="srvA")


@pytest.fixture
def rt(stub_device, syslog):
    with VethPair(near=PHONE_IP, far=RT_IP, name="apj") as pair:
        d = FarDaemon(syslog, pair.run)
        try:
            d.wait_listening()
            d.app = ServerApp()
            d.devices = []
            yield d
            d.app.close()
            for dev in d.devices:
                dev.close()
        finally:
            d.stop()


def device(rt, name, id_hash, version, port=56666, **kw):
    dev = Device(name, id_hash, version, port, **kw)
    rt.devices.append(dev)
    return dev


def own_short(dev):
    """The runtime's short id hash: the first three bytes of its published id hash."""
    return dev.read(4, app=0)[:3]


def pair_and_auth(dev, short):
    assert dev.write(12, dev.proto.device_info()) in (204, 205)
    dev.write(8, dev.proto.pair_write(short))
    assert dev.proto.pair_answer(dev.read(8)) is not None
    dev.write(13, dev.proto.auth_write(short))
    assert dev.proto.auth_answer(dev.read(13))


def request(dev, client_id, now):
    comm = rux_ipc.encode(R + "CommunicationData", {"clientId": client_id})
    curr = app_conn.curr_setting(dev.proto.protobuf, prv=comm)
    dev.write(9, dev.proto.request(now, curr, app_conn.curr_setting(dev.proto.protobuf)))


def connect(rt, dev, now, compare=True):
    """Request, the app's accept, the phone's accept: CONNECTED. The app's id of the client."""
    request(dev, "phone-app", now)
    code, client_id, ep = rt.app.status()
    assert code == 13 and client_id.endswith(":phone-app"), (code, client_id)
    assert bool(ep.get("compareNum")) == compare
    if compare:
        assert ep["compareNum"] == dev.proto.compare_value[:3].hex()  # both show the same digits
    rt.app.send(12, "ServerAcceptConnection", client_id)
    assert dev.conn_names() == ["MSG_CON_REMOTE_ACCEPT_CONNECTION"]
    dev.write(9, dev.proto.conn_msg("MSG_CON_REMOTE_ACCEPT_CONNECTION", "", now + 1))
    assert rt.app.status()[0] == 0
    assert dev.status(8) == 8
    return client_id


@pytest.mark.parametrize("version", VERSIONS)
def test_connection_payloads_second_device_and_disconnects(rt, version):
    phone = device(rt, "phone", PHONE_ID, version)
    short = own_short(phone)
    pair_and_auth(phone, short)
    # The settings the app offers, in the phone's encoding, under the channel's key.
    assert phone.read(5) and phone.read(6)
    client_id = connect(rt, phone, 1000)

    # Two payloads back to back in the same millisecond: both reach the app.
    mark = rt.syslog.mark()
    for data in (b"one", b"two"):
        assert phone.write(11, phone.proto.payload(data, 2000)) in (204, 205)
    rt.syslog.wait(r"SMGR_ByoServiceAgent: onPayloadReceived: appId 6", mark=mark, count=2)

    # A second device at the phone's address asks while the connection lives: it alone hears the
    # refusal, the live connection and the app are untouched.
    intruder = device(rt, "intruder", "second-device", version, port=56667, uri=True)
    intruder.proto.encrypted = False
    mark = rt.syslog.mark()
    intruder.handle(9)
    intruder.write(9, intruder.proto.conn_msg("MSG_CON_REQUEST_CONNECTION",
                                             json.dumps({"name": "intruder", "idHash": "second-device"}), 5))
    refusals = intruder.notes(9)
    assert [json.loads(r) for r in refusals] == [{"msg": "MSG_CON_REMOTE_REJECT_CONNECTION"}]
    assert phone.status() == 8
    assert rt.syslog.count(r"SMGR_ByoServiceAgent: onDisconnection", mark) == 0
    assert phone.write(11, phone.proto.payload(b"three", 3000)) in (204, 205)
    rt.syslog.wait(r"SMGR_ByoServiceAgent: onPayloadReceived: appId 6", mark=mark)

    # The phone ends it: the app hears of it.
    phone.write(9, phone.proto.conn_msg("MSG_CON_REMOTE_DISCONNECT", "", 4000))
    assert rt.app.status()[0] == 8
    assert phone.status(0) == 0

    # Back with the stored key: authentication alone, no pairing, no compare number. The app ends
    # it this time: the phone hears of it.
    phone.proto.encrypted = False
    phone.write(13, phone.proto.auth_write(short))
    assert phone.proto.auth_answer(phone.read(13))
    mark = rt.syslog.mark()
    client_id = connect(rt, phone, 5000, compare=False)
    assert rt.syslog.count(r"RemoteAppClient: pair", mark) == 0
    rt.app.send(14, "ServerDisconnectClient", client_id)
    assert phone.conn_names() == ["MSG_CON_REMOTE_DISCONNECT"]
    assert rt.app.status()[0] == 8


@pytest.mark.parametrize("version", VERSIONS)
def test_repairing_and_misbehaving_phone(rt, version):
    phone = device(rt, "phone", PHONE_ID, version)
    short = own_short(phone)
    pair_and_auth(phone, short)
    first_key = phone.proto.ltk
    # Pairing again, even with the same phone nonce, gives another key.
    phone.write(8, phone.proto.pair_write(short, na=phone.proto.na))
    assert phone.proto.pair_answer(phone.read(8)) not in (None, first_key)
    phone.write(13, phone.proto.auth_write(short))
    assert phone.proto.auth_answer(phone.read(13))

    rows = [("challenge of the wrong size", 13, phone.proto.auth_write(short, size=16),
             "auth w failed 005, wrong random size")]
    if phone.proto.protobuf:
        rows.append(("pairing naming another device", 8, phone.proto.pair_write(b"zzz"),
                     "pair failed, idhash not equal."))
    bad = b"\xff\xfe"
    rows += [("garbage device information", 12, b"{not json", "Ignore Device Info. Json exception"),
             ("garbage pairing", 8, bad, "parse fromArray failed!" if phone.proto.protobuf else "Json exception"),
             ("garbage authentication", 13, bad,
              "parse fromArray failed!" if phone.proto.protobuf else "auth w failed 007, exception"),
             ("garbage connection message", 9, bad,
              "parse fromArray failed!" if phone.proto.protobuf else "Msg is ignored. Exception"),
             ("garbage payload", 11, app_conn.aes_encrypt(phone.proto.ltk, bad),
              "parse fromArray failed!" if phone.proto.protobuf else "Ignore received payload")]
    for what, number, value, line in rows:
        mark = rt.syslog.mark()
        phone.write(number, value)
        rt.syslog.wait(line.replace(".", r"\.").replace("(", r"\("), mark=mark)
        assert phone.status() == 0, what
    # Still serving: a whole exchange after all that.
    pair_and_auth(phone, short)
    connect(rt, phone, 9000)
