"""Packets for a local program that is not reading wait in its own bounded queue: a client busy
for a while gets everything in order once it reads again; one that never reads costs the hub no
more than its cap, and what was dropped is logged with the client and the count."""
import os
import re
import signal

from awaiting import Deadline
from conftest import bound
from program import wait_for


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def sanitized(pid):
    """A sanitizer build keeps freed memory in quarantine, so its size says nothing about the cap.
    GCC maps the runtime as a library; clang links it into the program, where its symbols show."""
    with open(f"/proc/{pid}/maps") as f:
        if "libasan" in f.read():
            return True
    with open(f"/proc/{pid}/exe", "rb") as f:
        return b"__asan_init" in f.read()


def send_burst(sender, count, pad=""):
    for n in range(count):
        sender.send({"_to": 2, "n": n, "pad": pad})


def test_busy_client_gets_every_message_in_order(online, clients):
    a = bound(online, clients, 1)
    b = bound(online, clients, 2)
    count = 5000  # far more than the socket holds, well within the queue's cap
    send_burst(a, count)
    online.wait_log(r"local forward from:1 to:2, json=\{\"n\":4999,")
    got = [b.recv()["n"] for _ in range(count)]
    assert got == list(range(count))
    assert b.nothing()
    assert "dropped" not in online.log()


def test_client_that_never_reads_costs_no_more_than_the_cap(start_hub, clients):
    hub = start_hub("-O", "-l", "2")
    a = bound(hub, clients, 1)
    b = bound(hub, clients, 2)
    c = bound(hub, clients, 4)
    before = rss_kib(hub.pid)
    pad = "x" * 400
    # About 9 MB for a cap of 1 MiB, so the hub's size shows the cap. A sanitizer build's size shows
    # nothing (see sanitized), and there 9 MB take the slow build so long to route on a busy machine
    # that the queue stays full past CLIENT_STUCK_SECONDS and the hub rightly disconnects the
    # client: about 2 MB still overflow the cap.
    count = 5000 if sanitized(hub.pid) else 20000
    send_burst(a, count, pad)
    hub.wait_log(r"client fd \d+ \(pid \d+, address 00000002\): send queue full \(\d+ bytes\), dropping messages")
    a.send({"_to": 4, "done": 1})  # the hub routed the whole burst once this arrives
    assert c.recv() == {"done": 1, "_from": 1}
    grown = rss_kib(hub.pid) - before
    assert grown < 3 * 1024 or sanitized(hub.pid), f"hub grew by {grown} KiB"
    got = []
    drained = Deadline(30, "end of the burst (0.3 s without a packet)")
    while not b.nothing(0.3):
        drained.check()
        got.append(b.recv()["n"])
        drained.saw(got[-1])
    assert got == list(range(len(got)))  # what arrives is in order, the newest were dropped
    m = hub.wait_log(r"client fd \d+ \(pid \d+, address 00000002\): (\d+) messages dropped while its queue was full")
    assert len(got) + int(m.group(1)) == count
    assert hub.running()


def test_sends_to_a_client_that_left_are_logged_once_then_counted(start_hub, clients):
    hub = start_hub("-O", "-l", "2")
    a = bound(hub, clients, 1)
    b = bound(hub, clients, 2)
    mark = hub.mark()
    os.kill(hub.pid, signal.SIGSTOP)  # the hub finds a's packets first, then b gone
    try:
        for n in range(5):
            a.send({"_to": 2, "n": n})
        b.close()
    finally:
        os.kill(hub.pid, signal.SIGCONT)
    peer = r"client fd \d+ \(pid \d+, address 00000002\)"
    hub.wait_log(rf"send to {peer}: [^,\n]+, 4 more messages not sent as it left\n", after=mark)
    assert hub.count(rf"send to {peer}: [^,\n]+\n", after=mark) == 1  # the first, with its reason
    assert hub.running()
