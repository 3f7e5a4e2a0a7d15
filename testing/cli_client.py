"""Client of the automation engine's command-line socket (an abstract unix datagram socket).

Requests are built byte by byte from the wire layout of the command-line messages (protobuf
varints and length-delimited fields, by phone_peer.protowire), and answers are read the same way:
nothing here shares code with the engine's generated classes."""
import os
import socket

from phone_peer import protowire

# 22 path bytes: a zero byte, the name and a closing zero byte (address length 24).
SERVER_ADDRESS = b"\0nubra-automation-cli\0"


def delimited(field, payload):
    """A length-delimited field, written even when empty: an empty branch still selects it."""
    return protowire.key(field, 2) + protowire.varint(len(payload)) + payload


# CmdRequest branches: rule_list 1, rule_inject 2, dev_list 3, agent_inject 4, rule_remove 5.
def rule_list():
    return delimited(1, b"")


def dev_list():
    return delimited(3, b"")


def rule_inject(data):
    return delimited(2, protowire.bytes_field(1, data))


def agent_inject(msg):
    return delimited(4, protowire.bytes_field(1, msg))


def rule_remove(rule_id):
    return delimited(5, protowire.int_field(1, rule_id))


def fields(data):
    """[(number, value)] of a message: ints for varints, bytes for length-delimited fields;
    ValueError for a broken message or a fixed-width field (these messages have none)."""
    return [(number, value) for number, _, value in protowire.fields(data, fixed=False)]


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
