"""A peer of the asynchronous RPC service: its server (what the runtime's client meets: answers,
refusals, silence, Block2 answers, smaller blocks, doubled acknowledgements, answers repeated
late, slow answers, a foreign confirmable message) and a client that posts to the runtime's server. CoAP and the
message are written with phone_peer's own codec, independent of the runtime's."""
import socket
import threading
import time

from phone_peer import coap

POST = 2
URI_PORT = 7
PATH = b"rux_request"


def async_request(cmd, data=b""):
    """RpcCoapAsyncRequest: the same two fields as the RPC request."""
    return coap.rpc_request(cmd, data)


class Server:
    """behaviour: ok, 404, 504, silent, blocks, small, dup, late (each block's answer followed by
    the answer to the block before it again, as a link that reorders datagrams delivers them; in
    Block2 too), slow, foreign."""

    def __init__(self, behaviour="ok", host="127.0.0.1", port=0):
        self.behaviour = behaviour
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.seen = []          # (monotonic time, message) of every request
        self.uploads = []       # complete bodies
        self.rst_seen = []
        self.overlap = 0        # a new message id came while another was unanswered
        self._partial = {}
        self._previous = {}     # late: the last answer sent for each token
        self.answer = b""
        self._pending = None
        self._stop = False
        self._lock = threading.Lock()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def stop(self):
        self._stop = True
        self.thread.join()
        self.sock.close()

    def _send(self, raw, peer):
        self.sock.sendto(raw, peer)

    def _serve(self):
        while not self._stop:
            try:
                raw, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            m = coap.Message(raw)
            self._last_peer = peer
            if m.type == coap.RST:
                self.rst_seen.append(m)
                continue
            if m.type == coap.ACK:
                continue
            with self._lock:
                if self._pending is not None and self._pending != m.mid:
                    self.overlap += 1
                self.seen.append((time.monotonic(), m))
            out = self.handle(m, peer)
            if self.behaviour == "slow" and out:
                with self._lock:
                    self._pending = m.mid
                def later(out=out, peer=peer):
                    with self._lock:
                        self._pending = None
                    for o in out:
                        self._send(o, peer)
                threading.Timer(0.05, later).start()
                continue
            for o in out:
                self._send(o, peer)

    def handle(self, m, peer):
        b = self.behaviour
        if b == "silent":
            return []
        b1 = m.opt(coap.BLOCK1)
        b2 = m.opt(coap.BLOCK2)
        if b2 is not None:
            n, _, s = coap.read_block(b2)
            size = 1 << (s + 4)
            more = (n + 1) * size < len(self.answer)
            return self._late(m, n, [coap.encode(coap.ACK, coap.code(205), m.mid, m.token,
                                                 [(coap.BLOCK2, coap.block(n, more, s))],
                                                 self.answer[n * size:(n + 1) * size])])
        if b1 is not None:
            n, more, s = coap.read_block(b1)
            size = 1 << (s + 4)
            body = self._partial.get(m.token, b"")
            if n * size == len(body):
                body += m.payload
            self._partial[m.token] = body
            if b == "small" and n == 0 and s == 6:
                ack = [coap.encode(coap.ACK, coap.code(231), m.mid, m.token, [(coap.BLOCK1, coap.block(0, True, 5))])]
            elif more:
                ack = [coap.encode(coap.ACK, coap.code(231), m.mid, m.token, [(coap.BLOCK1, coap.block(n, True, s))])]
            else:
                self.uploads.append(self._partial.pop(m.token))
                ack = [self.final(m, [(coap.BLOCK1, coap.block(n, False, s))])]
            return ack * 2 if b == "dup" else self._late(m, n, ack)
        self.uploads.append(m.payload)
        return self._late(m, 0, [self.final(m, [])])

    def _late(self, m, n, out):
        if self.behaviour != "late":
            return out
        previous, self._previous[m.token] = self._previous.get(m.token), out[0]
        return out + [previous] if previous is not None and n > 0 else out

    def final(self, m, opts):
        b = self.behaviour
        if b in ("404", "504"):
            return coap.encode(coap.ACK, coap.code(int(b)), m.mid, m.token, opts, b"refused")
        if b in ("blocks", "late"):
            self.answer = bytes(range(256)) * 10
            return coap.encode(coap.ACK, coap.code(205), m.mid, m.token, opts + [(coap.BLOCK2, coap.block(0, True, 6))],
                               self.answer[:1024])
        if b == "foreign":
            # A confirmable message with a token the client never used, then the answer.
            self._send(coap.encode(coap.CON, coap.code(205), 0x7777, b"\xde\xad\xbe\xef", [], b"x"), self._last_peer)
        return coap.encode(coap.ACK, coap.code(204), m.mid, m.token, opts, b"")

    def requests(self):
        with self._lock:
            return [m for _, m in self.seen]


class Client:
    """Posts to the runtime's server; one token kept across the blocks of a body."""

    def __init__(self, host="127.0.0.1", port=56683, timeout=3.0):
        self.addr = (host, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(timeout)
        self.mid = 0x300

    def close(self):
        self.sock.close()

    def post(self, payload=b"", token=b"\x01\x02", extra=(), mid=None, path=PATH):
        if mid is None:
            self.mid += 1
            mid = self.mid
        opts = [(coap.URI_PATH, path)] + list(extra)
        self.sock.sendto(coap.encode(coap.CON, POST, mid, token, opts, payload), self.addr)
        return coap.Message(self.sock.recvfrom(4096)[0])

    def upload(self, payload, token=b"\x05\x06", szx=6):
        size = 1 << (szx + 4)
        if len(payload) <= size:
            return self.post(payload, token)
        num = 0
        while True:
            more = (num + 1) * size < len(payload)
            answer = self.post(payload[num * size:(num + 1) * size], token,
                               [(coap.BLOCK1, coap.block(num, more, szx)), (coap.SIZE1, coap.uint(len(payload)))])
            if not more or answer.status != 231:
                return answer
            num += 1
