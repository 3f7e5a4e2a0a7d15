"""The phone's asynchronous RPC end against the runtime's own governor (its test driver), across a
veth pair: plain, and with DTLS-PSK through dtls_relay on the phone's side, using the identity and
key the link derives (the communication id less four characters, the long-term key's first 16
bytes). Block messages carry fragments that the phone puts back together; a fragment that does
not hold its header and payload is refused."""
import hashlib
import os
import sys

import pytest

from line_driver import LineDriver
from phone_peer import fragments, rmi
from program import bin_path
from veth_pair import VethPair

COMM = "linkCommunicationId42"
IDENTITY = "linmunicationId42"        # characters 3 to 6 dropped
LTK = bytes(range(0x40, 0x60))        # the key is its first 16 bytes
KEY = LTK[:16]
PHONE = os.path.join(os.environ.get("TESTING_DIR", "testing"), "phone_peer", "phone.py")


def pattern(n):
    return bytes(ord("a") + i % 26 for i in range(n))


class Runtime(LineDriver):
    def __init__(self):
        super().__init__([bin_path("ruxruntime_rpcasync_driver")])

    def start(self, dtls):
        self.send(f"start {dtls}")
        return self.wait("started ").split()

    def link(self, stat, ip, ltk=LTK):
        self.send(f"link {stat} {COMM} {ltk.hex()} {ip}")
        self.wait("linked")

    def call(self, i, ip, cmd, length):
        self.send(f"send {i} {COMM} {LTK.hex()} {ip} {cmd} {length}")
        return self.wait(f"done {i} ", timeout=20).split()[2:4]


@pytest.fixture(params=[0, 1], ids=["plain", "dtls"])
def road(request):
    if not os.path.exists(bin_path("ruxruntime_rpcasync_driver")):
        pytest.skip("the runtime's test drivers are not built (PROGRAMS without interconnect)")
    dtls = request.param
    with VethPair() as pair:
        runtime = Runtime()
        argv = [sys.executable, PHONE, "--gateway", pair.near]
        if dtls:
            argv += ["--dtls", "--relay", bin_path("dtls_relay"), "--identity", IDENTITY]
        phone = LineDriver(pair.run(argv))
        try:
            phone.wait("ready")
            if dtls:
                phone.send(f"key {IDENTITY} {KEY.hex()}")
                phone.wait("relay dtls_relay: identity")
            assert runtime.start(dtls)[3] == str(rmi.DTLS_PORT if dtls else rmi.PLAIN_PORT)
            runtime.link(1, pair.far)
            yield runtime, phone, pair
        finally:
            runtime.stop(timeout=20)
            phone.stop(timeout=10)
            text = "\n".join(runtime.drain() + phone.drain())
            assert KEY.hex() not in text and LTK.hex() not in text


def test_messages_cross_both_ways(road):
    runtime, phone, pair = road
    for i, length in ((1, 10), (2, 1024), (3, 5000)):  # one datagram, the Block1 edge, several
        assert runtime.call(i, pair.far, 3, length) == ["204", "0"]
        phone.wait(f"got cmd=3 len={length} intact=1")
        phone.send(f"post {i} 4 {length}")
        assert phone.wait(f"posted {i} ").split()[2] == "204"
        runtime.wait(f"handled cmd=4 len={length} intact=1")


@pytest.mark.parametrize("length", [0, fragments.PAYLOAD_MAX, fragments.PAYLOAD_MAX + 1, 40000])
def test_blocks_around_the_fragment_boundary(road, length):
    runtime, phone, _ = road
    parts = len(fragments.cut(b"x" * length, 0))
    phone.send(f"block 1 {rmi.SEND_BLOCK_FROM_SERVER} abc:1234abcd svc-1 {length}")
    assert phone.wait("sent 1 ").split()[2:] == ["204", str(parts)]
    for _ in range(parts):
        runtime.wait(f"handled cmd={rmi.SEND_BLOCK_FROM_SERVER} ")


@pytest.mark.parametrize("length,last", [(0, (0, 0)), (8176, (8176, 0)), (8177, (1, 8176))])
def test_fragment_cutting(length, last):
    """(payload length, offset) of the last fragment; an empty block is one header-only fragment."""
    parts = fragments.cut(pattern(length), 5)
    assert len(parts) == max(1, -(-length // fragments.PAYLOAD_MAX))
    h = fragments.read_header(parts[-1])
    assert h[:2] == (1, 16) and (h[2], h[3]) == last and h[4:] == (5, length)


def test_reassembly_by_offset_refusing_short_fragments():
    r = fragments.Reassembler()
    body = os.urandom(20000)
    parts = fragments.cut(body, 7)
    got = [r.add("peer", raw) for raw in (parts[2], parts[0], parts[0], parts[1])]
    assert got[:3] == [None] * 3 and hashlib.sha256(got[3]).digest() == hashlib.sha256(body).digest()
    # Carried in a block message and read back, a fragment keeps its bytes.
    msg = rmi.read_block(rmi.block("abc:1234abcd", "svc", 300, parts[1]))
    assert msg == {"clientId": "abc:1234abcd", "serviceId": "svc", "sn": 300, "data": parts[1]}
    # Shorter than its header says: refused, the partial block dropped, a later block unharmed.
    r.add("peer", fragments.cut(b"z" * 9000, 8)[0])
    assert r.add("peer", fragments.header(100, 0, 8, 9000) + b"y" * 99) is None
    assert r.rejected == 1 and ("peer", 8) not in r.partial
    assert r.add("peer", fragments.header(3, 0, 9, 3)) is None and r.rejected == 2
    assert r.add("peer", b"short") is None and r.rejected == 3
    assert r.add("peer", fragments.cut(b"ok", 10)[0]) == b"ok"


def test_phone_reads_link_frames_from_whole_blocks():
    """A publication cut into fragments and carried in block messages comes out as one link line;
    a fragment with a lying header never does."""
    import threading
    from phone_peer import central
    from phone_peer.phone import Phone

    lines = []
    phone = Phone.__new__(Phone)  # no sockets: only the receiving path
    phone.lock, phone.reassembler = threading.Lock(), fragments.Reassembler()
    phone.say = lines.append
    frame = central.publication(7, "bridge/getDevList", "bt/reply", b"{}" + b" " * 9000)
    for sn, part in enumerate(fragments.cut(frame, 3)):
        phone.on_message(None, rmi.SEND_BLOCK_FROM_CLIENT, rmi.block("abc:1234abcd", "svc", sn, part))
    assert [l for l in lines if l.startswith("link ")] == [
        "link pub id=7 topic=bridge/getDevList ret=bt/reply payload={}" + " " * 9000]
    lines.clear()
    bad = fragments.header(len(frame) + 1, 0, 4, len(frame)) + frame
    phone.on_message(None, rmi.SEND_BLOCK_FROM_CLIENT, rmi.block("abc:1234abcd", "svc", 9, bad))
    assert lines[-1] == "refused fragment" and not [l for l in lines if l.startswith("link ")]
