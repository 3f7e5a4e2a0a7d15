"""pytest fixtures for black-box tests that run the real hovo_agent, inside the namespace that
testing/nsrun made (fixed socket path and port as they stand). A program's conftest.py imports
the ones it uses:

    from hub_fixtures import bound, clients, cloud, online, start_hub  # noqa: F401
"""
import os
import signal

import pytest

from cloud_emulator import CloudEmulator
from hub_client import HUB_SOCKET, HubClient
from program import Program, wait_for


def hub_in_loop(pid):
    """True once the hub blocks its signals: its loop runs, after the socket listens. From then on
    clients are accepted and a signal is taken by the hub, not its default action."""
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
    """start_hub(*args) runs hovo_agent and waits until it serves (its loop runs)."""
    started = []

    def start(*args, close_stdin=False, wait=True):
        if os.path.exists(HUB_SOCKET) and wait:
            os.unlink(HUB_SOCKET)
        hub = Program("hovo_agent", *args, close_stdin=close_stdin)
        started.append(hub)
        if wait:
            assert wait_for(lambda: hub_in_loop(hub.pid) or not hub.running()), hub.log()
            assert hub.running(), hub.log()
        return hub

    yield start
    for hub in started:
        hub.stop()
    if os.path.exists(HUB_SOCKET):
        os.unlink(HUB_SOCKET)


@pytest.fixture
def clients():
    """clients() opens a HubClient; all are closed after the test."""
    opened = []

    def connect():
        c = HubClient()
        opened.append(c)
        return c

    yield connect
    for c in opened:
        c.close()


@pytest.fixture
def online(cloud, start_hub):
    """A hub at debug level linked to the emulator."""
    hub = start_hub("-l", "3")
    cloud.wait_connected()
    hub.wait_log(r"ot connected\.")
    return hub


def bound(hub, connect, address, keys=()):
    """A client bound at address and registered under keys, once the hub has taken both."""
    c = connect()
    mark = hub.mark()
    c.bind(address)
    hub.wait_log(rf"bind addr: {address & 0xFFFFFFFF:08X}, fd: \d+", after=mark)
    for key in keys:
        c.register(key)
        hub.wait_log(rf"register key: {key}, fd: \d+", after=mark)
    return c
