"""The phone's end of the asynchronous RPC port: RMI messages (command number and payload in one
RpcCoapAsyncRequest) posted to a peer's "rux_request" resource over CoAP, block-wise in 1024-byte
Block1 pieces when large, and the block command's RUXBlock message. Server and client are plain
UDP; the DTLS-PSK leg, when the link asks for it, is dtls_relay in front of them."""
import socket
import threading

from phone_peer import coap
from phone_peer.protowire import bytes_field, fields, int_field, signed32

PATH = b"rux_request"
SEND_BLOCK_FROM_CLIENT, SEND_BLOCK_FROM_SERVER = 9, 10
PLAIN_PORT, DTLS_PORT = 56683, 56694
SZX = 6  # 1024-byte blocks


def request(cmd, data=b""):
    """RpcCoapAsyncRequest: 1 cmd (int32), 2 data (bytes)."""
    return int_field(1, cmd) + bytes_field(2, data)


def read_request(raw):
    cmd, data = 0, b""
    for number, kind, value in fields(raw, fixed=False):
        if number == 1 and kind == 0:
            cmd = signed32(value)
        elif number == 2 and kind == 2:
            data = value
    return cmd, data


def block(client_id, service_id, sn, data):
    """RUXBlock: 1 clientId, 2 serviceId, 3 sn (int32), 15 data."""
    return (bytes_field(1, client_id) + bytes_field(2, service_id) + int_field(3, sn & 0xFFFFFFFF)
            + bytes_field(15, data))


def read_block(raw):
    out = {"clientId": "", "serviceId": "", "sn": 0, "data": b""}
    for number, kind, value in fields(raw, fixed=False):
        if number == 1 and kind == 2:
            out["clientId"] = value.decode("utf-8", "replace")
        elif number == 2 and kind == 2:
            out["serviceId"] = value.decode("utf-8", "replace")
        elif number == 3 and kind == 0:
            out["sn"] = value & 0xFFFFFFFF
        elif number == 15 and kind == 2:
            out["data"] = value
    return out


class Server:
    """Serves "rux_request": puts Block1 uploads together per (peer, token), answers 2.04 and
    hands (peer, cmd, data) of each whole request to on_message. A body that is not a request
    gets 4.00 and is counted in bad."""

    def __init__(self, on_message, host="127.0.0.1", port=PLAIN_PORT):
        self.on_message = on_message
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.bad = 0
        self._partial = {}
        self._answered = {}   # (peer, mid) -> answer, for repeated confirmables
        self._stop = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def stop(self):
        self._stop = True
        self.thread.join()
        self.sock.close()

    def _serve(self):
        while not self._stop:
            try:
                raw, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            try:
                m = coap.Message(raw)
            except (ValueError, IndexError):
                self.bad += 1
                continue
            if m.type != coap.CON:
                continue
            old = self._answered.get((peer, m.mid))
            if old is None:
                old = self._answered[(peer, m.mid)] = self._answer(m, peer)
                if len(self._answered) > 256:
                    self._answered.pop(next(iter(self._answered)))
            self.sock.sendto(old, peer)

    def _answer(self, m, peer):
        def ack(status, opts=(), body=b""):
            return coap.encode(coap.ACK, coap.code(status), m.mid, m.token, opts, body)
        path = b"/".join(v for n, v in m.options if n == coap.URI_PATH)
        if m.code != coap.POST or path != PATH:
            return ack(404)
        b1 = m.opt(coap.BLOCK1)
        body = m.payload
        opts = []
        if b1 is not None:
            num, more, szx = coap.read_block(b1)
            size = 1 << (szx + 4)
            key = (peer, m.token)
            have = self._partial.get(key, b"") if num else b""
            if num * size != len(have):
                return ack(408, [(coap.BLOCK1, b1)])
            have += m.payload
            opts = [(coap.BLOCK1, coap.block(num, more, szx))]
            if more:
                self._partial[key] = have
                return ack(231, opts)
            self._partial.pop(key, None)
            body = have
        try:
            cmd, data = read_request(body)
        except ValueError:
            self.bad += 1
            return ack(400, opts)
        self.on_message(peer, cmd, data)
        return ack(204, opts)


class Client:
    """Posts RMI messages to one peer's "rux_request" (confirmable, Block1 when over 1024 bytes);
    post() returns the final status (class x 100 + detail), 0 after the retransmissions."""

    def __init__(self, addr, timeout=2.0, tries=5):
        self.addr = addr
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.timeout, self.tries = timeout, tries
        self.mid = 0x4100
        self.token = 0

    def close(self):
        self.sock.close()

    def _exchange(self, raw, mid):
        for _ in range(self.tries):
            self.sock.sendto(raw, self.addr)
            self.sock.settimeout(self.timeout)
            try:
                while True:
                    m = coap.Message(self.sock.recvfrom(4096)[0])
                    if m.mid == mid and m.type in (coap.ACK, coap.RST):
                        return m
            except socket.timeout:
                continue
        return None

    def post(self, cmd, data):
        body = request(cmd, data)
        self.token = (self.token + 1) & 0xFFFFFFFF
        token = self.token.to_bytes(4, "big")
        size = 1 << (SZX + 4)
        num = 0
        while True:
            self.mid = (self.mid + 1) & 0xFFFF
            opts = [(coap.URI_PATH, PATH)]
            more = (num + 1) * size < len(body)
            if len(body) > size:
                opts.append((coap.BLOCK1, coap.block(num, more, SZX)))
                if num == 0:
                    opts.append((coap.SIZE1, coap.uint(len(body))))
            m = self._exchange(coap.encode(coap.CON, coap.POST, self.mid, token, opts,
                                           body[num * size:(num + 1) * size]), self.mid)
            if m is None or m.type == coap.RST:
                return 0
            if more and m.status == 231:
                num += 1
                continue
            return m.status
