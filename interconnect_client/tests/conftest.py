"""Fixtures of the client library's black-box tests: the runtime emulator on the runtime's pipe
path (in this namespace's own /tmp) and the client driver, steered a command a line."""
import os
import queue
import re
import subprocess
import threading
import time

import pytest

from private_mounts import in_own_namespace
from runtime_emulator import RuntimeEmulator
from own_namespace import own_namespace  # noqa: F401  (refused outside testing/nsrun)

BIN_DIR = os.environ.get("BIN_DIR", "")
TIME_SCALE = float(os.environ.get("TEST_TIME_SCALE", "1"))
CLIENT_ID = "KHGL0071"
CALL_TIMEOUT = 10.0  # the library's time-out of a call (kCallTimeoutMs), on its own clock


class Driver:
    """The client driver program: every line it prints is kept in order."""

    def __init__(self):
        self.proc = subprocess.Popen([os.path.join(BIN_DIR, "ruxclient_driver")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait("^ready$")
        self.cmd("logs")

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def events(self, mark=0):
        """The lines since mark that are not log lines."""
        with self.cond:
            return [l for l in self.lines[mark:] if not l.startswith("log ")]

    def grep(self, pattern, mark=0):
        rx = re.compile(pattern)
        with self.cond:
            return [l for l in self.lines[mark:] if rx.search(l)]

    def wait(self, pattern, mark=0, count=1, timeout=15.0):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout * TIME_SCALE
        with self.cond:
            while True:
                found = [l for l in self.lines[mark:] if rx.search(l)]
                if len(found) >= count:
                    return found
                left = end - time.monotonic()
                assert left > 0 and self.proc.poll() is None, "no %r in:\n%s" % (
                    pattern, "\n".join(self.lines[mark:][-60:]))
                self.cond.wait(min(left, 0.5))

    def ask(self, line, pattern):
        m = self.mark()
        self.cmd(line)
        return self.wait(pattern, m)[0]

    def close(self):
        """Quits the driver. A callback held by "hold" is let go first: a test that failed while
        holding one would keep the driver from ending. Quitting joins the driver's threads, whose
        calls end at their own time-outs, then destroys the client, whose unregistration waits at
        most one call's time-out: two of the library's time-outs, which are not stretched, and the
        driver's own work, which is."""
        if self.proc.poll() is None:
            try:
                self.cmd("release")
                self.cmd("quit")
                self.proc.stdin.close()
                self.proc.wait(timeout=2 * CALL_TIMEOUT + 5 * TIME_SCALE)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


@pytest.fixture
def emulator():
    if not in_own_namespace():
        pytest.skip("needs testing/nsrun's namespace")
    emu = RuntimeEmulator().start()
    yield emu
    emu.stop()


@pytest.fixture
def driver():
    if not in_own_namespace():
        pytest.skip("needs testing/nsrun's namespace")
    d = Driver()
    yield d
    assert d.close() == 0, "the driver ended badly:\n" + "\n".join(d.lines[-40:])


@pytest.fixture
def registered(emulator, driver):
    """A driver bound, connected and registered with the emulator."""
    driver.cmd("init")
    driver.wait("^process connected$")
    assert driver.ask("register", "^register ") == "register 0"
    return emulator, driver
