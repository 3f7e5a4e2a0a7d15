"""Remote method invocation over IP, black box: the runtime's RPC server and client, driven by the
stand-in for the RMI layer, against the phone peer of testing/phone_peer."""
import os
import socket
import subprocess
import threading
import time

import pytest

from phone_peer import coap
from phone_peer.peer import Client, Server
from line_driver import LineDriver
from veth_pair import VethPair

BIN = os.environ.get("BIN_DIR", "build/bin")
SCALE = float(os.environ.get("TEST_TIME_SCALE", "1"))


class Driver(LineDriver):
    def __init__(self, *args, prefix=lambda argv: argv, env=None):
        super().__init__(prefix([os.path.join(BIN, "ruxruntime_rpcip_driver"), *args]), env=env)

FAIL_CMD = 9


@pytest.fixture
def server():
    d = Driver("server", str(FAIL_CMD))
    d.port = int(d.wait("port ").split()[1])
    yield d
    d.stop()


def handled(d):
    return [l for l in d.drain() if "handled cmd=" in l]


def test_single_calls_codes_and_the_empty_uri_host(server):
    c = Client("127.0.0.1", server.port)
    for host in (b"", None):  # a zero-length Uri-Host is served like none
        answer, _, body = c.call(coap.rpc_request(3, b"x" * 100), host=host)
        assert answer.type == coap.ACK and answer.status == 200  # piggybacked
        assert coap.rpc_response_code(body) == 0
        server.wait("handled cmd=3 len=100")
    answer, _, body = c.call(coap.rpc_request(FAIL_CMD, b"y"))
    assert answer.status == 404 and coap.rpc_response_code(body) == -1
    server.wait(f"handled cmd={FAIL_CMD} len=1")
    # A request without payload (command 0, no data) never reaches the handler.
    answer = c.request(b"")
    assert answer.status == 204 and answer.payload == b""
    # A payload that is no RPC request is refused without the handler.
    answer = c.request(b"\x12\x05ab")
    assert answer.status == 400
    # A repeated message id (the ACK was lost) gets the same answer and no second handler call.
    mid = c.next_mid()
    first = c.request(coap.rpc_request(4, b"z"), mid=mid)
    again = c.request(coap.rpc_request(4, b"z"), mid=mid)
    assert first.status == again.status == 200 and first.mid == again.mid == mid
    server.wait("handled cmd=4 len=1")
    # The server takes datagrams in order: once a later call is handled, no repeat is pending.
    c.call(coap.rpc_request(8, b"w"))
    server.wait("handled cmd=8 len=1")
    assert len([l for l in handled(server) if "cmd=4 " in l]) == 1
    assert len([l for l in server.lines if "handled" in l and "len=0" in l]) == 0
    c.close()


def test_blockwise_call_reaches_the_handler_once(server):
    c = Client("127.0.0.1", server.port)
    payload = coap.rpc_request(5, bytes(range(256)) * 12)  # 3077 bytes: four blocks
    answer, steps, body = c.call(payload, repeat_each=True)
    assert [s.status for s in steps] == [231, 231, 231]
    assert answer.status == 200 and coap.rpc_response_code(body) == 0
    assert coap.read_block(answer.opt(coap.BLOCK1)) == (3, False, 6)
    server.wait("handled cmd=5 len=3072")
    # The same in 512-byte blocks with a token kept across them.
    answer, steps, _ = c.call(payload, token=b"\xab\xcd", szx=5)
    assert len(steps) == 6 and answer.status == 200
    server.wait("handled cmd=5 len=3072")
    assert len([l for l in handled(server) if "cmd=5 " in l]) == 2
    c.close()


def test_malformed_and_oversized_input_is_dropped_and_others_served(server):
    bad = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for raw in (b"\x40", b"\x80\x01\x00\x01", b"\x49\x01\x00\x01", b"\x40\x01\x00\x01\xb5ab", b"\x40\x01\x00\x01\xff"):
        bad.sendto(raw, ("127.0.0.1", server.port))
    server.wait("log W CoapServer: malformed datagram", timeout=10)
    # An upload announced above the limit is refused at once, and one that grows past it as well.
    c = Client("127.0.0.1", server.port)
    big = c.request(b"x" * 1024, extra=[(coap.BLOCK1, coap.block(0, True, 6)), (coap.SIZE1, coap.uint(1 << 20))])
    assert big.status == 413
    c2 = Client("127.0.0.1", server.port)
    answer, _, _ = c2.call(coap.rpc_request(6, b"ok"))
    assert answer.status == 200
    server.wait("handled cmd=6 len=2")
    bad.close()
    c.close()
    c2.close()


def test_a_busy_port_moves_the_server_up():
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", 55683))
    d = Driver("server")
    try:
        assert int(d.wait("port ").split()[1]) == 55684
        c = Client("127.0.0.1", 55684)
        assert c.call(coap.rpc_request(1, b"a"))[0].status == 200
        c.close()
    finally:
        d.stop()
        holder.close()
    # All six ports of the range taken: no server, and the start says so.
    holders = []
    try:
        for port in range(55683, 55689):
            holders.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
            holders[-1].bind(("0.0.0.0", port))
        d = Driver("server")
        assert d.wait("port ") == "port -3"
        d.proc.stdin.close()
        assert d.proc.wait(timeout=10 * SCALE) == 1
    finally:
        for h in holders:
            h.close()


@pytest.fixture
def client():
    d = Driver("client")
    yield d
    d.stop()


def run_peer(behaviour, host="127.0.0.1", port=0):
    s = Server(behaviour, host, port)
    s.thread = threading.Thread(target=s.serve, daemon=True)
    s.thread.start()
    return s


@pytest.mark.parametrize("behaviour,length,status", [
    ("ok", 100, 200),
    ("ok", 3000, 200),
    ("error", 100, 404),
    ("error", 3000, 404),
    ("silent", 100, 506),
    ("reset", 100, 505),
    ("blocks", 100, 205),
    ("foreign", 100, 200),
    ("late", 4000, 200),
    ("late_con", 4000, 200),
    ("late_blocks", 100, 205),
])
def test_client_completions(client, behaviour, length, status):
    peer = run_peer(behaviour)
    try:
        client.send(f"send 1 127.0.0.1 {peer.port} 2 3 {length}")
        assert client.wait("sent 1") == "sent 1 0"
        assert client.wait("done 1", timeout=15) == f"done 1 {status}"
        first = peer.seen[0]
        assert first.token == b"" and first.opt(coap.URI_HOST) == b"" and first.opt(coap.URI_PATH) == b"rux_request"
        for m in peer.seen:
            assert m.opt(292) is None and m.opt(252) is None  # no Request-Tag, no Echo
        if behaviour in ("ok", "late", "late_con"):
            cmd, data = coap.rpc_request_fields(peer.uploads[0])
            assert cmd == 3 and len(data) == length
            blocks = [m for m in peer.seen if m.opt(coap.BLOCK1) is not None]
            assert all(coap.read_uint(m.opt(coap.SIZE1)) == len(peer.uploads[0]) for m in blocks)
        if behaviour == "blocks":
            assert len([m for m in peer.seen if m.opt(coap.BLOCK2) is not None]) == 2
        if behaviour == "late_blocks":
            # Each later block asked once, however late the block before it comes again.
            asked = [coap.read_block(m.opt(coap.BLOCK2))[0] for m in peer.seen if m.opt(coap.BLOCK2) is not None]
            assert asked == [1, 2]
        if behaviour in ("late", "late_con"):
            # The answer to the block before, arriving after the one in flight, moves nothing back.
            assert [coap.read_block(m.opt(coap.BLOCK1))[0] for m in peer.seen] == [0, 1, 2, 3]
            # Said once, the next one counted: a piggybacked answer is told by its message id, a
            # confirmable one by its block.
            said = client.take("log I rux_CoapClient: late answer dropped: it answers ")
            assert len(said) == 1
            assert ("Block1 block 0, 2 is in flight" in said[0]) == (behaviour == "late_con")
        if behaviour == "foreign":
            end = time.monotonic() + 5 * SCALE
            while peer.rst_seen == 0 and time.monotonic() < end:
                time.sleep(0.01)
            assert peer.rst_seen == 1
    finally:
        peer.stop()


def test_client_follows_smaller_blocks_in_lock_step(client):
    peer = run_peer("small")
    try:
        client.send(f"send 2 127.0.0.1 {peer.port} 2 3 3000")
        assert client.wait("done 2", timeout=15) == "done 2 200"
        sizes = [(coap.read_block(m.opt(coap.BLOCK1)), len(m.payload)) for m in peer.seen]
        assert sizes[0] == ((0, True, 6), 1024)
        assert [b for b, _ in sizes[1:]] == [(2, True, 5), (3, True, 5), (4, True, 5), (5, False, 5)]
        _, upload = coap.rpc_request_fields(peer.uploads[0])
        assert upload == bytes((ord("a") + i % 26) for i in range(3000))
    finally:
        peer.stop()


def test_client_quit_reports_nothing_and_a_second_send_is_refused(client):
    peer = run_peer("silent")
    try:
        client.send(f"send 3 127.0.0.1 {peer.port} 5 3 10")
        client.wait("sent 3 0")
        client.wait(f"log I rux_CoapClient: session to coap://127.0.0.1:{peer.port}: ")
        client.send("again 3")
        assert client.wait("again 3") == "again 3 -3"
        client.send("drop 3")
        client.wait("dropped 3")
        client.wait(f"log I rux_CoapClient: session to coap://127.0.0.1:{peer.port} closed: the call was dropped",
                    timeout=5)
        client.send(f"send 4 127.0.0.1 {peer.port} 1 3 10")
        assert client.wait("done 4", timeout=10) == "done 4 506"
        assert not [l for l in client.drain() if "done 3" in l]
    finally:
        peer.stop()


@pytest.mark.parametrize("length", [100, 3000])
def test_one_lost_datagram_is_resent_within_the_call(client, length):
    """The first datagram of every exchange is lost: each is resent once and the call succeeds
    within its usual 2 s wait."""
    peer = run_peer("lossy")
    try:
        client.send(f"send 1 127.0.0.1 {peer.port} 2 3 {length}")
        assert client.wait("done 1", timeout=15) == "done 1 200"
        assert len(peer.lost) == (length + 1023) // 1024
        assert [m.mid for m in peer.lost] == [m.mid for m in peer.seen]
        _, data = coap.rpc_request_fields(peer.uploads[0])
        assert len(data) == length
    finally:
        peer.stop()


def test_a_peers_session_is_reused_and_rebuilt_after_it_went_away(client):
    peer = run_peer("ok")
    port = peer.port
    opened = f"log I rux_CoapClient: session to coap://127.0.0.1:{port}: "
    try:
        for i in (1, 2, 3):
            client.send(f"send {i} 127.0.0.1 {port} 2 3 {1500 if i == 2 else 100}")
            assert client.wait(f"done {i}", timeout=15) == f"done {i} 200"
        assert len(set(peer.sources)) == 1, "three calls, one session"
        client.wait(opened)
        assert not [l for l in client.drain() if l.startswith(opened)]
        first = peer.sources[0]
    finally:
        peer.stop()
        peer.thread.join()
    # The peer is gone: the call fails and its session is closed.
    client.send(f"send 4 127.0.0.1 {port} 2 3 100")
    assert client.wait("done 4", timeout=15) in ("done 4 505", "done 4 506")
    client.wait(f"log I rux_CoapClient: session to coap://127.0.0.1:{port} closed")
    # Back on the same port: a fresh session carries the next calls.
    peer = run_peer("ok", port=port)
    try:
        for i in (5, 6):
            client.send(f"send {i} 127.0.0.1 {port} 2 3 100")
            assert client.wait(f"done {i}", timeout=15) == f"done {i} 200"
        client.wait(opened)
        assert len(set(peer.sources)) == 1 and peer.sources[0] != first
    finally:
        peer.stop()


def test_two_hosts_on_a_veth_pair():
    """The runtime in a second namespace; the phone peer here, across the veth pair both ways."""
    with VethPair() as pair:
        server = Driver("server", str(FAIL_CMD), prefix=pair.run)
        client = Driver("client", prefix=pair.run)
        peer = run_peer("ok", pair.near)
        try:
            port = int(server.wait("port ").split()[1])
            c = Client(pair.far, port)
            answer, steps, body = c.call(coap.rpc_request(2, b"q" * 2500))
            assert [s.status for s in steps] == [231, 231] and answer.status == 200
            server.wait("handled cmd=2 len=2500")
            assert c.call(coap.rpc_request(FAIL_CMD, b"n"))[0].status == 404
            c.close()
            client.send(f"send 7 {pair.near} {peer.port} 2 3 3000")
            assert client.wait("done 7", timeout=15) == "done 7 200"
            assert len(peer.uploads) == 1
        finally:
            peer.stop()
            client.stop()
            server.stop()


def dtls_env(tmp_path):
    """The environment of a server and a client that speak DTLS with the provisioned key."""
    psk = tmp_path / "rpc_psk"
    psk.write_text("Tstkeyabcd\n")
    psk.chmod(0o600)
    return dict(os.environ, RPCIP_DTLS_PSK_FILE=str(psk))


def test_dtls_call_with_the_provisioned_key(tmp_path):
    env = dtls_env(tmp_path)
    server = Driver("server", str(FAIL_CMD), env=env)
    client = Driver("client", env=env)
    try:
        port = int(server.wait("port ").split()[1])
        assert 55694 <= port <= 55699
        # No plain endpoint exists with DTLS on.
        c = Client("127.0.0.1", 55683, timeout=0.5)
        with pytest.raises(OSError):
            c.request(coap.rpc_request(1, b"a"))
        c.close()
        client.send(f"send 1 127.0.0.1 {port} 2 3 2500")
        assert client.wait("done 1", timeout=15) == "done 1 200"
        server.wait("handled cmd=3 len=2500")
        client.send(f"send 2 127.0.0.1 {port} 2 {FAIL_CMD} 10")
        assert client.wait("done 2", timeout=15) == "done 2 404"
        assert not [l for l in server.drain() + client.drain() if "Tstkeyabcd" in l]
    finally:
        client.stop()
        server.stop()


class LoseFirstDatagram:
    """A UDP relay in front of a server that loses the client's first datagram (over DTLS its
    ClientHello), so the exchange goes on only through the client's own resend."""

    def __init__(self, server_port):
        self.server = ("127.0.0.1", server_port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.client = None
        self.lost = 0
        self.stopped = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.sock.settimeout(0.1)
        while not self.stopped:
            try:
                data, source = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            if source == self.server:
                self.sock.sendto(data, self.client)
            elif self.lost == 0:
                self.client, self.lost = source, 1
            else:
                self.sock.sendto(data, self.server)

    def close(self):
        self.stopped = True
        self.thread.join()
        self.sock.close()


def test_dtls_handshake_resent_after_a_lost_first_flight(tmp_path):
    env = dtls_env(tmp_path)
    server = Driver("server", str(FAIL_CMD), env=env)
    client = Driver("client", env=env)
    relay = None
    try:
        relay = LoseFirstDatagram(int(server.wait("port ").split()[1]))
        client.send(f"send 1 127.0.0.1 {relay.port} 5 3 100")
        assert client.wait("done 1", timeout=15) == "done 1 200"
        assert relay.lost == 1
        server.wait("handled cmd=3 len=100")
    finally:
        if relay:
            relay.close()
        client.stop()
        server.stop()
