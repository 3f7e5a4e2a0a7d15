"""The phone peer: a client that calls the runtime's RPC server the way deployed phones do (empty
token kept across blocks, Uri-Host empty or absent, Block1 with Size1 on every block) and a server
whose answers the runtime's client meets: answer, refuse, stay silent, reset, ask for smaller
blocks, serve an answer in Block2 blocks."""
import socket

from phone_peer import coap

PATH = b"rux_request"


class Client(coap.Endpoint):
    def request(self, payload=b"", host=b"", token=b"", extra=(), mid=None):
        opts = [(coap.URI_PATH, PATH)] + list(extra)
        if host is not None:
            opts.append((coap.URI_HOST, host))
        return self.exchange(coap.encode(coap.CON, coap.GET, mid if mid is not None else self.next_mid(),
                                         token, opts, payload))

    def call(self, payload, host=b"", token=b"", szx=6, repeat_each=False):
        """One call: a single GET, or Block1 blocks in lock step; Block2 answers are fetched.
        Returns (final answer, answers of the blocks before it, whole answer payload)."""
        size = 1 << (szx + 4)
        if len(payload) <= 1024 and szx == 6:
            answer = self.request(payload, host, token)
            steps = []
        else:
            steps = []
            num = 0
            while True:
                chunk = payload[num * size:(num + 1) * size]
                more = (num + 1) * size < len(payload)
                opts = [(coap.BLOCK1, coap.block(num, more, szx)), (coap.SIZE1, coap.uint(len(payload)))]
                mid = self.next_mid()
                answer = self.request(chunk, host, token, opts, mid)
                if repeat_each:
                    again = self.request(chunk, host, token, opts, mid)
                    assert again.code == answer.code
                if not more or answer.status != 231:
                    break
                steps.append(answer)
                num += 1
        body = answer.payload
        b2 = answer.opt(coap.BLOCK2)
        while b2 is not None and coap.read_block(b2)[1]:
            n, _, s = coap.read_block(b2)
            nxt = self.request(b"", host, token, [(coap.BLOCK2, coap.block(n + 1, False, s))])
            body += nxt.payload
            b2 = nxt.opt(coap.BLOCK2)
        return answer, steps, body


class Server:
    """Answers the runtime's client. behaviour: ok, error, silent, reset, small (asks for 512-byte
    blocks at block 0), foreign (answers first with a foreign token), blocks (answers in Block2),
    lossy (as ok, but the first datagram of each exchange is lost: only its resend is answered),
    late (as ok, but each Block1 answer is followed by the answer to the block before it again, as
    a link that reorders datagrams delivers them), late_con (the same, the older answer coming again
    as a confirmable message of its own, as a server resends a separate answer), late_blocks (as
    blocks, each Block2 block followed by the block before it again)."""

    def __init__(self, behaviour="ok", host="127.0.0.1", port=0):
        self.behaviour = behaviour
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.seen = []       # every request received
        self.sources = []    # the sender's (address, port) of each request received
        self.lost = []       # the datagrams that lossy dropped
        self.uploads = []    # complete payloads
        self.rst_seen = 0
        self._upload = b""
        self.answer = None
        self._block_answer = None
        self._stop = False

    def stop(self):
        self._stop = True

    def serve(self):
        while not self._stop:
            try:
                raw, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            m = coap.Message(raw)
            if m.type == coap.RST:
                self.rst_seen += 1
                continue
            if m.type == coap.ACK:
                continue
            if self.behaviour == "lossy" and not any(x.mid == m.mid for x in self.lost):
                self.lost.append(m)
                continue
            self.seen.append(m)
            self.sources.append(peer)
            self._last_peer = peer
            out = self.handle(m)
            for o in out:
                self.sock.sendto(o, peer)
        self.sock.close()

    def handle(self, m):
        b = self.behaviour
        if b == "silent":
            return []
        if b == "reset":
            return [coap.encode(coap.RST, 0, m.mid)]
        b1 = m.opt(coap.BLOCK1)
        b2 = m.opt(coap.BLOCK2)
        if b2 is not None:
            n, _, s = coap.read_block(b2)
            size = 1 << (s + 4)
            chunk = self.answer[n * size:(n + 1) * size]
            more = (n + 1) * size < len(self.answer)
            out = [coap.encode(coap.ACK, coap.code(205), m.mid, m.token, [(coap.BLOCK2, coap.block(n, more, s))],
                               chunk)]
            if b == "late_blocks":
                previous, self._block_answer = self._block_answer, out[0]
                out.append(previous)
            return out
        if b1 is not None:
            n, more, s = coap.read_block(b1)
            size = 1 << (s + 4)
            if n * size == 0 or n * size == len(self._upload):
                self._upload = (b"" if n == 0 else self._upload) + m.payload
            if b == "small" and n == 0 and s == 6:
                # Took 1024 bytes; asks for 512 from here on: the client counts blocks 0 and 1 done.
                return [coap.encode(coap.ACK, coap.code(231), m.mid, m.token, [(coap.BLOCK1, coap.block(0, True, 5))])]
            if more:
                out = [coap.encode(coap.ACK, coap.code(231), m.mid, m.token, [(coap.BLOCK1, coap.block(n, True, s))])]
            else:
                self.uploads.append(self._upload)
                out = [self.final(m, [(coap.BLOCK1, coap.block(n, False, s))])]
            if b in ("late", "late_con"):
                previous, self._block_answer = self._block_answer, out[0]
                if previous is not None and n > 0:
                    if b == "late_con":
                        old = coap.Message(previous)
                        previous = coap.encode(coap.CON, old.code, 0x5000 + n, old.token, old.options)
                    out.append(previous)
            return out
        self.uploads.append(m.payload)
        return [self.final(m, [])]

    def final(self, m, opts):
        b = self.behaviour
        if b == "error":
            return coap.encode(coap.ACK, coap.code(404), m.mid, m.token, opts, b"\x08" + b"\xff" * 9 + b"\x01")
        if b == "foreign":
            self.behaviour = "ok"
            # An empty ACK first, then a separate CON answer with a token the client never used.
            self.sock.sendto(coap.encode(coap.ACK, 0, m.mid), self._last_peer)
            self.sock.sendto(coap.encode(coap.CON, coap.code(200), 0x7777, b"\x01\x02", [], b"\x08\x00"),
                             self._last_peer)
            return coap.encode(coap.CON, coap.code(200), 0x7778, m.token, opts, b"")
        if b in ("blocks", "late_blocks"):
            self.answer = bytes(range(256)) * 12
            self._block_answer = coap.encode(coap.ACK, coap.code(205), m.mid, m.token,
                                             opts + [(coap.BLOCK2, coap.block(0, True, 6)),
                                                     (coap.SIZE2, coap.uint(len(self.answer)))],
                                             self.answer[:1024])
            return self._block_answer
        return coap.encode(coap.ACK, coap.code(200), m.mid, m.token, opts, b"")
