"""CoAP datagrams (RFC 7252) with the block options of RFC 7959, and the two RPC messages as
protobuf bytes written out by hand, and a client's socket to one server. Independent of the
runtime's own codec."""
import socket
import struct

from phone_peer.protowire import bytes_field, fields, int_field, signed32

CON, NON, ACK, RST = 0, 1, 2, 3
GET, POST, PUT, DELETE = 1, 2, 3, 4
URI_HOST, URI_PORT, URI_PATH, URI_QUERY = 3, 7, 11, 15
BLOCK2, BLOCK1, SIZE2, SIZE1 = 23, 27, 28, 60


def code(status):
    return (status // 100) << 5 | status % 100


def status(code_byte):
    return (code_byte >> 5) * 100 + (code_byte & 0x1F)


def uint(value):
    out = b""
    while value:
        out = bytes([value & 0xFF]) + out
        value >>= 8
    return out


def read_uint(raw):
    value = 0
    for b in raw:
        value = value << 8 | b
    return value


def block(num, more, szx):
    return uint(num << 4 | (8 if more else 0) | szx)


def read_block(raw):
    v = read_uint(raw)
    return v >> 4, bool(v & 8), v & 7


def _ext(n):
    if n < 13:
        return n, b""
    if n < 269:
        return 13, bytes([n - 13])
    return 14, struct.pack(">H", n - 269)


def encode(mtype, code_byte, mid, token=b"", options=(), payload=b""):
    """options: (number, bytes) pairs in any order; sorted stably here."""
    out = bytes([0x40 | mtype << 4 | len(token), code_byte]) + struct.pack(">H", mid) + token
    last = 0
    for number, value in sorted(options, key=lambda o: o[0]):
        d, dx = _ext(number - last)
        l, lx = _ext(len(value))
        out += bytes([d << 4 | l]) + dx + lx + value
        last = number
    if payload:
        out += b"\xff" + payload
    return out


class Message:
    def __init__(self, raw):
        if len(raw) < 4 or raw[0] >> 6 != 1:
            raise ValueError("not a CoAP message")
        self.type = raw[0] >> 4 & 3
        tkl = raw[0] & 0x0F
        self.code = raw[1]
        self.mid = struct.unpack(">H", raw[2:4])[0]
        self.token = raw[4:4 + tkl]
        pos = 4 + tkl
        self.options = []
        self.payload = b""
        number = 0
        while pos < len(raw):
            head = raw[pos]
            pos += 1
            if head == 0xFF:
                self.payload = raw[pos:]
                break
            vals = []
            for nib in (head >> 4, head & 0x0F):
                if nib == 13:
                    vals.append(raw[pos] + 13)
                    pos += 1
                elif nib == 14:
                    vals.append(struct.unpack(">H", raw[pos:pos + 2])[0] + 269)
                    pos += 2
                else:
                    vals.append(nib)
            number += vals[0]
            self.options.append((number, raw[pos:pos + vals[1]]))
            pos += vals[1]

    def opt(self, number):
        for n, v in self.options:
            if n == number:
                return v
        return None

    @property
    def status(self):
        return status(self.code)


class Endpoint:
    """A client's UDP socket to one CoAP server and the message ids of its requests, from after
    first_mid on; exchange sends one datagram and gives the one that answers it."""

    def __init__(self, host, port, timeout=5.0, first_mid=0x100):
        self.addr = (host, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(timeout)
        self.mid = first_mid

    def close(self):
        self.sock.close()

    def next_mid(self):
        self.mid = (self.mid + 1) & 0xFFFF
        return self.mid

    def exchange(self, raw):
        self.sock.sendto(raw, self.addr)
        data, _ = self.sock.recvfrom(4096)
        return Message(data)


def rpc_request(cmd, data=b""):
    return int_field(1, cmd) + bytes_field(2, data)


def rpc_response_code(raw):
    """resp_code of a RuxRpcCoapResponse (0 when absent), as a signed 32-bit number."""
    value = 0
    for number, wire, v in fields(raw):
        if number == 1 and wire == 0:
            value = v
    return signed32(value)


def rpc_request_fields(raw):
    cmd, data = 0, b""
    for number, wire, value in fields(raw):
        if number == 1 and wire == 0:
            cmd = value
        elif number == 2 and wire == 2:
            data = value
    return cmd, data
