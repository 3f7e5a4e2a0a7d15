"""Fixtures of the runtime's black-box tests: a syslog collector on this namespace's own /dev/log,
the device image's commands stubbed, and the real ruxruntime started on its fixed pipe and data
paths."""
import os
import re
import socket
import subprocess
import threading
import time

import pytest

import rux_ipc
from private_mounts import in_own_namespace, own_dev_entries, private_tmpfs
from own_namespace import own_namespace  # noqa: F401  (refused outside testing/nsrun)

BIN_DIR = os.environ.get("BIN_DIR", "")
TESTING_DIR = os.environ.get("TESTING_DIR", "testing")
TIME_SCALE = float(os.environ.get("TEST_TIME_SCALE", "1"))
DATA_DIR = "/data/local/rux"


class Syslog:
    """Every record sent to /dev/log, kept in arrival order."""

    def __init__(self, sock):
        self.sock = sock
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            with self.cond:
                self.lines.append(data.decode(errors="replace"))
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def since(self, mark=0):
        with self.cond:
            return list(self.lines[mark:])

    def wait(self, pattern, mark=0, count=1, timeout=10.0):
        """The lines since mark matching pattern once count of them came; fails after timeout."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout * TIME_SCALE
        found, seen = [], mark
        with self.cond:
            while True:
                # Only the records that came since the last look: after the debug log of 300 000
                # requests (a million and a half records) one look at them all takes a quarter of
                # a second at load, the collector held up meanwhile, and a wait took one for every
                # record that came.
                found += [l for l in self.lines[seen:] if rx.search(l)]
                seen = len(self.lines)
                if len(found) >= count:
                    return found
                left = end - time.monotonic()
                assert left > 0, "no %r in:\n%s" % (pattern, "\n".join(self.lines[mark:][-60:]))
                self.cond.wait(left)

    def count(self, pattern, mark=0):
        rx = re.compile(pattern)
        return len([l for l in self.since(mark) if rx.search(l)])

    def index(self, pattern, mark=0):
        rx = re.compile(pattern)
        for i, l in enumerate(self.since(mark)):
            if rx.search(l):
                return i
        return -1


@pytest.fixture(scope="session")
def syslog():
    if not in_own_namespace():
        pytest.skip("needs testing/nsrun's namespace")
    # The daemon's pid file lies in /run: each test process keeps its own, so tests run side by side.
    private_tmpfs("/run")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind("/tmp/devlog")
    open("/tmp/console", "w").close()
    own_dev_entries({"log": "/tmp/devlog", "console": "/tmp/console"})
    log = Syslog(sock)
    yield log
    sock.close()


class Daemon:
    def __init__(self, syslog, args=(), stderr=subprocess.DEVNULL):
        self.syslog = syslog
        self.mark = syslog.mark()
        self.proc = subprocess.Popen([os.path.join(BIN_DIR, "ruxruntime"), *args],
                                     stdout=subprocess.DEVNULL, stderr=stderr)

    def wait(self, pattern, **kw):
        return self.syslog.wait(pattern, mark=self.mark, **kw)

    def wait_listening(self):
        return self.wait(r"transmgr: StartServer invoked")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def stub_device(tmp_path, monkeypatch):
    """The device image's commands as the stubs of testing/rux_stubs, first on PATH, answering from
    files in the directory returned (tmp_path): device id blt.3.1abcd9876 and account 12345; a test
    writes others over them."""
    (tmp_path / "rvget_did").write_text("blt.3.1abcd9876")
    (tmp_path / "rvget_uid").write_text("12345")
    monkeypatch.setenv("PATH", os.path.join(TESTING_DIR, "rux_stubs") + ":" + os.environ["PATH"])
    monkeypatch.setenv("RUX_STUB_CONTROL", str(tmp_path))
    return tmp_path


@pytest.fixture
def start_daemon(syslog):
    started = []

    def start(*args, stderr=subprocess.DEVNULL):
        d = Daemon(syslog, args, stderr)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


@pytest.fixture
def daemon(start_daemon):
    d = start_daemon()
    d.wait_listening()
    return d


@pytest.fixture
def client(daemon):
    c = rux_ipc.IpcClient()
    yield c
    c.close()
