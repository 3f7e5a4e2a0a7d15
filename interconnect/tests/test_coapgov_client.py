"""The CoAP governor's client side, black box: the governor (its stand-in attribute manager) in a
namespace of its own talks to the phone's governor server of testing/phone_peer, answering as a
1.4 or a 1.5 peer, over a veth pair; heartbeats run on the driver's manual clock."""
import os
import time

import pytest

from awaiting import Deadline
from phone_peer import coap
from phone_peer.attributes import Phone, coap_message
from phone_peer.governor_peer import PeerGovernor
from line_driver import SCALE, LineDriver
from veth_pair import VethPair

BIN = os.environ.get("BIN_DIR", "build/bin")
NEAR, FAR = "10.231.9.1", "10.231.9.2"  # the phone peer, the governor
UUID = "00010002-09da-4bed-9652-f507366fcfc5"
LOCAL = "00010005-09da-4bed-9652-f507366fcfc5"


class Driver(LineDriver):
    def __init__(self, prefix, manual=False):
        env = dict(os.environ, COAPGOV_CLOCK="manual") if manual else None
        super().__init__(prefix([os.path.join(BIN, "ruxruntime_coapgov_driver")]), env=env)

    def do(self, command, answer=None, timeout=10):
        self.send(command)
        return self.wait(answer or command.split()[0] + " ", timeout)

    def log(self, part, timeout=10):
        end = time.monotonic() + timeout * SCALE
        deadline = Deadline(timeout, "log line with %r" % part)
        while True:
            deadline.check()
            line = self.wait("log ", max(0.1, (end - time.monotonic()) / SCALE))
            deadline.saw(line)
            if part in line:
                return line


@pytest.fixture(scope="module")
def pair():
    with VethPair(near=NEAR, far=FAR, name="cgc") as p:
        yield p


def start(pair, version, manual=False):
    peer = PeerGovernor(NEAR, 56666, version)
    peer.add(UUID, 3, 0x1A, b"\x01\x02")
    d = Driver(pair.run, manual)
    assert d.do("init", "init") == "init 1 56666"
    d.do(f"attr {LOCAL} 9 26", "attr")
    d.do("service", "service")
    d.do("idhash abc", "idhash")
    d.do(f"peer {NEAR} 56666 {version[0]} {version[1]}", "peer")
    d.peer = peer
    return d


@pytest.fixture(params=[(1, 4), (1, 5)], ids=["v14", "v15"])
def governor(pair, request):
    d = start(pair, request.param)
    yield d
    d.stop()
    d.peer.close()


def test_read_write_notify_in_both_protocols(governor):
    peer, v15 = governor.peer, governor.peer.version >= (1, 5)
    # Without ConnectService there is no client for the app.
    assert governor.do(f"rwrite 1 {UUID} 0102") == "rwrite -1"
    assert governor.do("connect 1") == "connect 0"
    assert governor.do(f"rread 1 {UUID}").split()[1::2] == ["0", "0102"]
    assert governor.do(f"rwrite 1 {UUID} 0a0b") == "rwrite 0"
    # Above 1024 bytes the write goes out block-wise and arrives whole.
    assert governor.do(f"rwrite 1 {UUID} x3000") == "rwrite 0"
    big = bytes(i % 251 for i in range(3000))
    peer.wait(lambda: len(peer.writes) == 2)
    first, second = peer.writes
    assert first[1] == b"\x0a\x0b" and second[1] == big
    if v15:
        message = first[2]
        assert (message["type"], message["target"], message["port"], message["id_hash"]) == (1, 0x10002, 56666, b"abc")
    else:
        assert first[0] == 3 and first[2] == "role=client&port=56666"
    # A long answer is fetched whole.
    peer.attrs[UUID][2] = bytes(range(256)) * 10
    assert governor.do(f"rread 1 {UUID}").split()[3] == (bytes(range(256)) * 10).hex()
    # Notify needs the attribute in the local table; it rides a client of its own.
    assert governor.do(f"rnotify {UUID} 01") == "rnotify 257"
    assert governor.do(f"rnotify {LOCAL} 0c0d") == "rnotify 0"
    peer.wait(lambda: len(peer.writes) == 3)
    if v15:
        assert peer.writes[2][1] == b"\x0c\x0d" and peer.writes[2][2]["type"] == 2
    else:
        assert peer.writes[2][:3] == (9, b"\x0c\x0d", "role=server&port=56666")


def test_subscription_and_notifications(governor, pair):
    peer, v15 = governor.peer, governor.peer.version >= (1, 5)
    governor.do("connect 1")
    requests = len(peer.requests)
    assert governor.do(f"sub 1 {UUID}") == "sub 0"
    if v15:
        # 1.5 peers notify as messages without a subscription: nothing is sent.
        assert len(peer.requests) == requests
        assert governor.do(f"unsub 1 {UUID}") == "unsub 0"
        phone = Phone(FAR, 56666)
        answer, _ = phone.batch(coap_message(2, 0x10002, b"\x07", port=56666, id_hash=b"xyz"))
        phone.close()
        assert answer.status == 204
        assert governor.wait("notify ").split()[1:3] == [UUID, "07"]
        return
    assert governor.do(f"sub 1 {UUID}") == "sub 0"
    assert peer.subscriptions == {3: "notify=1"}
    assert governor.do("has gatt-characteristics-3-value") == "has gatt-characteristics-3-value 1"
    # The peer's notification arrives at the registered resource.
    phone = Phone(FAR, 56666)
    assert phone.write(3, b"\x05\x06", role="server", port=56666).status == 205
    assert governor.wait("notify ").split()[1:5] == [UUID, "0506", NEAR, "56666"]
    assert governor.do(f"unsub 1 {UUID}") == "unsub 0"
    assert peer.subscriptions == {3: "notify=0"}
    assert governor.do("has gatt-characteristics-3-value") == "has gatt-characteristics-3-value 0"
    assert phone.write(3, b"\x05", role="server", port=56666).status == 404
    phone.close()
    # Never subscribed (any more): 258 and no request.
    requests = len(peer.requests)
    assert governor.do(f"unsub 1 {UUID}") == "unsub 258"
    assert len(peer.requests) == requests


FAILURES = [
    # (peer script, result); each followed by a working request on the same client
    ("fail", 50),
    ("reset", 60),
    ("silent", 50),
    ("emptyack", 50),  # acknowledged, never answered: released by the wait
]


def test_errors_silence_and_reset_give_their_results(governor):
    peer = governor.peer
    governor.do("connect 1")
    for mode, result in FAILURES:
        peer.mode = mode
        # The URI protocol's find fails first: no handle (256).
        expected = result if peer.version >= (1, 5) else 256
        assert governor.do(f"rwrite 1 {UUID} 01", timeout=15) == f"rwrite {expected}", mode
        peer.mode = "normal"
        assert governor.do(f"rwrite 1 {UUID} 02") == "rwrite 0", mode
    if peer.version < (1, 5):
        assert governor.count("4.04") >= 1
    # An answer under a token of nobody's is reset, once; the request itself goes on.
    peer.mode = "foreign"
    sent = len(peer.requests)
    assert governor.do(f"rwrite 1 {UUID} 03") == "rwrite 0"
    # One reset for each foreign answer (the URI protocol's write is a find and a put).
    peer.wait(lambda: peer.resets == len(peer.requests) - sent)
    assert governor.do(f"rread 1 {UUID}").split()[1] == "0"
    peer.wait(lambda: peer.resets == len(peer.requests) - sent)


def test_a_failed_request_is_never_sent_again(pair):
    """A write the peer never answered fails at the end of its wait; libcoap must not go on
    resending it afterwards (a pairing write arriving after the pairing ended). Later requests
    keep the client's I/O running past the next resends the retransmission schedule had (ACK
    time-out 1 or 2 s, three resends): none of them may carry the failed write."""
    d = start(pair, (1, 5))
    try:
        peer = d.peer
        d.do("connect 1")
        peer.mode = "silent"
        begin = time.monotonic()
        sent = len(peer.requests)
        assert d.do(f"rwrite 1 {UUID} 5a5a5a", timeout=15) == "rwrite 50"
        failed = {(m.mid, m.token) for _, _, _, _, m in peer.requests[sent:]}
        assert failed
        peer.mode = "normal"
        while time.monotonic() - begin < 9:
            assert d.do(f"rwrite 1 {UUID} 01") == "rwrite 0"
        # A resend sent just before the failure may still arrive after it: what counts is one that
        # comes after the next request's first message.
        rest = [(m.mid, m.token) for _, _, _, _, m in peer.requests[sent:]]
        first_new = next(i for i, key in enumerate(rest) if key not in failed)
        late = [mid for mid, token in rest[first_new:] if (mid, token) in failed]
        assert late == [], "resent after its failure"
    finally:
        d.stop()
        d.peer.close()


def test_block_size_renegotiation(governor):
    peer = governor.peer
    governor.do("connect 1")
    # A body of 1024 bytes goes out in one message; of 1025 in two Block1 blocks (1024 + 1) with
    # Size1. In the URI protocol the body is the value itself.
    for size, blocks in ((1024, []), (1025, [(0, True, 6), (1, False, 6)])) if peer.version < (1, 5) else ():
        del peer.requests[:]
        assert governor.do(f"rwrite 1 {UUID} x{size}") == "rwrite 0"
        puts = [m for code, _, _, _, m in peer.requests if code in (coap.PUT, coap.POST)]
        assert [coap.read_block(m.opt(coap.BLOCK1)) for m in puts if m.opt(coap.BLOCK1)] == blocks
        assert all(coap.read_uint(m.opt(coap.SIZE1)) == size for m in puts if blocks)
    del peer.requests[:]
    peer.mode = "block512"
    assert governor.do(f"rwrite 1 {UUID} x2500") == "rwrite 0"
    peer.wait(lambda: peer.writes)
    assert peer.writes[-1][1] == bytes(i % 251 for i in range(2500))
    blocks = [coap.read_block(m.opt(coap.BLOCK1)) for _, _, _, _, m in peer.requests
              if m.opt(coap.BLOCK1) is not None]
    assert [szx for _, _, szx in blocks] == [6] + [5] * (len(blocks) - 1)


def test_late_answers_to_earlier_blocks_change_nothing(governor):
    """The answer to each later block comes again after the answer to the next one, as a link
    that reorders datagrams delivers it: the write goes out block by block, each once and each
    only after the block before it was answered, and ends with the peer's final answer; a long
    answer is fetched block by block, each once, and whole."""
    peer = governor.peer
    governor.do("connect 1")
    peer.mode = "late"
    del peer.requests[:]
    assert governor.do(f"rwrite 1 {UUID} x4000") == "rwrite 0"
    peer.wait(lambda: peer.writes)
    assert peer.writes[-1][1] == bytes(i % 251 for i in range(4000))
    blocks = [coap.read_block(m.opt(coap.BLOCK1))[0] for _, _, _, _, m in peer.requests
              if m.opt(coap.BLOCK1) is not None]
    assert blocks == [0, 1, 2, 3]
    # The first late answer, the 2.31 of block 0, comes while a later block is in flight: it is
    # named and dropped. Taken for the block in flight, it would send the next block before that
    # one is answered (libcoap keeps one message in flight, so the peer never sees it early) and
    # the upload would be ready up to three times. The client's own steps show the order.
    assert governor.count("late answer dropped: it answers Block1 block 0, ") == 1
    steps = [line.split(": ", 1)[1] for line in governor.drain() if line.startswith("log ") and
             any(part in line for part in ("found Block1 option", "send block", "upload ready"))]
    acked = "found Block1 option, block size is 1024, block nr. %d"
    assert steps == [acked % 0, "send block 1", acked % 1, "send block 2", acked % 2, "send block 3",
                     acked % 3, "upload ready"]
    # The write ends with the peer's final answer, not with a 2.31 that came late: refused, it fails.
    peer.upload_status = 413
    assert governor.do(f"rwrite 1 {UUID} x4000") == "rwrite 50"
    peer.upload_status = None
    value = bytes(range(256)) * 10
    peer.attrs[UUID][2] = value
    del peer.requests[:]
    assert governor.do(f"rread 1 {UUID}").split()[1::2] == ["0", value.hex()]
    fetched = [coap.read_block(m.opt(coap.BLOCK2))[0] for _, _, _, _, m in peer.requests
               if m.opt(coap.BLOCK2) is not None]
    assert fetched and fetched == list(range(1, len(fetched) + 1))
    assert governor.count("late answer dropped") == 1, "said once, the next ones counted"


# ---- heartbeats on the manual clock


@pytest.fixture
def beats(pair):
    d = start(pair, (1, 5), manual=True)
    yield d
    d.stop()
    d.peer.close()


def test_no_heartbeat_with_a_14_peer(pair):
    d = start(pair, (1, 4), manual=True)
    try:
        d.do("connect 1")
        d.do("enable 1 7", "enable")
        d.do("join 1 7", "join")
        d.do("sync", "synced")
        assert d.count("not version 1.5 or higher. heartbeat is not supported") == 2
        assert d.do("remotes") == "remotes 0"
    finally:
        d.stop()
        d.peer.close()


def test_heartbeat_sender_shares_a_timer_and_reports_one_loss(beats):
    d, peer = beats, beats.peer
    d.do("connect 1")
    d.do("connect 2")
    d.do("enable 1 7", "enable")
    d.do("enable 2 8", "enable")
    d.log("heartbeat sending, no need to enable on again")
    assert d.do("remotes") == "remotes 1"

    def beat(status, outcome):
        peer.heartbeat_status = status
        seen = peer.heartbeats
        d.do("advance 5000", "advanced")
        peer.wait(lambda: peer.heartbeats == seen + 1)
        d.log(outcome)

    d.do("advance 2000", "advanced")  # the first heartbeat, then one every 5 s: one per server
    peer.wait(lambda: peer.heartbeats == 1)
    d.log("first heartbeat packet was sent successfully")
    beat(405, "heartbeat detection failure times = 1")
    beat(204, "first heartbeat packet was sent successfully")  # a success resets the count
    beat(405, "heartbeat detection failure times = 1")
    beat(405, "heartbeat detection failure times = 2")
    assert sorted([d.wait("lost "), d.wait("lost ")]) == [f"lost 7 {NEAR}", f"lost 8 {NEAR}"]
    d.do("sync", "synced")
    assert d.count("two heartbeats in the cycle failed to send") == 1
    assert d.do("remotes") == "remotes 0"
    d.do("advance 5000", "advanced")
    d.do("sync", "synced")
    assert peer.heartbeats == 5


def test_monitor_loses_silent_clients_and_keeps_talking_ones(beats):
    d = beats
    d.do("monitor", "monitor")
    # Not joined yet: a heartbeat from the phone is refused.
    assert beats.peer.send_heartbeat((FAR, 56666)) == 405
    d.do("join 1 3", "join")
    d.do("sync", "synced")
    assert beats.peer.send_heartbeat((FAR, 56666)) == 204
    d.do("advance 10000", "advanced")
    assert beats.peer.send_heartbeat((FAR, 56666)) == 204  # heard from: kept
    d.do("advance 10000", "advanced")
    d.do("sync", "synced")
    assert not d.take("lost ")
    d.do("advance 2000", "advanced")
    assert d.wait("lost ") == f"lost 3 {NEAR}"
    assert beats.peer.send_heartbeat((FAR, 56666)) == 405
    # Two silent clients: lost on successive checks, the greater key first.
    for ip in ("10.231.9.5", "10.231.9.6"):
        d.do(f"peer {ip} 56666 1 5", "peer")
        d.do("join 2 4", "join")
    d.do("sync", "synced")
    d.do("advance 11001", "advanced")
    assert d.wait("lost ") == "lost 4 10.231.9.6"
    d.do("advance 1000", "advanced")
    assert d.wait("lost ") == "lost 4 10.231.9.5"
    assert d.do("remotes") == "remotes 0"
    d.do("lost 10.231.9.5-1", "lost-called")
    assert d.count("not found connected remote by 10.231.9.5-1") == 1
