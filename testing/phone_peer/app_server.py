"""The phone as the advertising side of one app, answering a runtime that connects to it: the
phone's governor server (governor_peer.PeerGovernor, batched protocol of a 1.6 peer) with the app's
attributes behind it, driven by app_conn.Advertiser. Writes of pairing, authentication, device
information, connection messages and payloads are taken as they arrive; reads of pairing,
authentication, settings and the long id hash are answered from what was kept; connection
messages and payloads go back to the runtime as notifications on its own governor.

With an account (a factory of handshake.Side, e.g. DeviceCredentials.side), a pairing write that
is a handshake message (its first field a session id, not a version) is answered as the accepting
side of the signed key agreement: the hello's reply is what the next pairing read returns, and a
final message that passes leaves the ECDH secret as the key authentication then uses; a final
message that fails leaves the key as it was and is counted in handshake_failures. With
hs_fault "unbound" the reply's signed data names another key pair than this exchange's, as a
relay in the middle of the exchange would have to send.

Several apps may share the one governor (app is an id or a list of them); notifications go to the
app last written to unless another is named.

A fault for the pairing write, "stall", leaves that write unanswered (the CoAP exchange never
completes); the other faults are app_conn.Advertiser's."""
import struct
import time

from cryptography.hazmat.primitives.asymmetric import ec

from phone_peer import app_conn, coap, handshake
from phone_peer.attributes import Phone, coap_message
from phone_peer.governor_peer import PeerGovernor, coap_response, read_messages, HEARTBEAT
from phone_peer.protowire import bytes_field

SETTING_SUPP, SETTING_CURR, PAIR, CONN_MSG, PAYLOAD, DEVICE_INFO, AUTH = 5, 6, 8, 9, 11, 12, 13
ID_HASH = 4


def frame(value):
    return struct.pack("<H", len(value)) + value


def unframe(value):
    if len(value) < 2 or struct.unpack("<H", value[:2])[0] != len(value) - 2:
        raise ValueError("bad frame")
    return value[2:]


class AdvertisingPeer(PeerGovernor):
    def __init__(self, app, id_hash, host, port, runtime, ipv4="", account=None):
        self.apps = (app,) if isinstance(app, int) else tuple(app)
        self.app = self.apps[0]
        self.account = account
        self.side = None            # the handshake under way, with an account
        self.hs_reply = None        # its answer to the hello, for the next pairing read
        self.handshake_failures = 0
        self.hs_fault = None
        self.id_hash = id_hash
        self.proto = app_conn.Advertiser(id_hash[:3].encode())
        self.runtime = runtime  # (ip, port) of the runtime's governor
        self.own_port = port
        self.stall = False
        self.stalled = set()  # (mid, token) of exchanges left unanswered, retransmissions included
        self.ipv4 = ipv4
        self.inbox = []      # ("msg", name, payload) and ("payload", bytes) in arrival order
        self.device_info = None
        self.supp_record = None  # a supported setting of the phone's own (e.g. phone_peer.wifi_settings)
        self.curr_record = None  # and a current setting of its own (e.g. wifi_settings.soft_ap)
        super().__init__(host, port, (1, 6))

    # ---- what the runtime asks ----
    def _handle(self, msg, addr):
        # A stalled exchange stays stalled: the runtime's retransmissions of it may still arrive
        # after the fault is lifted, and must not land as a late pairing write.
        if (msg.mid, msg.token) in self.stalled:
            return
        if self.stall and msg.code == coap.POST and msg.payload:
            for m in read_messages(msg.payload):
                if m["type"] == 1 and m["target"] & 0xFFFF == PAIR:
                    with self.cond:
                        self.stalled.add((msg.mid, msg.token))
                        self.requests.append((msg.code, "stalled", [], msg.payload, msg))
                        self.cond.notify_all()
                    return
        super()._handle(msg, addr)

    def _batch(self, body, addr):
        out = b""
        for m in read_messages(body):
            target = m["target"]
            if target & 0xFFFF == HEARTBEAT:
                with self.cond:
                    self.heartbeats += 1
                    self.cond.notify_all()
                return self.heartbeat_status, bytes_field(1, coap_response(m["type"], target))
            if m["type"] == 0:
                value = self._read(target >> 16, target & 0xFFFF)
                out += bytes_field(1, coap_response(0, target, has_value=True, value=frame(value) if value else b""))
            else:
                if target >> 16 in self.apps:
                    self.app = target >> 16
                try:
                    self._write(target & 0xFFFF, unframe(m["value"]))
                except ValueError:
                    pass
                out += bytes_field(1, coap_response(m["type"], target))
        return 204, out

    def _read(self, app, number):
        p = self.proto
        if app == 0 and number == ID_HASH:
            return self.id_hash.encode()
        if app not in self.apps:
            return b""
        if number == PAIR:
            if self.hs_reply is not None:
                reply, self.hs_reply = self.hs_reply, None
                return reply
            return p.pair_read()
        if number == AUTH:
            return p.auth_read()
        if number == SETTING_SUPP:
            return p.seal(self.supp_record if self.supp_record is not None else app_conn.supp_setting(2, self.ipv4))
        if number == SETTING_CURR:
            return p.seal(self.curr_record if self.curr_record is not None else app_conn.curr_setting(True, 2, self.ipv4))
        return b""

    def _write(self, number, value):
        p = self.proto
        event = None
        if number == PAIR:
            if not self._handshake(value):
                p.on_pair_write(value)
        elif number == AUTH:
            p.on_auth_write(value)
        elif number == DEVICE_INFO:
            self.device_info = value
        elif number == CONN_MSG:
            got = p.on_conn_msg(value)
            if got:
                event = ("msg",) + got
        elif number == PAYLOAD:
            data = None
            try:
                data = p.on_payload(value)
            except ValueError:
                pass
            if data is not None:
                event = ("payload", data)
        with self.cond:
            self.writes.append((number, value, None))
            if event:
                self.inbox.append(event)
            self.cond.notify_all()

    def _handshake(self, value):
        """True when the pairing write was a handshake message (taken here)."""
        if self.account is None or not value or value[0] != 0x0A:  # field 1, length-delimited
            return False
        try:
            msg = handshake.decode(value)
        except (ValueError, UnicodeDecodeError):
            return True
        if msg.get("messageType", 0) == 0:
            self.side = self.account()
            _, reply = self.side.on_client_hello(msg)
            if self.hs_fault == "unbound" and self.side.shared:
                other = handshake.der_public_key(ec.generate_private_key(ec.SECP256R1()))
                reply = self.side.message(other + msg.get("publicKey", b""), self.side.shared)
            self.hs_reply = handshake.encode(reply)
        elif self.side is not None:
            side, self.side = self.side, None
            if side.auth_client(msg) == 0:
                self.proto.ltk = side.shared
                self.proto.tes = False
            else:
                self.handshake_failures += 1
        return True

    # ---- what the phone's app does ----
    def next_event(self, kind, timeout=20.0):
        """The first event of that kind not yet taken."""
        def first():
            for i, e in enumerate(self.inbox):
                if e[0] == kind:
                    return i
            return None
        with self.cond:
            assert self.cond.wait_for(lambda: first() is not None, timeout), "no %s from the runtime" % kind
            return self.inbox.pop(first())

    def notify(self, number, value, app=None):
        """A notification to the runtime; the answer's CoAP status."""
        phone = Phone(*self.runtime)
        try:
            answer, _ = phone.batch(coap_message(2, (app or self.app) << 16 | number, frame(value), port=self.own_port,
                                                 id_hash=self.id_hash[:3].encode()))
            return answer.status
        finally:
            phone.close()

    def send_msg(self, name, payload=""):
        return self.notify(CONN_MSG, self.proto.conn_msg(name, time.monotonic_ns() // 1000, payload))

    def send_payload(self, data):
        return self.notify(PAYLOAD, self.proto.payload(data, time.monotonic_ns() // 1000))

