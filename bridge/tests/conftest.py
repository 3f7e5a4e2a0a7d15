"""Fixtures of pemmis's black-box tests, inside the namespace that testing/nsrun made: the real
hovo_agent linked to the cloud-client emulator, hub clients standing in for the local peers, and
pemmis itself."""
import os
import signal

import pytest

from cloud_emulator import CloudEmulator
from hub_client import HUB_SOCKET, HubClient
from hub_socket_stub import HubSocketStub
from program import Program, wait_for

CONNECT_WARNING = r"WARN  pemmis create_udp_connect_with_agent\(\) Connect to server error: /tmp/hovo_agent\.socket"
REGISTERED = r"register key: actions, fd: \d+"


def _hub_in_loop(pid):
    # The hub blocks its signals once its loop runs, after the socket listens.
    try:
        with open(f"/proc/{pid}/status") as f:
            blocked = next(int(line.split()[1], 16) for line in f if line.startswith("SigBlk:"))
    except (OSError, StopIteration):
        return False
    return bool(blocked & (1 << (signal.SIGTERM - 1)))


@pytest.fixture
def cloud():
    emu = CloudEmulator().start()
    yield emu
    emu.stop()


@pytest.fixture
def start_hub():
    """start_hub() runs hovo_agent at debug level and waits until it serves."""
    started = []

    def start():
        if os.path.exists(HUB_SOCKET):
            os.unlink(HUB_SOCKET)
        hub = Program("hovo_agent", "-l", "3")
        started.append(hub)
        assert wait_for(lambda: _hub_in_loop(hub.pid) or not hub.running()), hub.log()
        assert hub.running(), hub.log()
        return hub

    yield start
    for hub in started:
        hub.stop()
    if os.path.exists(HUB_SOCKET):
        os.unlink(HUB_SOCKET)


@pytest.fixture
def online(cloud, start_hub):
    """A hub linked to the emulator."""
    hub = start_hub()
    cloud.wait_connected()
    hub.wait_log(r"ot connected\.")
    return hub


@pytest.fixture
def start_pemmis():
    started = []

    def start(*args):
        p = Program("pemmis", *args)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop(signal.SIGKILL)  # it has no signal handling of its own


@pytest.fixture
def bridge(online, start_pemmis):
    """pemmis connected to the online hub, its methods registered."""
    p = start_pemmis("123456")
    online.wait_log(REGISTERED)
    p.wait_log(r"register methods \.\.\.")
    return p


@pytest.fixture
def clients():
    opened = []

    def connect():
        c = HubClient()
        opened.append(c)
        return c

    yield connect
    for c in opened:
        c.close()


@pytest.fixture
def stub():
    s = HubSocketStub()
    yield s
    s.stop()


def bound(hub, connect, address):
    """A hub client bound at address, once the hub has taken the bind."""
    c = connect()
    mark = hub.mark()
    c.bind(address)
    hub.wait_log(rf"bind addr: {address:08X}, fd: \d+", after=mark)
    return c


def ok_answer(id):
    return {"error": {"code": 0, "message": "ok"}, "id": id}
