"""Who gets in and who holds what: the socket's mode, the bind window that frees the slots of idle
connections, a bind that takes a live client's address, and a second hub that must leave the
running one alone."""
import os
import re
import socket
import stat
import subprocess

import pytest

from conftest import bound
from hub_client import HUB_SOCKET
from program import TIME_SCALE, bin_path, wait_for

PID_FILE = "/tmp/hovo_agent.pid"


def closed_by_hub(s):
    try:
        return s.recv(16) == b""
    except ConnectionResetError:
        return True
    except BlockingIOError:
        return False


@pytest.mark.parametrize("umask", [0o000, 0o022, 0o077])
def test_socket_is_0660_whatever_the_umask(start_hub, umask):
    old = os.umask(umask)
    try:
        start_hub("-O")
    finally:
        os.umask(old)
    mode = os.stat(HUB_SOCKET).st_mode
    assert stat.S_ISSOCK(mode)
    assert stat.S_IMODE(mode) == 0o660


def test_idle_connections_lose_their_slots_after_the_bind_window(start_hub, clients):
    hub = start_hub("-O", "-l", "2")
    a = bound(hub, clients, 1)
    b = bound(hub, clients, 2, keys=[])
    mark = hub.mark()
    idle = []
    for _ in range(300):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.connect(HUB_SOCKET)
        s.setblocking(False)
        idle.append(s)
    me = os.getpid()
    # Slots: listening socket, signals, admission timer, a and b leave 123; the others are refused.
    hub.wait_log(rf"\d+ add newfd: client fd \d+ \(pid {me}\) refused: all 128 event-loop slots in use\n", after=mark)
    a.send({"_to": 2, "n": 1})  # bound programs are served while the table is full
    assert b.recv() == {"n": 1, "_from": 1}
    hub.wait_log(rf"\d+ client fd \d+ \(pid {me}\) sent no bind or register within 5 s: closed\n", after=mark,
                 timeout=8)
    late = bound(hub, clients, 4)  # a slot for a program that binds
    a.send({"_to": 4, "n": 2})
    assert late.recv() == {"n": 2, "_from": 1}
    assert wait_for(lambda: all(closed_by_hub(s) for s in idle))

    # One line per kind, then a count when its 10 s are over: every connection is accounted for.
    def accounted():
        log = hub.log()[mark:]
        first = len(re.findall(r"refused: all 128 event-loop slots in use\n|within 5 s: closed\n", log))
        counted = re.findall(r"(\d+) more clients (?:refused in the last 10 s: all 128 event-loop slots in use|"
                             r"closed in the last 10 s: no bind or register within 5 s)\n", log)
        return first + sum(map(int, counted))
    assert wait_for(lambda: accounted() == 300, timeout=20), hub.log()[mark:]
    lines = [line for line in hub.log()[mark:].splitlines() if "add newfd" in line or "within 5 s" in line]
    assert len(lines) == 4, lines
    for s in idle:
        s.close()
    assert hub.running()
    a.send({"_to": 2 | 4, "n": 3})  # the programs that bound were never touched
    assert b.recv() == {"n": 3, "_from": 1}
    assert late.recv() == {"n": 3, "_from": 1}


def test_a_client_that_registers_a_key_keeps_its_slot(start_hub, clients):
    hub = start_hub("-O", "-l", "2")
    keyed = clients()
    keyed.register("k")
    idle = clients()
    mark = hub.mark()
    hub.wait_log(r"sent no bind or register within 5 s: closed\n", after=mark, timeout=8)
    assert idle.closed_by_hub()
    a = bound(hub, clients, 1)
    keyed.send({"_to": 1, "n": 1})
    assert a.recv() == {"n": 1, "_from": 0}
    assert hub.count(r"within 5 s: closed") == 1


HOLDER = """
import sys
from hub_client import HubClient
c = HubClient()
c.bind(4)
print("bound", flush=True)
sys.stdin.read()
"""


def test_bind_taking_a_live_clients_address_is_logged_with_both_peers(start_hub, clients):
    hub = start_hub("-O", "-l", "2")
    # The first holder is another process, so the two peers differ in pid as well as descriptor.
    holder = subprocess.Popen(["/usr/bin/python3", "-c", HOLDER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline() == "bound\n"
        old_fd = hub.wait_log(r"bind addr: 00000004, fd: (\d+)\n").group(1)
        mark = hub.mark()
        newcomer = clients()
        newcomer.bind(4 | 8)  # the lowest bit is the address
        new_fd = hub.wait_log(r"bind addr: 0000000C, fd: (\d+)\n", after=mark).group(1)
        line = hub.wait_log(r"\d+ bind addr: 00000004 taken over by client (.*) from client (.*)\n", after=mark)
        assert line.group(1) == f"fd {new_fd} (pid {os.getpid()})"
        assert line.group(2) == f"fd {old_fd} (pid {holder.pid}, address 00000004)"
        sender = bound(hub, clients, 1)
        sender.send({"_to": 4, "n": 1})
        assert newcomer.recv() == {"n": 1, "_from": 1}
        mark = hub.mark()
        newcomer.bind(4)  # its own address again: no one loses anything
        hub.wait_log(r"bind addr: 00000004, fd: \d+\n", after=mark)
        assert "taken over" not in hub.log()[mark:]
    finally:
        holder.stdin.close()
        holder.wait(5)


def second_copy(*args):
    return subprocess.run([bin_path("hovo_agent"), "-O", *args], capture_output=True, text=True, timeout=5 * TIME_SCALE)


@pytest.mark.parametrize("guard", ["pid file", "socket probe"])
def test_second_copy_is_refused_and_the_first_keeps_serving(start_hub, clients, tmp_path, guard):
    first = start_hub("-O", "-l", "2")
    a = bound(first, clients, 1)
    b = bound(first, clients, 2)
    if guard == "socket probe":  # a hub that took no pid file (an older one) still holds the socket
        os.unlink(PID_FILE)
    refusal = f"another hovo_agent (pid {first.pid}) is running and serves /tmp/hovo_agent.socket: not starting\n"
    r = second_copy()
    assert r.returncode == 1
    assert refusal in r.stdout
    log = tmp_path / "second.log"
    r = second_copy("-L", str(log))  # logging to a file: the launcher still sees why
    assert r.returncode == 1
    assert r.stderr == refusal
    assert refusal in log.read_text()
    # The first hub's socket, clients and (where it had one) pid file are as they were.
    a.send({"_to": 2, "n": 1})
    assert b.recv() == {"n": 1, "_from": 1}
    c = bound(first, clients, 4)
    a.send({"_to": 4, "n": 2})
    assert c.recv() == {"n": 2, "_from": 1}
    if guard == "pid file":
        with open(PID_FILE) as f:
            assert f.read() == f"{first.pid}\n"
    else:
        assert not os.path.exists(PID_FILE)  # the refused copy took its own away again
    assert first.stop() == 0
    assert not os.path.exists(HUB_SOCKET)
    assert not os.path.exists(PID_FILE)


def test_an_unbound_client_that_sends_keeps_its_slot(start_hub, clients):
    hub = start_hub("-O", "-l", "2")
    b = bound(hub, clients, 2)
    sender = clients()  # never binds nor registers: its messages come from address 0
    sender.send({"_to": 2, "n": 1})
    assert b.recv() == {"n": 1, "_from": 0}
    mark = hub.mark()
    idle = clients()  # opened after the sender's first message, so its window ends later
    hub.wait_log(r"sent no bind or register within 5 s: closed\n", after=mark, timeout=8)
    assert idle.closed_by_hub()
    sender.send({"_to": 2, "n": 2})
    assert b.recv() == {"n": 2, "_from": 0}
    assert sender.nothing()
    assert hub.count(r"within 5 s: closed") == 1


# Holds n idle connections and re-opens each one the hub closes or refuses, as a peer would that
# keeps the hub's table full; prints how many it opened when its standard input closes.
IDLE_CHURN = """
import select, socket, sys, time
from hub_client import HUB_SOCKET
def idle():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(HUB_SOCKET)
    return s
held = [idle() for _ in range(int(sys.argv[1]))]
opened = len(held)
while True:
    ready, _, _ = select.select(held + [sys.stdin], [], [])
    if sys.stdin in ready:
        break
    for s in ready:
        try:
            gone = s.recv(16) == b""
        except ConnectionResetError:
            gone = True
        if gone:
            held.remove(s)
            s.close()
            time.sleep(0.05)
            held.append(idle())
            opened += 1
print(opened, flush=True)
"""


def test_newcomers_take_the_slots_of_idle_connections_during_churn(start_hub, clients):
    hub = start_hub("-O", "-l", "2")
    mark = hub.mark()
    # 125 slots are free (beside the listening socket, signals and the admission timer): one more
    # than that, and the holder's own newcomer is refused, as its own idle connections are its to use.
    holder = subprocess.Popen(["/usr/bin/python3", "-c", IDLE_CHURN, "126"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        hub.wait_log(rf"add newfd: client fd \d+ \(pid {holder.pid}\) refused: all 128 event-loop slots in use\n",
                     after=mark)
        # Programs that reconnect one after the other, each served while the churn goes on.
        served = bound(hub, clients, 1)
        for i in range(1, 21):
            c = bound(hub, clients, 1 << i)
            served.send({"_to": 1 << i, "n": i})
            assert c.recv() == {"n": i, "_from": 1}
        line = hub.wait_log(r"\d+ client fd \d+ \(pid (\d+)\) closed for client fd \d+ \(pid (\d+)\): all 128 "
                            r"event-loop slots in use, it sent nothing in \d+ ms\n", after=mark)
        assert line.groups() == (str(holder.pid), str(os.getpid()))
    finally:
        holder.stdin.close()
        opened = int(holder.stdout.read())
        holder.wait(5)
    assert opened > 126
    # Refusals and closings are counted, not logged one by one: a line or two per kind and period.
    lines = [line for line in hub.log()[mark:].splitlines() if "event-loop slots in use" in line]
    assert len(lines) <= 8, lines
    assert hub.running()


# Holds n connections that each send one packet (argv[2], "#" replaced by the connection's number)
# and nothing more; says "held" once the hub has read every one of them (nothing left in their send
# queues), or how many it left unread. With argv[3] "refusals", a connection the hub refused before
# its packet is left out; otherwise the refusal ends the script.
PACKET_HOLDER = """
import fcntl, socket, struct, sys, termios, time
from hub_client import HUB_SOCKET
from time_scale import TIME_SCALE
held = []
for i in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(HUB_SOCKET)
    try:
        s.send(sys.argv[2].replace("#", str(i)).encode())
    except OSError:
        if sys.argv[3:] != ["refusals"]:
            raise
        continue
    held.append(s)
unread = lambda s: struct.unpack("i", fcntl.ioctl(s, termios.TIOCOUTQ, b"\\0" * 4))[0]
end = time.monotonic() + 10 * TIME_SCALE
while any(unread(s) for s in held) and time.monotonic() < end:
    time.sleep(0.01)
left = sum(1 for s in held if unread(s))
print("unread on %d connections after 10 s" % left if left else "held", flush=True)
sys.stdin.read()
"""


# What each of the peer's connections sends: bytes that are no message, a message the hub drops, a
# message for an address nobody holds.
@pytest.mark.parametrize("packet", ["x", '{"method": 5}', '{"_to": 8, "n": 1}'])
def test_a_reconnecting_program_is_served_while_bytes_hold_every_slot(start_hub, clients, packet):
    hub = start_hub("-O", "-l", "2")
    a = bound(hub, clients, 1)
    mark = hub.mark()
    # 125 slots are free beside the listening socket, signals and the admission timer; a took one.
    holder = subprocess.Popen(["/usr/bin/python3", "-c", PACKET_HOLDER, "124", packet], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        # A program that restarts (tirrow, brivel_lite, ...) reconnects, binds and is served at once.
        back = bound(hub, clients, 2)
        a.send({"_to": 2, "n": 1})
        assert back.recv() == {"n": 1, "_from": 1}
        line = hub.wait_log(r"\d+ client fd \d+ \(pid (\d+)\) closed for client fd \d+ \(pid (\d+)\): all 128 "
                            r"event-loop slots in use, it sent no bind, registration or message the hub could "
                            r"route in \d+ ms\n", after=mark)
        assert line.groups() == (str(holder.pid), str(os.getpid()))
    finally:
        holder.stdin.close()
        holder.wait(5)
    assert hub.running()


# One process registers on as many connections as the table leaves: under keys of their own (it
# keeps 64 of them, the rest are closed) or all under one key (32 of them hold an entry, the others
# lost theirs to a later one and may lose their slot too). A program that restarts is served.
@pytest.mark.parametrize("keys", ["own keys", "one key"])
def test_one_process_registering_everywhere_leaves_room_for_a_program(start_hub, clients, keys):
    hub = start_hub("-O", "-l", "2")
    a = bound(hub, clients, 1)
    mark = hub.mark()
    key = "k#" if keys == "own keys" else "k"
    # 125 slots are free beside the listening socket, signals and the admission timer; a took one.
    holder = subprocess.Popen(["/usr/bin/python3", "-c", PACKET_HOLDER, "124",
                               '{"method": "register", "key": "%s"}' % key, "refusals"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        back = bound(hub, clients, 2)
        a.send({"_to": 2, "n": 1})
        assert back.recv() == {"n": 1, "_from": 1}
        if keys == "own keys":
            # Refused at connecting once 64 registered, or closed at registering when it connected before.
            hub.wait_log(rf"\d+ (?:add newfd: )?client fd \d+ \(pid {holder.pid}\) (?:refused|closed): its process "
                         r"holds 64 connections that bound, registered or sent already, the most one process may "
                         r"hold\n", after=mark)

            # One line, then a count when its 10 s are over: each of the 60 past the bound is told.
            def told():
                log = hub.log()[mark:]
                first = len(re.findall(r"the most one process may hold\n", log))
                counted = re.findall(r"(\d+) more clients refused or closed in the last 10 s: their process held 64 "
                                     r"connections that bound, registered or sent already\n", log)
                return first + sum(map(int, counted))
            assert wait_for(lambda: told() == 60, timeout=15), hub.log()[mark:]
            assert len(re.findall(r"register key: k\d+,", hub.log()[mark:])) == 64
        else:
            line = hub.wait_log(r"\d+ client fd \d+ \(pid (\d+)\) closed for client fd \d+ \(pid (\d+)\): all 128 "
                                r"event-loop slots in use, it holds no address or key any more and sent no message "
                                r"the hub could route in \d+ ms\n", after=mark)
            assert line.groups() == (str(holder.pid), str(os.getpid()))
    finally:
        holder.stdin.close()
        holder.wait(5)
    assert hub.running()
