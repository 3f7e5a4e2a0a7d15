"""The phone's side of the CoAP governor's attribute protocol: one URI per operation (find, read,
write, notification on/off) and the batched protocol entry, whose CoapMessages and CoapResponses
are written and read here by hand from their field tables."""
import struct

from phone_peer import coap
from phone_peer.protowire import bytes_field, fields, int_field, signed32

ENTRY = b"32"


def coap_message(mtype=0, target=0, value=b"", ip=0, port=0, id_hash=b""):
    """One CoapMessage: type 1, target id 2, value 3, ip 4, port 5, id hash 6 (zero fields omitted)."""
    return (int_field(1, mtype) + int_field(2, target) + bytes_field(3, value) +
            int_field(4, ip) + int_field(5, port) + bytes_field(6, id_hash))


def coap_messages(*messages):
    """CoapMessages: each message as field 1."""
    return b"".join(bytes_field(1, m) if m else b"\x0a\x00" for m in messages)


def coap_responses(raw):
    """CoapResponses as a list of dicts with keys type, target, answered, has_value, value."""
    out = []
    for number, _, body in fields(raw, fixed=False):
        assert number == 1
        r = {"type": 0, "target": 0, "answered": False, "has_value": False, "value": None}
        for n, _, v in fields(body, fixed=False):
            if n == 1:
                r["type"] = signed32(v)
            elif n == 2:
                r["target"] = signed32(v)
            elif n == 3:
                r["answered"] = bool(v)
            elif n == 4:
                r["has_value"] = bool(v)
            elif n == 5:
                r["value"] = v
        out.append(r)
    return out


class Phone(coap.Endpoint):
    """Requests to a CoAP governor the way deployed phones send them: Uri-Port, Uri-Path,
    Uri-Query; uploads above 1024 bytes in Block1 blocks with Size1 under one token; answers
    above 1024 bytes fetched block by block."""

    def __init__(self, host, port, timeout=5.0):
        super().__init__(host, port, timeout, first_mid=0x200)
        self.token = 0

    def request(self, method, path, query=(), payload=b"", token=None, extra=()):
        if token is None:
            self.token = (self.token + 1) & 0xFFFFFFFF
            token = struct.pack(">I", self.token)
        opts = [(coap.URI_PORT, coap.uint(self.addr[1]))]
        opts += [(coap.URI_PATH, seg.encode()) for seg in path.split("/")]
        opts += [(coap.URI_QUERY, q.encode()) for q in query]
        opts += list(extra)
        return self.exchange(coap.encode(coap.CON, method, self.next_mid(), token, opts, payload))

    def call(self, method, path, query=(), payload=b""):
        """A whole exchange: (final answer, whole answer payload)."""
        self.token = (self.token + 1) & 0xFFFFFFFF
        token = struct.pack(">I", self.token)
        if len(payload) <= 1024:
            answer = self.request(method, path, query, payload, token)
        else:
            num = 0
            while True:
                chunk = payload[num * 1024:(num + 1) * 1024]
                more = (num + 1) * 1024 < len(payload)
                extra = [(coap.BLOCK1, coap.block(num, more, 6)), (coap.SIZE1, coap.uint(len(payload)))]
                answer = self.request(method, path, query, chunk, token, extra)
                if not more or answer.status != 231:
                    break
                num += 1
        body = answer.payload
        b2 = answer.opt(coap.BLOCK2)
        while b2 is not None and coap.read_block(b2)[1]:
            n, _, szx = coap.read_block(b2)
            nxt = self.request(method, path, query, b"", token, [(coap.BLOCK2, coap.block(n + 1, False, szx))])
            body += nxt.payload
            b2 = nxt.opt(coap.BLOCK2)
        return answer, body

    def find(self, uuid):
        return self.call(coap.GET, "gatt-characteristics", ("uuid=" + uuid).split("&"))

    def read(self, uuid):
        return self.call(coap.GET, "gatt-characteristics-value", ("uuid=" + uuid).split("&"))

    def write(self, handle, value, role="client", port=56666):
        return self.call(coap.PUT, "gatt-characteristics-%d-value" % handle, ["role=" + role, "port=%d" % port],
                         value)[0]

    def notify_set(self, handle, query=("notify=1",)):
        return self.request(coap.PUT, "gatt-characteristics-%d" % handle, list(query))

    def batch(self, *messages):
        """Posts a CoapMessages batch to the protocol entry: (answer, decoded responses)."""
        answer, body = self.call(coap.POST, ENTRY.decode(), (), coap_messages(*messages))
        return answer, coap_responses(body)
