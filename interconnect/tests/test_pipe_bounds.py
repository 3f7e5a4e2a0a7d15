"""What local peers can make the runtime hold through its pipe: the partial frames of all
connections together, and descriptors. Each test runs the real daemon in testing/nsrun's
namespace with its syslog collected here."""
import os
import resource
import socket
import struct
import threading
import time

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
    # Before the bound, 64 such connections took the runtime from 14 MB to 279 MB.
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
