"""Fixtures of plovix's black-box tests, inside the namespace testing/nsrun made: the real program
and the board driver (the library with the real port and device interface), the board stand-in,
the ioctl recorder and the fake sysfs GPIO tree."""
import os
import re
import subprocess

import pytest

from board_standin import read_records
from program import Program, bin_path, wait_for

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
    return subprocess.run([bin_path("plovix"), *args], capture_output=True, text=True, timeout=10)


@pytest.fixture(autouse=True)
def no_pid_file():
    """Each test starts without a pid file (the program leaves its own behind, as it should)."""
    if os.path.lexists(PID_FILE):
        os.unlink(PID_FILE)
    yield
