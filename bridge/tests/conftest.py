"""Fixtures of pemmis's black-box tests, inside the namespace that testing/nsrun made: the real
hovo_agent linked to the cloud-client emulator, hub clients standing in for the local peers, and
pemmis itself."""
import os
import signal
import subprocess

import pytest

from hub_fixtures import bound, clients, cloud, online, start_hub  # noqa: F401
from hub_socket_stub import HubSocketStub
from private_mounts import require_own_namespace
from program import Program
from own_namespace import own_namespace  # noqa: F401  (refused outside testing/nsrun)

CONNECT_WARNING = r"WARN  pemmis create_udp_connect_with_agent\(\) Connect to server error: /tmp/hovo_agent\.socket"
REGISTERED = r"register key: actions, fd: \d+"


@pytest.fixture(scope="session", autouse=True)
def private_run():
    """pemmis keeps its pid file (and lock) in /run: a tmpfs of this namespace's own, so tests
    running side by side do not see each other's copy."""
    if os.path.ismount("/run") and os.path.exists("/run/.pemmis-test"):
        return
    require_own_namespace("a tmpfs over /run")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"], check=True)
    open("/run/.pemmis-test", "w").close()


@pytest.fixture
def start_pemmis():
    started = []

    def start(*args):
        p = Program("pemmis", *args)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop(signal.SIGKILL)


@pytest.fixture
def bridge(online, cloud, start_pemmis):
    """pemmis connected to the online hub, its methods registered and its start-up sent."""
    p = start_pemmis("123456")
    online.wait_log(REGISTERED)
    p.wait_log(r"register methods \.\.\.")
    # Start-up ends with the alarm state sent to the HomeKit address, on the thread that then
    # serves requests: once a request is answered, a peer a test binds there gets none of it.
    cloud.send({"id": 8999, "method": "get_properties", "params": []})
    assert cloud.next().obj == {"id": 8999, "result": []}
    return p


@pytest.fixture
def stub():
    s = HubSocketStub()
    yield s
    s.stop()


def ok_answer(id):
    return {"error": {"code": 0, "message": "ok"}, "id": id}
