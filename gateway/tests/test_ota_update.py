"""A gateway firmware update end to end: the cloud-client emulator sends "hoVO.ota" through the real
hub, tirrow downloads the package over https from a local server with a CA made by the test, checks
its MD5 and signature against a test PKI, runs the installer's steps through stub commands first
on PATH (no real killall, fw_update or reboot ever runs) and reports states and progress north.
A package signed under a foreign root, or one whose MD5 is not the request's, ends failed with
nothing stopped or flashed.
Runs inside its own namespace; /var gets a tmpfs for the fixed pid file."""
import hashlib
import json
import os
import shutil
import subprocess

import pytest

from awaiting import Deadline
from cloud_emulator import CloudEmulator
from https_file_server import HttpsFileServer
from ota_pki import make, make_server, package_body, sign
from private_mounts import private_tmpfs
from program import Program, wait_for

HUB_SOCKET = "/tmp/hovo_agent.socket"
STUBS = "/tmp/ota-stubs"
CALLS = STUBS + "/calls.log"
CONF = "/tmp/ota-conf/"
STORE = "/data/tirrow/"
STUB_NAMES = ["reboot", "killall", "fw_update", "procguard.sh", "ble_fw_flash.sh", "ble_fw_boot.sh"]


@pytest.fixture(scope="module", autouse=True)
def private_var():
    private_tmpfs("/var")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    make(str(d))
    make_server(str(d / "server"))
    return d


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def make_stubs():
    """Each stub appends "name arg..." to CALLS and exits 0."""
    for name in STUB_NAMES:
        write(f"{STUBS}/{name}", f"#!/bin/sh\necho \"{name} $*\" >> {CALLS}\nexit 0\n", 0o755)
    if os.path.exists(CALLS):
        os.unlink(CALLS)


def calls():
    if not os.path.exists(CALLS):
        return []
    with open(CALLS) as f:
        return f.read().splitlines()


@pytest.fixture
def world(pki, tmp_path):
    make_stubs()
    shutil.rmtree("/data/firmware", ignore_errors=True)
    write(CONF + "ota.conf", f"ca_bundle={pki}/server/ca.pem\nroot_cert={pki}/root.pem\n"
          f"min_developer_serial=0\nble_script_dir={STUBS}\n")
    write(CONF + "type_models_map.conf", "{}")
    os.makedirs(STORE, exist_ok=True)
    os.makedirs("/data/hovo", exist_ok=True)
    write("/data/ble_info", "")  # the BLE chip reports no failed update
    files = tmp_path / "www"
    files.mkdir()
    server = HttpsFileServer(str(files), str(pki / "server" / "server.pem"), str(pki / "server" / "server.key")).start()
    server.files = files
    cloud = CloudEmulator().start()
    if os.path.exists(HUB_SOCKET):
        os.unlink(HUB_SOCKET)
    hub = Program("hovo_agent", "-l", "7")
    env = dict(os.environ, PATH=STUBS + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    for name in STUB_NAMES:
        found = subprocess.run(["sh", "-c", f'command -v "{name}"'], env=env, capture_output=True, text=True)
        assert found.stdout.strip() == f"{STUBS}/{name}", found.stdout
    tirrow = None
    try:
        assert wait_for(lambda: os.path.exists(HUB_SOCKET)), hub.log()
        tirrow = Program("tirrow", "-c", CONF, "-s", STORE, "-l", "7", env=env)
        tirrow.wait_log(r"connected to agent server\.")
        hub.wait_log(r"register key: hoVO\.ota, fd: \d+", timeout=5)
        cloud.wait_connected()
        yield cloud, server, tirrow
    finally:
        code = tirrow.stop(timeout=10) if tirrow else 0
        hub.stop()
        cloud.stop()
        server.stop()
    assert code == 0, tirrow.log()[-4000:]
    assert "Sanitizer" not in tirrow.log()


def package(pki, dev="dev"):
    body = package_body([(0, 0, 0x010203, b"kernel image " * 4000), (0, 1, 0x010204, b"root fs " * 9000)])
    return sign(body, str(pki / "open.pem"), str(pki / f"{dev}.pem"), str(pki / f"{dev}.key"))


class Updates:
    """What tirrow sent north about the update running: replies to the request, states and
    progress in order."""

    def __init__(self, cloud, req_id):
        self.cloud, self.req_id = cloud, req_id
        self.states, self.progress, self.replies = [], [], []

    def until(self, done, timeout=4.0, overall=60.0):
        """Reads the link until done(self) holds; each message must come within timeout, and all
        within overall."""
        deadline = Deadline(overall, "end of this step of the update")
        while not done(self):
            deadline.check()
            obj = self.cloud.next(timeout=timeout).obj
            deadline.saw(obj)
            if not isinstance(obj, dict):
                continue
            # Reports get the hub's own message ids on the way up; replies keep the request's.
            params = obj.get("params") if obj.get("method") == "props" else None
            if isinstance(params, dict) and "ota_state" in params:
                self.states.append(params["ota_state"])
            elif isinstance(params, dict) and "ota_progress" in params:
                self.progress.append(params["ota_progress"])
            elif "method" not in obj and obj.get("id") == self.req_id:
                self.replies.append(obj)
        return self


def request(cloud, req_id, url, md5):
    cloud.send({"id": req_id, "method": "hoVO.ota", "params": {"app_url": url, "file_md5": md5, "app_force": True}})
    return Updates(cloud, req_id)


def test_a_signed_package_is_installed_and_the_gateway_rebooted(world, pki):
    cloud, server, tirrow = world
    data = package(pki)
    (server.files / "fw.bin").write_bytes(data)
    up = request(cloud, 501, server.url("fw.bin"), hashlib.md5(data).hexdigest().upper())
    up.until(lambda u: u.replies and u.states[:1] == ["downloading"])
    assert up.replies == [{"id": 501, "result": ["ok"]}]
    up.until(lambda u: u.progress[-1:] == [100])
    # Download halves (multiples of 5 only), then the installer's fixed steps.
    assert up.progress == sorted(set(up.progress)) and up.progress[-11:] == list(range(50, 101, 5))
    assert all(p % 5 == 0 for p in up.progress)
    up.until(lambda u: u.states[-1:] == ["installed"])
    assert up.states == ["downloading", "downloaded", "installing", "installed"]
    assert wait_for(lambda: any(c.startswith("reboot") for c in calls()), timeout=4), calls()
    steps = [c for c in calls() if not c.startswith("ble_")]
    assert steps == ["killall procguard.sh", "killall ncp_bt_host", "fw_update /data/firmware/linux.bin",
                     "fw_update /data/firmware/root.bin", "procguard.sh ", "reboot "], steps
    assert os.path.exists("/data/hovo/silent_dfu")  # a forced update is silent
    assert open("/data/firmware/linux.bin", "rb").read() == b"kernel image " * 4000
    tirrow.wait_log(r"upgrade success, then will reboot\.\.\. bye~")


@pytest.mark.parametrize("case, failure", [
    ("foreign signature", "failed|-33005|install error"),
    ("md5 mismatch", "failed|-33001|down error"),
])
def test_a_package_that_fails_its_checks_changes_nothing(world, pki, case, failure):
    cloud, server, tirrow = world
    data = package(pki, "dev_foreign" if case == "foreign signature" else "dev")
    (server.files / "fw.bin").write_bytes(data)
    md5 = hashlib.md5(data).hexdigest() if case != "md5 mismatch" else hashlib.md5(b"other").hexdigest()
    up = request(cloud, 601, server.url("fw.bin"), md5)
    up.until(lambda u: u.states[-1:] == ["idle"], timeout=7)
    assert up.replies == [{"id": 601, "result": ["ok"]}]
    assert up.states == ["downloading", failure, "idle"]
    assert 100 not in up.progress
    # Nothing was stopped, flashed or rebooted.
    assert calls() == []
    assert not os.path.exists("/data/firmware/linux.bin")
    # The updater is idle again: the next request is accepted, not refused busy.
    again = request(cloud, 602, "https://127.0.0.1:1/fw.bin", "")
    again.until(lambda u: u.replies)
    assert again.replies == [{"id": 602, "result": ["ok"]}]
