"""Asynchronous RPC over CoAP, black box: the governor in the stand-in for the RMI layer, against
the peer of testing/async_rpc_peer.py, against a second runtime across a veth pair with DTLS, and
against outside DTLS peers (coap-client, openssl)."""
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from async_rpc_peer import URI_PORT, Client, Server, async_request
from phone_peer import coap
from line_driver import LineDriver
from veth_pair import VethPair

BIN = os.environ.get("BIN_DIR", "build/bin")
SCALE = float(os.environ.get("TEST_TIME_SCALE", "1"))
COMM = "linkCommunicationId42"          # 21 characters: the identity drops characters 3 to 6
IDENTITY = "linmunicationId42"
LTK = bytes(range(0x40, 0x60))          # 32 bytes: the key is the first 16
KEY = LTK[:16]


def pattern(n):
    return bytes(ord("a") + i % 26 for i in range(n))


class Driver(LineDriver):
    def __init__(self, prefix=lambda argv: argv):
        super().__init__(prefix([os.path.join(BIN, "ruxruntime_rpcasync_driver")]))

    def start(self, dtls):
        self.send(f"start {dtls}")
        return self.wait("started ").split()

    def link(self, stat, comm=COMM, ltk=LTK, ip="127.0.0.1"):
        self.send(f"link {stat} {comm} {ltk.hex()} {ip}")
        self.wait("linked")

    def call(self, i, length, ip="127.0.0.1", cmd=3, comm=COMM, ltk=LTK, timeout=15):
        self.send(f"send {i} {comm} {ltk.hex()} {ip} {cmd} {length}")
        return self.done(i, timeout)

    def done(self, i, timeout=15):
        """Code and body length of request i's completion, which runs on the sending worker."""
        words = self.wait(f"done {i} ", timeout=timeout).split()
        assert words[4] == "on=RPCP"
        return words[2:4]

    def stop(self):
        super().stop(timeout=20)
        text = "\n".join(self.drain())
        assert KEY.hex() not in text and IDENTITY not in text and COMM not in text


@pytest.fixture
def driver():
    d = Driver()
    yield d
    d.stop()


def peer(behaviour, host="127.0.0.1"):
    return Server(behaviour, host, 56683)


def body_of(length, cmd=3):
    return async_request(cmd, pattern(length))


# ---- the client, against the peer's server

@pytest.mark.parametrize("behaviour,length,code,body", [
    ("ok", 100, "204", "0"),
    ("ok", 1331, "204", "0"),     # a 1336-byte message: one PDU
    ("ok", 1332, "204", "0"),     # 1337 bytes: Block1 1024 + 313
    ("ok", 5000, "204", "0"),
    ("404", 100, "404", "0"),
    ("504", 3000, "504", "0"),
    ("blocks", 100, "205", "2560"),
    ("small", 3000, "204", "0"),
    ("dup", 3000, "204", "0"),
    ("late", 100, "205", "2560"),   # each answer again after the next one: no block asked twice,
    ("late", 5000, "205", "2560"),  # none sent twice, none joined twice
    ("foreign", 100, "204", "0"),
])
def test_client_requests_and_completions(driver, behaviour, length, code, body):
    p = peer(behaviour)
    try:
        assert driver.call(1, length) == [code, body]
        assert driver.call(2, 10) == [code, body if behaviour != "blocks" else "2560"]
        seen = p.requests()
        first = seen[0]
        assert first.type == coap.CON and first.code == 2 and len(first.token) == 4
        assert first.token[1:] == b"\x00\x00\x01", "seed byte, then a counter from 1"
        assert coap.read_uint(first.opt(URI_PORT)) == 56683 and first.opt(coap.URI_PATH) == b"rux_request"
        assert first.opt(coap.URI_HOST) is None
        tokens = [m.token for m in seen]
        assert set(tokens) == {first.token, first.token[:3] + bytes([first.token[3] + 1])}, "one token per request"
        assert p.overlap == 0
        mine = [m for m in seen if m.token == first.token]
        if behaviour in ("ok", "small", "dup", "late"):
            assert p.uploads[0] == body_of(length)
        message = len(body_of(length))
        blocks = [coap.read_block(m.opt(coap.BLOCK1)) for m in mine if m.opt(coap.BLOCK1) is not None]
        if message <= 1336:
            assert not blocks and len([m for m in mine if m.opt(coap.BLOCK2) is None]) == 1
        elif behaviour != "small":
            assert blocks[0] == (0, True, 6) and len(mine[0].payload) == 1024
            assert [b[0] for b in blocks] == list(range(len(blocks))), "no block sent twice"
            assert all(coap.read_uint(m.opt(coap.SIZE1)) == message for m in mine if m.opt(coap.BLOCK1) is not None)
            if message == 1337:
                assert blocks == [(0, True, 6), (1, False, 6)] and len(mine[1].payload) == 313
        else:
            # The server took 1024 bytes and asked for 512: blocks 0 and 1 count as done.
            assert blocks[:2] == [(0, True, 6), (2, True, 5)]
            assert len(mine[1].payload) == 512
        if behaviour in ("blocks", "late"):
            fetched = [coap.read_block(m.opt(coap.BLOCK2)) for m in mine if m.opt(coap.BLOCK2) is not None]
            assert fetched == [(1, False, 6), (2, False, 6)]
        if behaviour == "foreign":
            assert p.rst_seen and p.rst_seen[0].mid == 0x7777
        if behaviour == "late":
            assert driver.count(": late answer dropped: it answers ") == 1, "said once, the next ones counted"
    finally:
        p.stop()


def test_silent_peer_completes_with_zero_after_one_retransmission(driver):
    p = peer("silent")
    try:
        start = time.monotonic()
        assert driver.call(1, 10) == ["0", "0"]
        took = time.monotonic() - start
        seen = p.requests()
        assert len(seen) == 2 and seen[0].mid == seen[1].mid
        gap = p.seen[1][0] - p.seen[0][0]
        print(f"retransmission after {gap:.2f} s, completion after {took:.2f} s")
    finally:
        p.stop()


def test_pool_queues_past_twenty_and_every_request_completes_once(driver):
    p = peer("slow")
    try:
        driver.send(f"burst 1 25 {COMM} {LTK.hex()} 127.0.0.1 4 10")
        driver.wait("burst 25")
        for i in range(1, 26):
            assert driver.done(i)[0] == "204"
        assert driver.count("of entering the waiting queue") == 5
        assert len(p.uploads) == 25 and p.overlap == 0, "one confirmable message in flight"
    finally:
        p.stop()
    # A silent peer holds 25 requests; the peer's link going down completes each once with 0.
    # The burst only hands them to the sending worker: the link goes down once all 25 are in the
    # client (20 in flight, the last 5 queued), or the last ones would meet a stopped client.
    queued = "log D AsyncCoapClient: number(size = "
    driver.take(queued)
    p = peer("silent")
    try:
        driver.send(f"burst 101 25 {COMM} {LTK.hex()} 127.0.0.1 4 10")
        driver.wait("burst 25")
        driver.wait(queued + "5)")
        driver.link(2)
        for i in range(101, 126):
            assert driver.done(i)[0] == "0"
        # A later request (a new client) completes after every earlier completion has run.
        p.behaviour = "ok"
        assert driver.call(200, 5) == ["204", "0"]
        assert sum(driver.count(f"done {i} ") for i in range(101, 126)) == 25
    finally:
        p.stop()


# ---- the server, against the peer's client

def handled(d):
    return [l.lstrip("#") for l in d.drain() if l.lstrip("#").startswith("handled")]


def test_server_delivers_each_complete_request_once(driver):
    assert driver.start(0) == ["started", "0", "port", "56683"]
    c = Client()
    try:
        answer = c.post(body_of(100, cmd=7), mid=0x1000)
        assert answer.type == coap.ACK and answer.status == 204 and answer.payload == b""
        driver.wait("handled cmd=7 len=100 intact=1 on=RPSP")
        # The same message id again (its ACK was lost): answered, not delivered again.
        assert c.post(body_of(100, cmd=7), mid=0x1000).status == 204
        # Nothing to deliver: answered 2.04, never handed on.
        assert c.post(b"", token=b"\x09").status == 204
        # Three blocks, delivered once after the last.
        answer = c.upload(body_of(2500, cmd=8))
        assert answer.status == 204 and coap.read_block(answer.opt(coap.BLOCK1)) == (2, False, 6)
        driver.wait("handled cmd=8 len=2500 intact=1 on=RPSP")
        # A body that is no message: answered, then dropped with a line.
        assert c.post(b"\x12\x05ab", token=b"\x0a").status == 204
        driver.wait("log W RpcAsyncCoapGovernor: message id")
        assert c.post(b"x", path=b"other").status == 404
        c.post(body_of(1, cmd=9))
        driver.wait("handled cmd=9")
        assert [l.split()[1] for l in handled(driver)] == ["cmd=7", "cmd=8", "cmd=9"]
        # An upload announced above the limit is refused.
        big = c.post(b"x" * 1024, token=b"\x0b",
                     extra=[(coap.BLOCK1, coap.block(0, True, 6)), (coap.SIZE1, coap.uint(1 << 20))])
        assert big.status == 413
    finally:
        c.close()


def test_a_stalled_handler_holds_a_bounded_backlog(driver):
    assert driver.start(0)[3] == "56683"
    driver.send("hold")
    driver.wait("held")
    c = Client()
    try:
        for i in range(300):
            assert c.post(body_of(10, cmd=30)).status == 204
        driver.wait("log W RpcAsyncCoapGovernor: message id = ")
        driver.send("release")
        # The one in the handler and the 256 that waited; then the service goes on.
        for _ in range(257):
            driver.wait("handled cmd=30 ")
        assert c.post(body_of(10, cmd=31)).status == 204
        driver.wait("handled cmd=31 ")
        assert len([l for l in handled(driver) if "cmd=30 " in l]) == 257
    finally:
        c.close()


def test_busy_ports():
    holders = []
    d = Driver()
    try:
        holders.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        holders[0].bind(("0.0.0.0", 56694))
        assert d.start(1) == ["started", "0", "port", "56695"]
        d.send("start 1")  # the same choice again: nothing changes
        assert d.wait("started ").split() == ["started", "0", "port", "56695"]
        for port in range(56683, 56689):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("0.0.0.0", port))
            holders.append(s)
        assert d.start(0)[:2] == ["started", "-3"]
        d.wait("log E RpcAsyncCoapGovernor: coap server init failed!")
    finally:
        d.stop()
        for s in holders:
            s.close()


# ---- two runtimes with DTLS, and outside DTLS peers

def test_two_runtimes_over_dtls_on_a_veth_pair():
    with VethPair() as pair:
        far = Driver(prefix=pair.run)
        near = Driver()
        try:
            assert far.start(1)[3] == "56694" and near.start(1)[3] == "56694"
            far.link(1, ip=pair.near)
            near.link(1, ip=pair.far)
            for i, length in ((1, 100), (2, 5000)):
                assert near.call(i, length, ip=pair.far) == ["204", "0"]
                far.wait(f"handled cmd=3 len={length} intact=1 on=RPSP")
                assert far.call(i, length, ip=pair.near) == ["204", "0"]
                near.wait(f"handled cmd=3 len={length} intact=1 on=RPSP")
            assert len([l for l in handled(far) if "cmd=3 " in l]) == 2
            assert len([l for l in handled(near) if "cmd=3 " in l]) == 2
            # An identity the far side does not know: the handshake fails, nothing is delivered.
            assert near.call(3, 10, ip=pair.far, comm="someOtherLinkId", cmd=11) == ["0", "0"]
            far.wait("log W AsyncCoapServer: handshake with identity")
            # Plain CoAP gets no answer while DTLS is on.
            c = Client(pair.far, 56683, timeout=0.5)
            with pytest.raises(OSError):
                c.post(body_of(5, cmd=12))
            c.close()
            # The link goes down on both ends: the far server refuses new handshakes of the pair.
            far.link(2, ip=pair.near)
            near.link(2, ip=pair.far)
            assert near.call(4, 10, ip=pair.far, cmd=13) == ["0", "0"]
            # Both switch to plain CoAP on 56683.
            assert far.start(0)[3] == "56683" and near.start(0)[3] == "56683"
            assert near.call(5, 10, ip=pair.far, cmd=14) == ["204", "0"]
            far.wait("handled cmd=14 len=10 intact=1 on=RPSP")
            assert not [l for l in handled(far) if "cmd=11" in l or "cmd=12" in l or "cmd=13" in l]
        finally:
            near.stop()
            far.stop()


def test_outside_dtls_peers(driver, tmp_path):
    assert driver.start(1)[3] == "56694"
    driver.link(1)
    body = tmp_path / "body"
    body.write_bytes(body_of(20, cmd=21))
    out = subprocess.run(["coap-client-openssl", "-m", "post", "-u", IDENTITY, "-k", KEY.decode(), "-f", str(body),
                          "-B", "5", "coaps://127.0.0.1:56694/rux_request"], capture_output=True, timeout=20 * SCALE)
    # coap-client exits 0 on any answer; an error code is only printed ("4.04 Not Found").
    assert out.returncode == 0, out.stderr
    assert not re.search(rb"\b[45]\.\d\d\b", out.stdout + out.stderr), out.stdout + out.stderr
    driver.wait("handled cmd=21 len=20 intact=1 on=RPSP")
    # The link comes up again with a new key: only the newer key shakes hands.
    new_ltk = bytes(range(0x70, 0x90))
    driver.link(1, ltk=new_ltk)
    for key, cmd in ((KEY, 22), (new_ltk[:16], 23)):
        body.write_bytes(body_of(20, cmd=cmd))
        subprocess.run(["coap-client-openssl", "-m", "post", "-u", IDENTITY, "-k", key.decode("latin-1"), "-f",
                        str(body), "-B", "3", "coaps://127.0.0.1:56694/rux_request"], capture_output=True, timeout=20 * SCALE)
    driver.wait("handled cmd=23 len=20 intact=1 on=RPSP")
    assert not [l for l in handled(driver) if "cmd=22 " in l]
    driver.link(1)
    # The one suite of tinydtls peers.
    s_client = subprocess.run(["openssl", "s_client", "-dtls1_2", "-connect", "127.0.0.1:56694", "-psk_identity",
                               IDENTITY, "-psk", KEY.hex(), "-cipher", "PSK-AES128-CCM8"],
                              input=b"", capture_output=True, timeout=20 * SCALE)
    assert b"Cipher is PSK-AES128-CCM8" in s_client.stdout, s_client.stdout[-2000:]
    # And the runtime's client offers it: a server that speaks nothing else completes the handshake
    # (it answers no CoAP, so the request then gives up with 0).
    log = tmp_path / "s_server.log"
    with open(log, "wb") as out:
        s_server = subprocess.Popen(["stdbuf", "-o0", "openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.2:56694",
                                     "-nocert", "-psk", KEY.hex(), "-cipher", "PSK-AES128-CCM8"],
                                    stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_udp_bound("0200007F:DD76")
        assert driver.call(9, 10, ip="127.0.0.2") == ["0", "0"]
    finally:
        s_server.kill()
        s_server.wait()
    assert b"CIPHER is PSK-AES128-CCM8" in log.read_bytes(), log.read_bytes()[-2000:]


def wait_udp_bound(local):
    """Until /proc/net/udp lists a socket bound to local (hexadecimal address:port)."""
    end = time.monotonic() + 10 * SCALE
    while local not in open("/proc/net/udp").read():
        assert time.monotonic() < end, f"nothing bound to {local}"
        time.sleep(0.01)


def test_dtls_peer_that_never_shakes_hands(driver):
    """The session is opened anew after 2 s; the request gives up with 0 after 3.6 s."""
    assert driver.start(1)[3] == "56694"
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    silent.bind(("127.0.0.3", 56694))
    try:
        assert driver.call(1, 10, ip="127.0.0.3") == ["0", "0"]
        driver.wait("log E AsyncCoapClient: condition is false, session state = ")
        assert driver.count("log I AsyncCoapClient: session ack timeout") == 2, "a second session"
        hellos = set()
        silent.settimeout(0)
        while True:
            try:
                data, peer = silent.recvfrom(2048)
            except BlockingIOError:
                break
            if data[0] == 22:  # a handshake record
                hellos.add(peer)
        assert len(hellos) == 2, "each session from its own port"
    finally:
        silent.close()


def test_a_peer_that_restarts_without_a_word_gets_a_new_session():
    """The far runtime dies (no closing alert) and comes back: the first message on the dead
    session gives up with 0, those queued behind it go out on a new session, each once."""
    with VethPair() as pair:
        far = Driver(prefix=pair.run)
        near = Driver()
        try:
            far.start(1)
            near.start(1)
            far.link(1, ip=pair.near)
            assert near.call(1, 10, ip=pair.far) == ["204", "0"]
            far.proc.kill()
            far.proc.wait()
            far = Driver(prefix=pair.run)
            far.start(1)
            far.link(1, ip=pair.near)
            near.send(f"burst 10 3 {COMM} {LTK.hex()} {pair.far} 40 10")
            assert [near.done(i)[0] for i in (10, 11, 12)] == ["0", "204", "204"]
            assert near.call(13, 2000, ip=pair.far, cmd=41) == ["204", "0"]
            far.wait("handled cmd=41 ")
            assert len([l for l in handled(far) if "cmd=40 " in l]) == 2
            near.wait("log W AsyncCoapClient: no answer on the DTLS session")
        finally:
            near.stop()
            far.stop()
