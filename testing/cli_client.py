"""Client of the automation engine's command-line socket (an abstract unix datagram socket).

Requests are built byte by byte from the wire layout of the command-line messages (protobuf
varints and length-delimited fields), and answers are read the same way: nothing here shares code
with the engine's generated classes."""
import os
import socket

# 22 path bytes: a zero byte, the name and a closing zero byte (address length 24).
SERVER_ADDRESS = b"\0nubra-automation-cli\0"


def varint(n):
    n &= (1 << 64) - 1  # negative int64 values travel as ten-byte varints
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def delimited(field, payload):
    return bytes([field << 3 | 2]) + varint(len(payload)) + payload


# CmdRequest branches: rule_list 1, rule_inject 2, dev_list 3, agent_inject 4, rule_remove 5.
def rule_list():
    return delimited(1, b"")


def dev_list():
    return delimited(3, b"")


def rule_inject(data):
    return delimited(2, delimited(1, data) if data else b"")


def agent_inject(msg):
    return delimited(4, delimited(1, msg) if msg else b"")


def rule_remove(rule_id):
    return delimited(5, (bytes([0x08]) + varint(rule_id)) if rule_id else b"")


def read_varint(data, pos):
    value = shift = 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def fields(data):
    """[(number, value)] of a message: ints for varints, bytes for length-delimited fields."""
    out, pos = [], 0
    while pos < len(data):
        key, pos = read_varint(data, pos)
        number, kind = key >> 3, key & 7
        if kind == 0:
            value, pos = read_varint(data, pos)
        elif kind == 2:
            length, pos = read_varint(data, pos)
            value = data[pos:pos + length]
            if len(value) != length:
                raise ValueError("field cut short")
            pos += length
        else:
            raise ValueError(f"unexpected wire type {kind}")
        out.append((number, value))
    return out


def display(reply):
    """The text of a RuleInjectReply, RuleRemoveReply or AgentInjectReply (field 1)."""
    return "".join(v.decode() for n, v in fields(reply) if n == 1)


def device_list(reply):
    """DeviceListReply as [{"did", "port": [...], "event": [...], "property": {name: value}}]."""
    devices = []
    for n, entry in fields(reply):
        if n != 1:
            continue
        dev = {"did": "", "port": [], "event": [], "property": {}}
        for m, v in fields(entry):
            if m == 1:
                dev["did"] = v.decode()
            elif m == 2:
                dev["port"].append(v.decode())
            elif m == 3:
                dev["event"].append(v.decode())
            elif m == 4:
                prop = dict(fields(v))
                dev["property"][prop.get(1, b"").decode()] = prop.get(2, b"").decode()
        devices.append(dev)
    return devices


def rule_entries(reply):
    """RuleListReply as [(id as signed 64-bit, status)]."""
    out = []
    for n, entry in fields(reply):
        f = dict(fields(entry))
        rid = f.get(1, 0)
        out.append((rid - (1 << 64) if rid >= 1 << 63 else rid, f.get(2, 0)))
    return out


class CliClient:
    def __init__(self, name=None):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(b"\0" + (name or f"cli-test-{os.getpid()}-{id(self)}").encode())

    def send(self, request):
        self.sock.sendto(request, SERVER_ADDRESS)

    def request(self, request, timeout=3.0):
        """Sends one request and returns the answer's bytes, or None when none came in time."""
        self.send(request)
        return self.answer(timeout)

    def answer(self, timeout=3.0):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1 << 20)
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()
