"""The interconnect runtime's side of its IPC pipe, for testing the client library and its users,
written from the message tables alone over the hand-written codec of rux_ipc (no generated code,
nothing shared with the production encoder).

It listens on the runtime's pipe path (inside a test's own namespace), answers the synchronous
calls (registration, unregistration, discovery start and stop, the version text and the API
level), answers each block fragment with its result, and records every frame it receives, raw and
decoded. A test sends notifications in the order it wants, makes the emulator silent for some or
all calls, sends a frame with a bad header, or drops the pipe.

    emu = RuntimeEmulator().start()
    emu.wait_request(1, 1)                       # a registration came
    emu.found("KHGL0071", service("svc-1"))      # a found-service notification
    emu.drop()                                   # the pipe goes away
"""
import os
import socket
import struct
import threading
import time

import rux_ipc
from rux_ipc import CLASS_BASIC_INFO, CLASS_CLIENT, MODE_NO_ANSWER, MODE_REQUEST, MODE_RESPONSE
from time_scale import TIME_SCALE

# Client-class message types.
REGISTER, UNREGISTER, START_DISCOVERY, STOP_DISCOVERY = 1, 2, 3, 4
CONNECT_SERVICE, ACCEPT_CONNECTION, CLIENT_BLOCK = 6, 18, 24
ON_SERVICE_FOUND, ON_SERVICE_LOST, ON_RESPONSE, ON_EVENT = 8, 9, 10, 11
ON_CONNECT_RESPONSE, ON_INVITE, ON_INVITATION_ACCEPTED = 12, 13, 14
ON_DISCOVERY_RESULT, ON_SUBSCRIBE_RESULT, ON_ACCOUNT_CHANGED = 20, 21, 23
ON_BLOCK, ON_BLOCK_RESULT = 25, 26
# Basic-information types.
GET_VERSION, GET_API_LEVEL = 2, 3

FRAG_HEADER = ">BBHIII"  # version, header length, payload length, offset, block id, total length
FRAG_HEADER_SIZE = 16


def fragment(payload, offset, block_id, total, version=1, header_len=16, payload_len=None):
    """One block fragment: the 16-byte big-endian header, padding up to header_len, the payload."""
    n = len(payload) if payload_len is None else payload_len
    head = struct.pack(FRAG_HEADER, version, header_len, n, offset, block_id, total)
    return head + b"\0" * max(0, header_len - FRAG_HEADER_SIZE) + bytes(payload)


def split_fragment(data):
    """(header dict, payload) of a fragment the client sent."""
    v, hl, n, off, bid, total = struct.unpack_from(FRAG_HEADER, data)
    return {"version": v, "header_len": hl, "payload_len": n, "offset": off, "block_id": bid,
            "total_len": total}, data[hl:hl + n]


def service(service_id, type_="urn:test:service:central:1", name="", **endpoint):
    """A RUXServiceProto.RUXService dict."""
    ep = rux_ipc.new("RUXServiceProto.Endpoint", **endpoint) if endpoint else None
    return rux_ipc.new("RUXServiceProto.RUXService", serviceId=service_id, type=type_, name=name, endpoint=ep)


class Received:
    """One frame from the client: its body as sent and the decoded envelope and parameters."""

    def __init__(self, body):
        self.body = body
        self.env = rux_ipc.parse_envelope(body)
        self.msg_class = self.env["msg_class"]
        self.msg_type = self.env["msg_type"]
        self.msg_mode = self.env["msg_mode"]
        self.msg_id = self.env["msg_id"]
        self.client_id = self.env["client_id"]
        kind = rux_ipc.param_type(self.msg_class, self.msg_type)
        self.params = None  # also when the parameters do not decode: the raw body is kept
        if kind and self.env["packed_para"]:
            try:
                self.params = rux_ipc.decode(kind, self.env["packed_para"])
            except rux_ipc.DecodeError:
                pass

    def __repr__(self):
        return "<%d/%d mode %d id %d %r>" % (self.msg_class, self.msg_type, self.msg_mode, self.msg_id, self.params)


class RuntimeEmulator:
    def __init__(self, path=rux_ipc.PIPE_PATH, version="2.10.57", api_level=4, register_result=0):
        self.path = path
        self.version = version
        self.api_level = api_level
        self.register_result = register_result
        # (class, type) pairs whose calls get no reply; None in the set silences every call.
        self.silent = set()
        # (class, type) -> seconds to wait before replying.
        self.delay = {}
        # A fragment's result: a function of (Received, fragment header) giving the code, or None
        # for no result at all.
        self.frag_result = lambda rec, header: 0
        self.received = []
        self.connections = 0
        self.cond = threading.Condition()
        self.conn = None
        self.listener = None
        self.next_id = 1000
        self.send_lock = threading.Lock()

    # --- life cycle -------------------------------------------------------------------------------

    def start(self):
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(4)
        threading.Thread(target=self._accept, args=(self.listener,), daemon=True).start()
        return self

    def stop(self):
        if self.listener:
            self.listener.close()
            self.listener = None
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.drop()

    def _accept(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with self.cond:
                self.conn = conn
                self.connections += 1
                self.cond.notify_all()
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        reader = rux_ipc.FrameReader()
        while True:
            try:
                data = conn.recv(1 << 16)
            except OSError:
                data = b""
            if not data:
                with self.cond:
                    if self.conn is conn:
                        self.conn = None
                    self.cond.notify_all()
                return
            for body in reader.feed(data):
                rec = Received(body)
                with self.cond:
                    self.received.append(rec)
                    self.cond.notify_all()
                self._answer(rec)

    # --- answers ------------------------------------------------------------------------------------

    def _answer(self, rec):
        if rec.msg_class == CLASS_CLIENT and rec.msg_type == CLIENT_BLOCK and rec.params:
            header, _ = split_fragment(rec.params["ruxBlock"]["data"])
            code = self.frag_result(rec, header)
            if code is not None:
                blk = rec.params["ruxBlock"]
                self.send(CLASS_CLIENT, ON_BLOCK_RESULT, rec.client_id, ("IPCParam.OnBlockSendResult", {
                    "ruxBlockSendResult": rux_ipc.new("RUXServiceProto.RUXBlockSendResult",
                                                      serviceId=blk["serviceId"], clientId=blk["clientId"],
                                                      sn=blk["sn"], code=code)}))
            return
        if rec.msg_mode != MODE_REQUEST:
            return
        key = (rec.msg_class, rec.msg_type)
        if None in self.silent or key in self.silent:
            return
        if key == (CLASS_BASIC_INFO, GET_VERSION):
            value = ("rux.runtime.ipc.StringValue", {"value": self.version})
        elif key == (CLASS_BASIC_INFO, GET_API_LEVEL):
            value = ("rux.runtime.ipc.IntValue", {"value": self.api_level})
        elif key == (CLASS_CLIENT, REGISTER):
            value = ("rux.runtime.ipc.IntValue", {"value": self.register_result})
        elif rec.msg_class == CLASS_CLIENT and rec.msg_type in (UNREGISTER, START_DISCOVERY, STOP_DISCOVERY):
            value = ("rux.runtime.ipc.IntValue", {"value": 0})
        else:
            return
        delay = self.delay.get(key)
        if delay:
            threading.Timer(delay, self.reply, (rec, value)).start()
        else:
            self.reply(rec, value)

    def reply(self, rec, value):
        """The reply to a call: a copy of the request with msg_mode 2 and sync_id its msg_id."""
        self.send(rec.msg_class, rec.msg_type, rec.client_id, value, msg_mode=MODE_RESPONSE, sync_id=rec.msg_id)

    # --- sending -----------------------------------------------------------------------------------

    def send_raw(self, data):
        with self.send_lock:
            conn = self.conn
            if conn is None:
                return False
            try:
                conn.sendall(data)
            except OSError:
                return False
            return True

    def send(self, msg_class, msg_type, client_id, params=b"", msg_mode=MODE_NO_ANSWER, sync_id=0):
        """One envelope; params is (type name, dict) or raw bytes."""
        if isinstance(params, tuple):
            params = rux_ipc.encode(params[0], rux_ipc.new(params[0], **params[1]))
        with self.cond:
            msg_id = self.next_id
            self.next_id += 1
        return self.send_raw(rux_ipc.frame(rux_ipc.envelope(msg_id, msg_class, msg_type, client_id, msg_mode,
                                                            sync_id, packed_para=params)))

    def found(self, client_id, svc):
        return self.send(CLASS_CLIENT, ON_SERVICE_FOUND, client_id, ("IPCParam.OnServiceFound", {"ruxService": svc}))

    def lost(self, client_id, svc):
        return self.send(CLASS_CLIENT, ON_SERVICE_LOST, client_id,
                         ("IPCParam.OnServiceLost", {"ruxService": svc, "serviceId": svc["serviceId"]}))

    def discovery_result(self, client_id, code):
        return self.send(CLASS_CLIENT, ON_DISCOVERY_RESULT, client_id, ("IPCParam.OnDiscoveryResult",
                                                                        {"discoveryCode": code}))

    def connect_response(self, client_id, service_id, code, endpoint=None, conn_param=None):
        resp = rux_ipc.new("RUXServiceProto.RUXConnectServiceResponse", connResult=code, serviceId=service_id,
                           endpoint=endpoint, connParam=conn_param, clientId=client_id)
        return self.send(CLASS_CLIENT, ON_CONNECT_RESPONSE, client_id,
                         ("IPCParam.OnConnectServiceResponse", {"ruxConnectServiceResponse": resp}))

    def invite(self, client_id, code, invite_str):
        return self.send(CLASS_CLIENT, ON_INVITE, client_id, ("IPCParam.OnInviteConnection",
                                                              {"invitationCode": code, "inviteStr": invite_str}))

    def invitation_accepted(self, client_id, svc):
        return self.send(CLASS_CLIENT, ON_INVITATION_ACCEPTED, client_id,
                         ("IPCParam.OnInvitationAccepted", {"ruxService": svc}))

    def block_fragment(self, client_id, service_id, data, sn=0):
        """One incoming fragment (type 25) of a block from service_id."""
        blk = rux_ipc.new("RUXServiceProto.RUXBlock", clientId=client_id, serviceId=service_id, sn=sn, data=data)
        return self.send(CLASS_CLIENT, ON_BLOCK, client_id, ("IPCParam.Block", {"ruxBlock": blk}))

    def bad_frame(self):
        """A frame whose header is not the pipe's magic."""
        return self.send_raw(b"\x12\x34" + struct.pack("<I", 4) + b"oops")

    def drop(self):
        """Closes the pipe connection."""
        with self.send_lock:
            conn, self.conn = self.conn, None
        if conn:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    # --- waiting -----------------------------------------------------------------------------------

    def wait(self, pred, timeout=10.0, what="condition"):
        end = time.monotonic() + timeout * TIME_SCALE
        with self.cond:
            while not pred():
                left = end - time.monotonic()
                assert left > 0, "emulator: no %s; received %r" % (what, self.received[-20:])
                self.cond.wait(left)

    def wait_connected(self, count=1):
        self.wait(lambda: self.connections >= count and self.conn is not None, what="connection")

    def requests(self, msg_class=None, msg_type=None):
        with self.cond:
            return [r for r in self.received if (msg_class is None or r.msg_class == msg_class)
                    and (msg_type is None or r.msg_type == msg_type)]

    def wait_request(self, msg_class, msg_type, count=1):
        self.wait(lambda: len([r for r in self.received if r.msg_class == msg_class and r.msg_type == msg_type])
                  >= count, what="request %d/%d x%d" % (msg_class, msg_type, count))
        return self.requests(msg_class, msg_type)
