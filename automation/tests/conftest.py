"""Fixtures of the automation engine's black-box tests: the real hovo_agent, the cloud-client
emulator, the engine itself and the hub-link test driver, inside the namespace testing/nsrun made."""
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile

import pytest

from cloud_emulator import CloudEmulator
from hub_client import HUB_SOCKET, HubClient
from private_mounts import require_own_namespace
from program import Program, wait_for
from own_namespace import own_namespace  # noqa: F401  (refused outside testing/nsrun)


@pytest.fixture
def cloud():
    emu = CloudEmulator().start()
    yield emu
    emu.stop()


class Hub:
    """Starts and stops hovo_agent at debug level; the link to the cloud emulator is optional."""

    def __init__(self):
        self.runs = []

    def start(self, offline=False):
        if os.path.exists(HUB_SOCKET):
            os.unlink(HUB_SOCKET)
        args = ["-l", "3"] + (["-O"] if offline else [])
        hub = Program("hovo_agent", *args)
        self.runs.append(hub)
        hub.wait_log(r"local server started")
        return hub

    def stop_all(self):
        for hub in self.runs:
            hub.stop()
        if os.path.exists(HUB_SOCKET):
            os.unlink(HUB_SOCKET)


@pytest.fixture
def hubs():
    h = Hub()
    yield h
    h.stop_all()


@pytest.fixture
def hub(hubs, cloud):
    """A hub linked to the cloud emulator."""
    run = hubs.start()
    cloud.wait_connected()
    run.wait_log(r"ot connected\.")
    return run


@pytest.fixture
def workdir():
    with tempfile.TemporaryDirectory(prefix="engine-") as d:
        yield d


@pytest.fixture
def engine(workdir):
    """engine(*args) starts nubra-automation in workdir; all runs are stopped afterwards."""
    runs = []

    def start(*args):
        run = Program("nubra-automation", *args, cwd=workdir)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.stop()


class Driver(Program):
    """A test driver of the engine (the hub-link one unless another is named): one JSON command
    per line on its standard input."""

    def __init__(self, *args, program="automation_driver"):
        super().__init__(program, *args, stdin=subprocess.PIPE)
        self.wait_log(r"driver: ready")

    def do(self, op, **members):
        """Sends one command and waits until the driver has carried it out; returns the log mark
        taken before the command."""
        mark = self.mark()
        self.proc.stdin.write((json.dumps({"op": op, **members}) + "\n").encode())
        self.proc.stdin.flush()
        self.wait_log(rf"driver: (done {op}|error|unknown op)", after=mark)
        return mark

    def call(self, tag, method, params=None, **members):
        mark = self.do("call", tag=tag, method=method, params=params or {}, **members)
        return int(self.wait_log(rf"driver: called {tag} id=(\d+)", after=mark).group(1)), mark

    def stop(self, *a, **k):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        return super().stop(*a, **k)


@pytest.fixture
def driver():
    runs = []

    def start(*args):
        d = Driver(*args)
        runs.append(d)
        return d

    yield start
    for d in runs:
        d.stop()


@pytest.fixture
def clients():
    opened = []

    def connect(address=None, hub=None):
        """A hub client, bound at address once the hub has taken the bind."""
        c = HubClient()
        opened.append(c)
        if address is not None:
            mark = hub.mark()
            c.bind(address)
            hub.wait_log(rf"bind addr: {address:08X}, fd: \d+", after=mark)
        return c

    yield connect
    for c in opened:
        c.close()


def engine_bound(hub, after=0):
    """Waits until the hub has taken the engine's bind (address 16)."""
    hub.wait_log(r"bind addr: 00000010, fd: \d+", after=after)


def put_tokens(workdir, tokens):
    """Stores LAN device tokens (did -> 16 bytes) in the engine's store, as the engine keeps them."""
    db = sqlite3.connect(os.path.join(workdir, "db.unqlite"))
    db.execute("CREATE TABLE IF NOT EXISTS kv(key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID")
    for did, token in tokens.items():
        db.execute("INSERT OR REPLACE INTO kv VALUES(?, ?)", (f"token-{did}".encode(), token))
    db.commit()
    db.close()


ZONES = "/usr/share/zoneinfo/"


@pytest.fixture
def etc():
    """A private /etc for this test; yields a function that points localtime (None removes it)."""
    require_own_namespace("a private /etc")
    copy = tempfile.mkdtemp(prefix="etc-")
    subprocess.run(["cp", "-a", "/etc/.", copy], check=True)
    subprocess.run(["mount", "--bind", copy, "/etc"], check=True)

    def point(zone):
        if os.path.lexists("/etc/localtime"):
            os.unlink("/etc/localtime")
        if zone is not None:
            os.symlink(ZONES + zone, "/etc/localtime")

    try:
        yield point
    finally:
        subprocess.run(["umount", "/etc"], check=True)
        shutil.rmtree(copy, ignore_errors=True)
