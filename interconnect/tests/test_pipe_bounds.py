"""What local peers can make the runtime hold through its pipe: the partial frames of all
connections together, and descriptors. Each test runs the real daemon in testing/nsrun's
namespace with its syslog collected here."""
import os
import resource
import socket
import struct
import subprocess
import threading
import time

from awaiting import Deadline
import rux_ipc
from conftest import TIME_SCALE

PIPE = rux_ipc.PIPE_PATH
MAX_BODY = 4 << 20
REFUSED = r"refused: its frame would take the partial frames of all pipe connections past"


def _register(app_id, role=2):
    return rux_ipc.frame(rux_ipc.envelope(1, 5, 1, packed_para=rux_ipc.encode(
        "ZebAppProto.ZebAppRegisterAppRequest", {"app_id": app_id, "app_role": role})))


def _status(pid, key):
    """A /proc/<pid>/status figure in bytes (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(key)


def _unfinished(n, stop):
    """n connections that each announce a maximal body and send all of it but its last byte, then
    hold until stop is set. Returns the threads and a list that gets True for each connection the
    runtime closed."""
    closed = []
    chunk = b"\x5a" * (256 << 10)

    def one():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(PIPE)
            s.sendall(b"\x91\x91" + struct.pack("=I", MAX_BODY))
            left = MAX_BODY - 1
            while left:
                left -= s.send(chunk[:min(left, len(chunk))])
            s.settimeout(0.2)
            while not stop.is_set():
                try:
                    if s.recv(1) == b"":
                        closed.append(True)
                        return
                except socket.timeout:
                    pass
        except OSError:
            closed.append(True)
        finally:
            s.close()

    threads = [threading.Thread(target=one) for _ in range(n)]
    for t in threads:
        t.start()
    return threads, closed


def _until(condition, timeout):
    """Polls condition until it holds or timeout (stretched) passes; its last value."""
    end = time.monotonic() + timeout * TIME_SCALE
    while not condition() and time.monotonic() < end:
        time.sleep(0.05)
    return condition()


def test_partial_frames_bounded_across_connections_and_a_newcomer_served(daemon):
    pid = daemon.proc.pid
    before = _status(pid, "VmRSS")
    stop = threading.Event()
    threads, closed = _unfinished(64, stop)
    # At most two such frames fit the budget: every other connection is refused, in one line.
    try:
        assert _until(lambda: len(closed) >= 62, 30), f"only {len(closed)} of 64 refused"
        daemon.wait(REFUSED)
        assert daemon.syslog.count(REFUSED, daemon.mark) == 1
        # While the survivors hold the budget, a new connection's requests are served.
        fresh = rux_ipc.IpcClient()
        fresh.send_raw(_register(7))
        daemon.wait(r"registerApp: appId=0x7, roleType=2")
        fresh.close()
        peak = _status(pid, "VmHWM")
    finally:
        stop.set()
        for t in threads:
            t.join()
    # Before the bound, 64 such connections took the runtime from 14 MB to 279 MB. (A sanitizer
    # build keeps what is freed in quarantine: its RSS says nothing about the bound.)
    print(f"peak RSS grew by {(peak - before) >> 20} MiB")
    if not _sanitized(pid):
        assert peak - before < 64 << 20, f"peak RSS grew by {(peak - before) >> 20} MiB"
    # Once the survivors and the newcomer are gone, a maximal frame fits again and is read whole.
    daemon.wait(r"on_buffer_read failed: EOF", count=64 - len(closed) + 1)
    big = rux_ipc.IpcClient()
    big.send(5, 42, b"\x00" * (MAX_BODY - 64))
    daemon.wait(r"invalid message, msg_class\(5\), msg_type\(42\)")
    big.close()


def test_at_the_descriptor_limit_a_refusal_is_said_once_then_counted(start_daemon):
    # A low limit for the runtime alone, so the test needs no thousand connections.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (128, hard))
    try:
        daemon = start_daemon()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    daemon.wait_listening()
    held = []
    try:
        # Far more connections than the runtime may take: those beyond its limit are closed.
        for _ in range(200):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(PIPE)
            held.append(s)
        daemon.wait(r"pipe connection refused: descriptor \d+ of at most 128")
        for s in held[-20:]:
            s.settimeout(5 * TIME_SCALE)
            assert s.recv(1) == b"", "a connection beyond the limit is closed"
        assert daemon.syslog.count(r"pipe connection refused", daemon.mark) == 1
        accepted = 0
        for s in held:
            s.setblocking(False)
            try:
                s.recv(1, socket.MSG_PEEK)
            except BlockingIOError:
                accepted += 1
    finally:
        for s in held:
            s.close()
    # Descriptors free again (the runtime has closed those it took): the next connection is
    # served and the refusals are counted.
    daemon.wait(r"delete transport:\S+ in transport_uv_close_cb", count=accepted)
    fresh = rux_ipc.IpcClient()
    try:
        fresh.send_raw(_register(7))
        daemon.wait(r"registerApp: appId=0x7, roleType=2")
    finally:
        fresh.close()
    line = daemon.wait(r"pipe connections accepted again; \d+ more were refused at the descriptor limit")[0]
    assert int(line.split("again; ")[1].split()[0]) >= 200 - 128


VERSION = (rux_ipc.CLASS_BASIC_INFO, 2)
CLOSED_FOR_REPLIES = r"closed: its unread replies \(\d+ bytes in \d+ entries\) are the most while those of all pipe " \
                     r"connections pass 33554432 bytes"


def _sanitized(pid):
    """Whether the program runs with AddressSanitizer: mapped as a library (GCC) or linked in."""
    with open(f"/proc/{pid}/maps") as f:
        if "libasan" in f.read():
            return True
    with open(f"/proc/{pid}/exe", "rb") as f:
        return b"__asan_init" in f.read()


def _never_reading(n, requests):
    """n connections that each send `requests` version requests with a 60 000-byte client id
    (answers of about that size: one a read, so few wait at once in the runtime's own queue) and
    never read. Returns them once everything is sent or refused."""
    blob = b"".join(rux_ipc.frame(rux_ipc.envelope(i + 1, *VERSION, client_id="c" * 60000)) for i in range(requests))
    socks = []

    def one():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(PIPE)
        socks.append(s)
        try:
            s.sendall(blob)
        except OSError:
            pass  # closed by the runtime

    threads = [threading.Thread(target=one) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return socks


def test_unread_replies_bounded_across_connections_and_a_fresh_connection_served(daemon):
    pid = daemon.proc.pid
    before = _status(pid, "VmRSS")
    mark = daemon.syslog.mark()
    # Five peers whose replies (12 MiB each, under one connection's cap) would hold 60 MiB in all.
    held = _never_reading(5, 210)
    try:
        fresh = rux_ipc.IpcClient(client_id="cli00001")
        env = fresh.request(*VERSION)
        assert env is not None and rux_ipc.result_value(env) == "2.10.57"
        fresh.close()
    finally:
        for s in held:
            s.close()
    # Every connection is gone once the runtime has read all that was sent to it.
    daemon.wait(r"Runtime: destroy sdk client:\S+ with transport", count=6)
    peak = _status(pid, "VmHWM")
    print(f"peak RSS grew by {(peak - before) >> 20} MiB")
    # Before the bound, the five took the runtime's RSS up by 60 MiB and more. (A sanitizer build
    # keeps what is freed in quarantine: its RSS says nothing about the bound.)
    if not _sanitized(pid):
        assert peak - before < 48 << 20, f"peak RSS grew by {(peak - before) >> 20} MiB"
    daemon.wait(CLOSED_FOR_REPLIES)
    assert daemon.syslog.count(CLOSED_FOR_REPLIES, mark) == 1


def _int_value(env):
    return rux_ipc.decode("rux.runtime.ipc.IntValue", env["packed_para"])["value"]


def test_one_connection_registers_a_bounded_number_of_server_apps(daemon):
    register = ("IPCParam.RegisterProc", {"sdkVersion": 2002000})
    c = rux_ipc.IpcClient()
    try:
        # Far more than a real client registers: those past the bound are refused, said once.
        ids = [c.send(rux_ipc.CLASS_SERVER, 1, register, client_id=f"srv{i:05d}") for i in range(260)]
        answers = {}
        deadline = Deadline(60, "answers to all %d registrations" % len(ids))
        while len(answers) < len(ids):
            deadline.check()
            env = c.recv()
            assert env is not None, f"{len(answers)} of {len(ids)} answered"
            deadline.saw(env)
            answers[env["sync_id"]] = _int_value(env)
        assert [answers[i] for i in ids] == [0] * 256 + [-1] * 4
        daemon.wait(r"server_id:srv00256 refused: this connection has registered 256 server apps, the most it may")
        assert daemon.syslog.count(r"refused: this connection has registered", daemon.mark) == 1
        # Another connection registers its own.
        other = rux_ipc.IpcClient(client_id="srvother")
        assert _int_value(other.request(rux_ipc.CLASS_SERVER, 1, register)) == 0
        other.close()
    finally:
        c.close()
    daemon.wait(r"3 more server registrations of this connection were refused at 256")


def _register_clients(prefix, n, window=1000, first_id=0):
    """One connection sending n client registrations (ids a letter and 7 digits, from first_id on),
    window of them at a time so its answers never wait in the runtime; the connection and the
    answers' values."""
    template = rux_ipc.frame(rux_ipc.envelope(1, rux_ipc.CLASS_CLIENT, 1, client_id="X0000000", packed_para=rux_ipc.encode(
        "IPCParam.RegisterRUXClient", {"sdkVersion": 2002000})))
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(PIPE)
    s.settimeout(10 * TIME_SCALE)
    reader = rux_ipc.FrameReader()
    answers = []
    for first in range(0, n, window):
        s.sendall(b"".join(template.replace(b"X0000000", b"%s%07d" % (prefix, first_id + i))
                           for i in range(first, min(n, first + window))))
        while len(answers) < min(n, first + window):
            data = s.recv(1 << 16)
            assert data, f"closed after {len(answers)} answers"
            answers += [_int_value(rux_ipc.parse_envelope(b)) for b in reader.feed(data)]
    return s, answers


def test_client_registrations_are_bounded_per_connection(daemon):
    pid = daemon.proc.pid
    before = _status(pid, "VmRSS")
    # Six connections of 50 000 registrations each: 300 000 in all, answered. Before the bound they
    # took the runtime's RSS up by some 380 MiB.
    results = [None] * 6

    def one(k):
        results[k] = _register_clients(b"%c" % (ord("a") + k), 50000)

    threads = [threading.Thread(target=one, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert None not in results, "a connection failed"
    socks = [r[0] for r in results]
    try:
        for _, answers in results:
            assert answers == [0] * 16 + [-1] * (50000 - 16)
        peak = _status(pid, "VmHWM")
        print(f"peak RSS grew by {(peak - before) >> 20} MiB")
        if not _sanitized(pid):
            assert peak - before < 32 << 20, f"peak RSS grew by {(peak - before) >> 20} MiB"
        # One line per connection. The records reach the test's syslog reader in their own time,
        # which may be after the answers came: wait for all six, not only connection a's.
        daemon.wait(r"client:[a-f]0000016 refused: this connection has registered 16 client apps, the most it may",
                    count=6)
        assert daemon.syslog.count(r"refused: this connection has registered \d+ client apps", daemon.mark) == 6
        # The bound is the connection's: another one registers its own.
        other = rux_ipc.IpcClient(client_id="cliother")
        assert _int_value(other.request(rux_ipc.CLASS_CLIENT, 1, ("IPCParam.RegisterRUXClient", {}))) == 0
        other.close()
    finally:
        gone = daemon.syslog.mark()
        for s in socks:
            s.close()
    # Said as each connection goes: only the records since then are looked at, not the million and
    # a half of the registrations.
    daemon.syslog.wait(r"49983 more client registrations of this connection were refused at 16", mark=gone, count=6)


def test_client_registrations_are_bounded_across_connections(daemon):
    # 64 connections of 16 registrations each reach the bound of all connections together.
    held = [_register_clients(b"c", 16, window=16, first_id=16 * k) for k in range(64)]
    try:
        assert all(answers == [0] * 16 for _, answers in held)
        late, answers = _register_clients(b"L", 3, window=1)
        assert answers == [-1] * 3
        daemon.wait(r"client:L0000000 refused: all connections have registered 1024 client apps, the most they may")
        assert daemon.syslog.count(r"refused: all connections have registered", daemon.mark) == 1
        # A connection that goes frees its registrations for the others.
        held.pop()[0].close()
        daemon.wait(r"Runtime: destroy sdk client")
        fresh, answers = _register_clients(b"N", 1, window=1)
        assert answers == [0]
        fresh.close()
        late.close()
    finally:
        for s, _ in held:
            s.close()


REGISTER_ELSEWHERE = """
import sys
import rux_ipc
c = rux_ipc.IpcClient(client_id=sys.argv[1])
env = c.request(rux_ipc.CLASS_CLIENT, 1, ("IPCParam.RegisterRUXClient", {"sdkVersion": 2002000}))
print(rux_ipc.decode("rux.runtime.ipc.IntValue", env["packed_para"])["value"])
"""


def test_a_process_that_fills_the_total_leaves_room_for_another(daemon):
    # One process holds 64 connections of 16 registrations each: the bound of all connections.
    held = [_register_clients(b"c", 16, window=16, first_id=16 * k) for k in range(64)]
    try:
        assert all(answers == [0] * 16 for _, answers in held)
        # A client of another process, on a fresh connection, is still served.
        out = subprocess.run(["/usr/bin/python3", "-c", REGISTER_ELSEWHERE, "elsewhr1"], capture_output=True,
                             text=True, timeout=30 * TIME_SCALE)
        assert out.returncode == 0, out.stderr
        assert out.stdout.split() == ["0"]
    finally:
        for s, _ in held:
            s.close()
