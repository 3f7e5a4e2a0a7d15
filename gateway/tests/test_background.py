"""Black-box test of tirrow in background mode: it daemonizes and logs to syslog.

Inside nsrun's namespace /dev/log is a socket of the test's own and /dev/console a plain file, so
no line can reach the machine's logger or console; /var, where the pid file goes, is a tmpfs that
keeps the checkout and the build reachable.
"""
import os
import re
import signal
import socket
import subprocess
import time

import pytest
from private_mounts import in_own_namespace, own_dev_entries, private_tmpfs
from time_scale import TIME_SCALE

BIN = os.path.join(os.environ.get("BIN_DIR", ""), "tirrow")
PID_FILE = "/var/tirrow.pid"


pytestmark = pytest.mark.skipif(not in_own_namespace(), reason="needs testing/nsrun's namespace")


@pytest.fixture(scope="module")
def syslog_socket():
    private_tmpfs("/var")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind("/tmp/devlog")
    sock.settimeout(0.2)
    open("/tmp/console", "w").close()
    os.makedirs("/tmp/conf", exist_ok=True)
    own_dev_entries({"log": "/tmp/devlog", "console": "/tmp/console"})
    yield sock
    sock.close()


def read_lines(sock, until, timeout=5.0):
    lines = []
    end = time.monotonic() + timeout * TIME_SCALE
    while time.monotonic() < end:
        try:
            lines.append(sock.recv(4096).decode(errors="replace"))
        except socket.timeout:
            continue
        if until(lines):
            break
    return lines


def test_background_daemonizes_and_logs_to_syslog(syslog_socket):
    # The daemon keeps the standard descriptors: give it a file, not a pipe to wait on.
    with open("/tmp/bg.out", "w+") as out:
        r = subprocess.run([BIN, "-b", "-d", "-c", "/tmp/conf"], stdout=out, stderr=out, timeout=5 * TIME_SCALE)
    # The caller returns at once; the daemon goes on.
    assert r.returncode == 0
    lines = read_lines(syslog_socket, lambda ls: any("loop start" in l for l in ls))
    with open(PID_FILE) as f:
        pid = int(f.read())
    try:
        assert any("loop start" in l for l in lines), lines
        assert pid != os.getpid()
    finally:
        os.kill(pid, signal.SIGTERM)
    # A worker thread may log its exit after "Bye~", and says why it leaves (stop flag or no more
    # work, whichever it sees first): wait for both lines.
    lines += read_lines(syslog_socket, lambda ls: any("Bye~" in l for l in ls)
                        and any("thread 1 will exit" in l for l in ls))
    assert any("Bye~" in l for l in lines), lines
    deadline = time.monotonic() + 5 * TIME_SCALE
    while os.path.exists(PID_FILE) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not os.path.exists(PID_FILE)

    # Every line, debug or info, at priority 14, without colour tag or time stamp in the text.
    assert any("[D]" not in l and "thread 1 will exit" in l for l in lines), lines
    for l in lines:
        assert l.startswith("<14>"), l
        assert "\x1b" not in l
        m = re.match(r"<14>\w{3} [ \d]\d \d\d:\d\d:\d\d tirrow\[(\d+)\]: (.*)", l)
        assert m, l
        assert int(m.group(1)) == pid
        assert re.fullmatch(r"\w+: .* \([\w.]+:\d+\)", m.group(2)), l
    # The banner came before daemonizing; no log line went to standard output.
    with open("/tmp/bg.out") as f:
        printed = f.read()
    assert "== Revision: 4.0.1.001" in printed
    assert "tirrow [" not in printed
    # Nothing was written to the (stand-in) console.
    assert os.path.getsize("/dev/console") == 0
