"""Fixtures of plovix's black-box tests, inside the namespace testing/nsrun made: the real program
and the board driver (the library with the real port and device interface), the board stand-in,
the ioctl recorder and the fake sysfs GPIO tree."""
import os
import struct
import subprocess
import time

import pytest

from board_standin import read_records
from private_mounts import require_own_namespace
from program import TIME_SCALE, Program, bin_path, wait_for
from own_namespace import own_namespace  # noqa: F401  (refused outside testing/nsrun)

PID_FILE = "/tmp/plovix.pid"
PATTERNS = os.path.join(os.path.dirname(__file__), "patterns.txt")


def load_patterns():
    """The pattern table: a list of (steps, rows) where rows are "<device> <request> <value>"."""
    table = []
    with open(PATTERNS) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith(">"):
                steps = line[2:].split()[1:]
                table.append((steps, []))
            else:
                table[-1][1].append(" ".join(line.split()[1:]))
    return table


def row_text(record):
    _, device, request, value = record
    return f"{device} {request} {value}"


class Driver:
    """The board driver under the ioctl recorder: lines go to its standard input, each answered by
    a "mark <ns>" line on its output before it acts."""

    def __init__(self, record_path, recorded=True):
        self.record_path = record_path
        argv = ["plovix_board_driver", "-d"]
        if recorded:
            argv = ["ioctl_recorder", record_path, bin_path("plovix_board_driver"), "-d"]
        self.prog = Program(*argv, stdin=subprocess.PIPE)
        self.marks = 0
        self.prog.wait_log(r"^ready$|\nready\n")

    def send(self, line):
        """Sends one line; returns its mark (monotonic ns) once the driver took it."""
        self.prog.proc.stdin.write((line + "\n").encode())
        self.prog.proc.stdin.flush()
        self.marks += 1
        m = self.prog.wait_log(r"mark (\d+)\n", count=self.marks)
        return int(m.group(1))

    def records(self):
        return read_records(self.record_path)

    def wait_records(self, after, count, timeout=5.0):
        """Records at or after the mark once at least count have come."""
        def enough():
            got = [r for r in self.records() if r[0] >= after]
            return (got,) if len(got) >= count else None
        found = wait_for(enough, timeout)
        assert found is not None, f"fewer than {count} requests after the mark: {self.records()}"
        return found[0]

    def close(self):
        if self.prog.running():
            self.prog.proc.stdin.close()
            self.prog.wait_exit(5)
        return self.prog.stop()


@pytest.fixture
def start_plovix():
    started = []

    def start(*args, **kwargs):
        p = Program("plovix", *args, **kwargs)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


def wait_ready(p):
    """The controller's loop runs once the start-up scene is entered (debug level)."""
    p.wait_log(r"state was switched to 0/0")


def run_plovix(*args):
    return subprocess.run([bin_path("plovix"), *args], capture_output=True, text=True, timeout=10 * TIME_SCALE)


@pytest.fixture(autouse=True)
def no_pid_file():
    """Each test starts without a pid file (one killed by a test leaves its own behind)."""
    if os.path.lexists(PID_FILE):
        os.unlink(PID_FILE)
    yield


# ---- the device's scripts and commands as stubs ----------------------------------------------

SCRIPTS = ("netcfg_clear.sh", "unit_wipe.sh", "hovo_restore.sh", "ap_stop.sh", "debug_on.sh")
STUB_LOG = "/tmp/stub_calls.log"
STUB_BIN = "/tmp/stub-bin"
STUB = '#!/bin/sh\necho "$(basename "$0") $*" >> ' + STUB_LOG + "\n"


def install_stubs():
    """Stub scripts at /bin/<name>.sh through an overlay over /usr/bin (only in this namespace:
    /bin links to it), and killall and reboot stubs in a directory to put first on PATH. Every
    stub appends "<name> <arguments>" to STUB_LOG."""
    require_own_namespace("stub scripts in an overlay over /usr/bin")
    work = "/tmp/usr-bin-overlay"
    os.makedirs(work + "/upper")
    os.makedirs(work + "/work")
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir=/usr/bin,upperdir={work}/upper,workdir={work}/work", "/usr/bin"], check=True)
    for name in SCRIPTS:
        path = os.path.join("/usr/bin", name)
        with open(path, "w") as f:
            f.write(STUB)
        os.chmod(path, 0o755)
    os.makedirs(STUB_BIN, exist_ok=True)
    for name in ("killall", "reboot"):
        path = os.path.join(STUB_BIN, name)
        with open(path, "w") as f:
            f.write(STUB)
        os.chmod(path, 0o755)


def stub_calls():
    try:
        with open(STUB_LOG) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def stub_env():
    env = dict(os.environ)
    env["PATH"] = STUB_BIN + ":" + env.get("PATH", "/usr/bin:/bin")
    return env


# ---- key records -----------------------------------------------------------------------------

KEY_FIFO = "/dev/input/event0"


def key_record(value, kind=1, code=0x100):
    """One struct input_event of the machine the test runs on (x86-64: 16-byte time, type, code,
    value)."""
    now = time.time()
    return struct.pack("@qqHHi", int(now), int((now % 1) * 1e6), kind, code, value)


class Key:
    """The writing end of the key FIFO. Press is value 0, release value 1 (the board's sense)."""

    def __init__(self):
        self.fd = os.open(KEY_FIFO, os.O_WRONLY)

    def level(self, value):
        os.write(self.fd, key_record(value))

    # plovix times a gesture by when its loop takes each record, not by the records' own stamps.
    # Clicks paced by sleeps here would measure this process's scheduling as well: on a busy
    # machine one late wake-up makes a press too long or a gap too wide, and a series breaks.
    # Written at once, the records reach the loop together, as clicks well inside both limits.
    def click(self):
        self.clicks(1)

    def clicks(self, n):
        os.write(self.fd, (key_record(0) + key_record(1)) * n)

    def close(self):
        os.close(self.fd)
