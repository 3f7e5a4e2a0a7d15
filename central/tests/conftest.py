"""Fixtures of the central service's black-box tests: the runtime emulator on the runtime's pipe
path, a recording pkill first on PATH, and the driver that runs the limited role through its C
entry points, steered a command a line."""
import hashlib
import os
import re
import stat
import struct
import subprocess
import threading
import time

import pytest

import rux_ipc
from private_mounts import in_own_namespace, private_tmpfs
from runtime_emulator import RuntimeEmulator, service
from own_namespace import own_namespace  # noqa: F401  (refused outside testing/nsrun)

BIN_DIR = os.environ.get("BIN_DIR", "")
TIME_SCALE = float(os.environ.get("TEST_TIME_SCALE", "1"))
CLIENT_ID = "KHGL0071"
SERVICE_TYPE = "urn:zanth-spec-v3:com.zeb.rux:service:zebhome-hub:00017805:1.0"
GROUP_TEXT = "brivel.group.v1"
OWN_DID, UID, HOMEID = 1001, 1, 2

# The link schema, written out here from its field numbers for the emulator's own codec.
rux_ipc.SCHEMAS.update({
    # client_did is a uint64 on the wire; ids below 2**32 have the same varint as a uint32.
    "brivel.PbClientInfo": [(1, "client_did", "uint32"), (2, "role", "uint32")],
    "brivel.PbLinkData": [(1, "kind", "int32"), (2, "data", "bytes")],
    "brivel.PbMipsPub": [(1, "id", "uint32"), (2, "topic", "string"), (3, "ret_topic", "string"),
                         (4, "payload", "bytes")],
})


def group_id(uid=UID, homeid=HOMEID):
    digest = hashlib.sha1(("%d%s%d" % (uid, GROUP_TEXT, homeid)).encode()).digest()
    return struct.unpack("<Q", digest[:8])[0]


def profile(did, group=None, role=1, capability=1, priority=5, link=3, rssi=-60, online=True):
    """The 23-byte profile a gateway advertises, written byte by byte."""
    group = group_id() if group is None else group
    word = priority << 8 | role << 4 | link
    return (bytes([4 if online else 0]) + struct.pack(">QQI", did, group, word) + struct.pack(">bB", rssi, capability))


def gateway(service_id, app_data, ip="10.0.0.2"):
    svc = service(service_id, SERVICE_TYPE, "gw", ip=ip)
    svc["appData"] = app_data
    return svc


class Driver:
    """The driver program: every line it prints is kept in order."""

    def __init__(self, *args):
        # One log a test: the lines of an earlier driver must not satisfy a wait.
        if os.path.exists("/tmp/brivel.log"):
            os.unlink("/tmp/brivel.log")
        env = dict(os.environ, HOVO_LOG_FILE="/tmp/brivel.log")
        self.proc = subprocess.Popen([os.path.join(BIN_DIR, "brivel_driver"), *map(str, args)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait("^ready$")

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

    def grep(self, pattern, mark=0):
        rx = re.compile(pattern)
        with self.cond:
            return [l for l in self.lines[mark:] if rx.search(l)]

    def wait(self, pattern, mark=0, timeout=15.0):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout * TIME_SCALE
        with self.cond:
            while True:
                found = [l for l in self.lines[mark:] if rx.search(l)]
                if found:
                    return found[0]
                left = end - time.monotonic()
                assert left > 0 and self.proc.poll() is None, "no %r in:\n%s" % (pattern, "\n".join(self.lines[-40:]))
                self.cond.wait(min(left, 0.5))

    def ask(self, line, pattern):
        m = self.mark()
        self.cmd(line)
        return self.wait(pattern, m)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.cmd("quit")
                self.proc.stdin.close()
                self.proc.wait(timeout=30 * TIME_SCALE)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class KillStub:
    """A pkill first on PATH that records its arguments, one call a line, and kills nothing unless
    told to pass the call on to the real one (safe only in the test's own PID namespace)."""

    def __init__(self, folder="/tmp/stub-bin"):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.record = os.path.join(folder, "calls")
        if os.path.exists(self.record):
            os.unlink(self.record)
        path = os.path.join(folder, "pkill")
        self._write(False)
        os.environ["PATH"] = folder + ":" + os.environ["PATH"]

    def _write(self, forward):
        path = os.path.join(self.folder, "pkill")
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho \"$*\" >> %s\n" % self.record)
            if forward:
                f.write("exec /usr/bin/pkill \"$@\"\n")
        os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)

    def forward(self):
        """From now on calls also reach the real pkill."""
        assert open("/proc/1/comm").read().strip() != "systemd", "not in a PID namespace of the test's own"
        self._write(True)

    def calls(self):
        try:
            with open(self.record) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait(self, count, timeout=20.0):
        calls = wait_for(lambda: len(self.calls()) >= count and self.calls(), timeout)
        assert calls, "pkill called %d times, want %d" % (len(self.calls()), count)
        return calls


@pytest.fixture
def kill_stub():
    if not in_own_namespace():
        pytest.skip("needs testing/nsrun's namespace")
    old = os.environ["PATH"]
    stub = KillStub()
    yield stub
    os.environ["PATH"] = old


@pytest.fixture
def runtime_process():
    """Starts testing/ruxruntime (the emulator under the runtime's process name)."""
    made = []

    def start(*args):
        proc = subprocess.Popen([os.path.join(os.environ["TESTING_DIR"], "ruxruntime"), *map(str, args)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline().strip() == "listening"
        made.append(proc)
        return proc
    yield start
    for proc in made:
        if proc.poll() is None:
            proc.stdin.close()
            proc.wait(timeout=10 * TIME_SCALE)


@pytest.fixture
def emulator():
    if not in_own_namespace():
        pytest.skip("needs testing/nsrun's namespace")
    emu = RuntimeEmulator().start()
    yield emu
    emu.stop()


@pytest.fixture
def driver_factory(kill_stub):
    made = []

    def make(*extra):
        d = Driver(OWN_DID, UID, HOMEID, *extra)
        made.append(d)
        return d
    yield make
    for d in made:
        assert d.close() == 0, "the driver ended badly:\n" + "\n".join(d.lines[-40:])


# --- brivel_lite, the program: the real hub, the cloud emulator, hub peers and a primary ------------

from hub_client import HubClient  # noqa: E402
from hub_fixtures import bound, clients, cloud, online, start_hub  # noqa: E402,F401
from program import Program, wait_for  # noqa: E402
from runtime_emulator import CLIENT_BLOCK, CONNECT_SERVICE, START_DISCOVERY, fragment, split_fragment  # noqa: E402

PRIMARY = 4242
LITE_SOCKET = "/tmp/brivel_lite.socket"


class Recorders:
    """killall and ruxipd.sh first on PATH: each call is a line "name args" in one file; nothing
    is killed or started."""

    def __init__(self, folder="/tmp/lite-bin"):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.record = os.path.join(folder, "calls")
        open(self.record, "w").close()
        for name in ("killall", "ruxipd.sh", "pkill"):
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\necho \"%s $*\" >> %s\n" % (name, self.record))
            os.chmod(path, 0o755)
        self.path = folder + ":" + os.environ["PATH"]

    def calls(self):
        with open(self.record) as f:
            return f.read().splitlines()


def write_identity(uid=UID, did=OWN_DID, homeid=HOMEID):
    os.makedirs("/data/hovo", exist_ok=True)
    for name, text in (("device.uid", uid), ("device.conf", did), ("device.homeid", homeid)):
        path = "/data/hovo/" + name
        if text is None:
            if os.path.exists(path):
                os.unlink(path)
            continue
        with open(path, "w") as f:
            f.write(("did=%s\nmodel=zeb.gateway.v3\n" % text) if name == "device.conf" else "%s\n" % text)


def publications(emu):
    """Every block the program sent to the primary, joined from its fragments, as PbMipsPub dicts
    (payload as bytes), in the order the blocks began."""
    parts = {}
    order = []
    for rec in emu.requests(rux_ipc.CLASS_CLIENT, CLIENT_BLOCK):
        header, body = split_fragment(rec.params["ruxBlock"]["data"])
        key = header["block_id"]
        if key not in parts:
            parts[key] = [header["total_len"], {}]
            order.append(key)
        parts[key][1][header["offset"]] = body
    out = []
    for key in order:
        total, frags = parts[key]
        data = b"".join(frags[o] for o in sorted(frags))
        if len(data) != total:
            continue
        frame = rux_ipc.decode("brivel.PbLinkData", data)
        out.append(rux_ipc.decode("brivel.PbMipsPub", frame["data"]))
    return out


def wait_publication(emu, topic, count=1, timeout=10.0):
    """The publications on topic once there are count of them."""
    found = []

    def enough():
        found[:] = [p for p in publications(emu) if p["topic"] == topic]
        return len(found) >= count
    assert wait_for(enough, timeout), "no %d publications on %s: %r" % (count, topic, publications(emu)[-10:])
    return found


class Primary:
    """The primary behind the runtime emulator: found, connected, and sending publications."""

    def __init__(self, emu):
        self.emu = emu
        self.block = 100

    def connect(self, service_id="svc-p"):
        self.emu.wait_request(rux_ipc.CLASS_CLIENT, START_DISCOVERY)
        self.emu.found(CLIENT_ID, gateway(service_id, profile(PRIMARY)))
        self.emu.wait_request(rux_ipc.CLASS_CLIENT, CONNECT_SERVICE)
        self.emu.connect_response(CLIENT_ID, service_id, 0)

    def publish(self, topic, payload, id=0, ret_topic="", service_id="svc-p"):
        data = rux_ipc.encode("brivel.PbLinkData", rux_ipc.new(
            "brivel.PbLinkData", kind=0, data=rux_ipc.encode("brivel.PbMipsPub", rux_ipc.new(
                "brivel.PbMipsPub", id=id, topic=topic, ret_topic=ret_topic,
                payload=payload if isinstance(payload, bytes) else payload.encode()))))
        self.block += 1
        self.emu.block_fragment(CLIENT_ID, service_id, fragment(data, 0, self.block, len(data)))


class LocalClient(HubClient):
    """The local program on /tmp/brivel_lite.socket: the same packets as a hub client."""

    def __init__(self):
        super().__init__(LITE_SOCKET)

    def recv_method(self, method, timeout=5.0):
        """The next packet with that method, skipping others."""
        while True:
            msg = self.recv(timeout)
            if msg.get("method") == method:
                return msg


@pytest.fixture(scope="session")
def private_run():
    """The program's pid file lies in /run: each test process keeps its own."""
    if not in_own_namespace():
        pytest.skip("needs testing/nsrun's namespace")
    private_tmpfs("/run")


@pytest.fixture
def recorders(private_run):
    return Recorders()


@pytest.fixture
def lite_factory(recorders):
    """lite() starts brivel_lite with its log on standard error (the Program's log)."""
    started = []

    def start():
        env = dict(os.environ, PATH=recorders.path, HOVO_LOG_FILE="-")
        prog = Program("brivel_lite", env=env)
        started.append(prog)
        prog.wait_log(r"local server started at /tmp/brivel_lite\.socket")
        return prog

    yield start
    for prog in started:
        prog.stop(timeout=10)
