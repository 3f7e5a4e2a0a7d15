"""The phone's CoAP governor server, answering a runtime's client side: as a peer of version 1.4 it
serves the URI protocol (find, read, write, notification on/off), as 1.5 the protocol entry "32"
(CoapMessages in, CoapResponses out, the heartbeat target 0x0FFF included). Uploads come in
Block1 blocks under one token; answers above 1024 bytes go out in Block2 blocks.

A script decides how it answers: "normal", "silent" (never a byte), "reset" (RST), "fail" (4.04
with a text), "emptyack" (an empty ACK and never the response), "block512" (asks for 512-byte
Block1 blocks), "foreign" (first a confirmable answer under a token the client never used, then
the real one; the client's resets are counted in `resets`), "late" (as normal, but the answer to
each later block of an upload or of an answer is followed by the answer to the block before it
again, as a link that reorders datagrams delivers them); "upload_status" sets the status that ends
every Block1 upload. Every request is kept in `requests` as (method, path, queries, payload, message)."""
import base64
import json
import socket
import threading

from phone_peer import coap
from phone_peer.protowire import bytes_field, fields, int_field, signed32

HEARTBEAT = 0x0FFF


def coap_response(mtype, target, answered=True, has_value=False, value=b""):
    return (int_field(1, mtype) + int_field(2, target) + int_field(3, 1 if answered else 0) +
            int_field(4, 1 if has_value else 0) + bytes_field(5, value))


def read_messages(raw):
    """CoapMessages as a list of dicts: type, target, value, ip, port, id_hash."""
    out = []
    for number, _, body in fields(raw, fixed=False):
        if number != 1:
            continue
        m = {"type": 0, "target": 0, "value": b"", "ip": 0, "port": 0, "id_hash": b""}
        for n, _, v in fields(body, fixed=False):
            key = {1: "type", 2: "target", 3: "value", 4: "ip", 5: "port", 6: "id_hash"}.get(n)
            if key in ("type", "target", "ip", "port"):
                m[key] = signed32(v)
            elif key:
                m[key] = v
        out.append(m)
    return out


class PeerGovernor:
    def __init__(self, host="0.0.0.0", port=56666, version=(1, 5)):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.sock.settimeout(0.2)
        self.version = version
        self.attrs = {}  # uuid -> [handle, properties, value]
        self.mode = "normal"
        self.heartbeat_status = 204
        self.requests = []
        self.heartbeats = 0
        self.resets = 0
        self.writes = []        # (handle or target, value, query or port)
        self.subscriptions = {}  # handle -> notify flag
        self.uploads = {}       # token -> bytes so far
        self.answers = {}       # token -> whole answer body being served by Block2
        self.mid = 0x7000
        self.last_answer = {}   # late: token -> the last answer sent under it
        self.upload_status = None  # the status that ends every Block1 upload; None: the served one
        self._out = []
        self.cond = threading.Condition()
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()

    def add(self, uuid, handle, properties=0x1A, value=b""):
        self.attrs[uuid] = [handle, properties, value]

    def wait(self, pred, timeout=10.0):
        with self.cond:
            assert self.cond.wait_for(pred, timeout), "peer condition not met"

    def _run(self):
        while not self.stop:
            try:
                raw, addr = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                msg = coap.Message(raw)
            except (ValueError, IndexError):
                continue
            if msg.type == coap.RST:
                with self.cond:
                    self.resets += 1
                    self.cond.notify_all()
                continue
            if msg.type != coap.CON or msg.code == 0:
                continue
            self._handle(msg, addr)

    def _send(self, addr, mtype, code_byte, mid, token=b"", options=(), payload=b""):
        raw = coap.encode(mtype, code_byte, mid, token, options, payload)
        self._out.append(raw)
        self.sock.sendto(raw, addr)

    def _answer(self, msg, addr, status, payload=b"", options=()):
        """A piggybacked answer; bodies above 1024 bytes as Block2 blocks fetched by the client."""
        b2 = msg.opt(coap.BLOCK2)
        if b2 is not None:
            num, _, szx = coap.read_block(b2)
            body = self.answers.get(msg.token, b"")
        else:
            num, szx, body = 0, 6, payload
        if len(body) > 1024 or num:
            size = 1 << (szx + 4)
            chunk = body[num * size:(num + 1) * size]
            more = (num + 1) * size < len(body)
            if more:
                self.answers[msg.token] = body
            else:
                self.answers.pop(msg.token, None)
            options = list(options) + [(coap.BLOCK2, coap.block(num, more, szx))]
            payload = chunk
        self._send(addr, coap.ACK, coap.code(status), msg.mid, msg.token, options, payload)

    def _handle(self, msg, addr):
        self._out = []
        self._handle_one(msg, addr)
        if self.mode != "late" or not self._out:
            return
        option = msg.opt(coap.BLOCK1) if msg.opt(coap.BLOCK1) is not None else msg.opt(coap.BLOCK2)
        previous, self.last_answer[msg.token] = self.last_answer.get(msg.token), self._out[-1]
        if previous is not None and option is not None and coap.read_block(option)[0] > 0:
            self.sock.sendto(previous, addr)

    def _handle_one(self, msg, addr):
        path = "/".join(v.decode() for n, v in msg.options if n == coap.URI_PATH)
        queries = [v.decode() for n, v in msg.options if n == coap.URI_QUERY]
        with self.cond:
            self.requests.append((msg.code, path, queries, msg.payload, msg))
            self.cond.notify_all()
        mode = self.mode
        if mode == "silent":
            return
        if mode == "reset":
            self._send(addr, coap.RST, 0, msg.mid)
            return
        if mode == "emptyack":
            self._send(addr, coap.ACK, 0, msg.mid)
            return
        if mode == "foreign":
            self.mid = (self.mid + 1) & 0xFFFF
            self._send(addr, coap.CON, coap.code(205), self.mid, b"\xee\xee\xee\xee")
        if mode == "fail":
            self._send(addr, coap.ACK, coap.code(404), msg.mid, msg.token, (), b"no such thing")
            return
        # Block1 uploads: collect under the token, acknowledge each block with 2.31.
        b1 = msg.opt(coap.BLOCK1)
        body = msg.payload
        if b1 is not None:
            num, more, szx = coap.read_block(b1)
            if mode == "block512" and szx > 5 and num == 0:
                # Takes the whole first block and asks for 512-byte blocks from here on; the client
                # goes on at the 512-byte block that follows the bytes it sent (block 2).
                self.uploads[msg.token] = body
                self._send(addr, coap.ACK, coap.code(231), msg.mid, msg.token, [(coap.BLOCK1, coap.block(1, True, 5))])
                return
            size = 1 << (szx + 4)
            have = self.uploads.get(msg.token, b"")
            if len(have) == num * size:
                have += body
            self.uploads[msg.token] = have
            if more:
                self._send(addr, coap.ACK, coap.code(231), msg.mid, msg.token, [(coap.BLOCK1, coap.block(num, True, szx))])
                return
            body = self.uploads.pop(msg.token)
        status, payload = self._serve(msg, addr, path, queries, body)
        if b1 is not None and self.upload_status:
            status, payload = self.upload_status, b""
        opts = [(coap.BLOCK1, b1)] if b1 is not None else []
        self._answer(msg, addr, status, payload, opts)

    def _serve(self, msg, addr, path, queries, body):
        if msg.opt(coap.BLOCK2) is not None and coap.read_block(msg.opt(coap.BLOCK2))[0] > 0:
            return 205, b""  # a later block of an answer kept under the token
        query = "&".join(queries)
        if path == "32" and msg.code == coap.POST:
            return self._batch(body, addr)
        if path == "gatt-characteristics" and msg.code == coap.GET:
            uuid = query[5:] if query.startswith("uuid=") else None
            if uuid not in self.attrs:
                return 404, b""
            h, p, _ = self.attrs[uuid]
            return 205, json.dumps({"handle": h, "properties": p, "self": "/gatt/characteristics/%d" % h,
                                    "uuid": uuid}, separators=(",", ":")).encode()
        if path == "gatt-characteristics-value" and msg.code == coap.GET:
            uuid = query[5:] if query.startswith("uuid=") else None
            if uuid not in self.attrs:
                return 404, b""
            h, _, v = self.attrs[uuid]
            return 205, json.dumps({"handle": h, "self": "/gatt/characteristics/%d" % h,
                                    "value": base64.b64encode(v).decode()}, separators=(",", ":")).encode()
        if path.startswith("gatt-characteristics-") and msg.code == coap.PUT:
            rest = path[len("gatt-characteristics-"):]
            if rest.endswith("-value"):
                with self.cond:
                    self.writes.append((int(rest[:-6]), body, query))
                    self.cond.notify_all()
                return 205, b""
            with self.cond:
                self.subscriptions[int(rest)] = query
                self.cond.notify_all()
            return 205, b""
        return 404, b""

    def _batch(self, body, addr):
        out = b""
        status = 204
        for m in read_messages(body):
            if m["target"] & 0xFFFF == HEARTBEAT:
                with self.cond:
                    self.heartbeats += 1
                    self.cond.notify_all()
                out += bytes_field(1, coap_response(m["type"], m["target"]))
                return self.heartbeat_status, out
            if m["type"] == 0:
                value = b""
                for uuid, (h, p, v) in self.attrs.items():
                    if int(uuid[:8], 16) == m["target"] & 0xFFFFFFFF:
                        value = v
                out += bytes_field(1, coap_response(0, m["target"], has_value=True, value=value))
            else:
                with self.cond:
                    self.writes.append((m["target"], m["value"], m))
                    self.cond.notify_all()
                out += bytes_field(1, coap_response(m["type"], m["target"]))
        return status, out

    def send_heartbeat(self, addr, app=1):
        """The client side of a 1.5 peer: one heartbeat batch to a governor; the answer's status."""
        from phone_peer.attributes import Phone, coap_message
        phone = Phone(*addr)
        try:
            return phone.batch(coap_message(0, app << 16 | HEARTBEAT))[0].status
        finally:
            phone.close()
