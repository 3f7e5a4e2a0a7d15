"""Fixtures of pemmis's black-box tests, inside the namespace that testing/nsrun made: the real
hovo_agent linked to the cloud-client emulator, hub clients standing in for the local peers, and
pemmis itself."""
import signal

import pytest

from hub_fixtures import bound, clients, cloud, online, start_hub  # noqa: F401
from hub_socket_stub import HubSocketStub
from program import Program

CONNECT_WARNING = r"WARN  pemmis create_udp_connect_with_agent\(\) Connect to server error: /tmp/hovo_agent\.socket"
REGISTERED = r"register key: actions, fd: \d+"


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
def stub():
    s = HubSocketStub()
    yield s
    s.stop()


def ok_answer(id):
    return {"error": {"code": 0, "message": "ok"}, "id": id}
