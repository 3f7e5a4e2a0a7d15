"""The phone road end to end, one fixture per namespace: the gateway's (this test's own, from
testing/nsrun) with the real ruxruntime, hovo_agent and the cloud emulator, the gateway
application's peer at hub address 4, the local program on /tmp/brivel_lite.socket, brivel_lite
and the client program; the phone's (a second namespace across a veth pair) with the phone,
advertising on DNS-SD, and its DTLS-PSK relay.

The road is walked as far as the runtime goes: the client program finds the phone's test service
through the runtime's DNS-SD discovery, and the runtime reads the central data service's 23-byte
primary profile from the phone's advert. Connecting to the phone needs the runtime's connecting
side, which the local app client does not drive yet; the stages after discovery join this file
when it does."""
import os
import socket
import subprocess
import sys
import threading

import pytest

import rux_ipc
from line_driver import LineDriver
from phone_peer import advert, central
from private_mounts import in_own_namespace, own_dev_entries, private_tmpfs
from program import bin_path, wait_for, wait_for_unix_socket
from veth_pair import VethPair

GATEWAY, PHONE = "10.231.13.1", "10.231.13.2"
UID, HOMEID, PHONE_DID = 1001, 2002, 4004
TESTING_DIR = os.environ.get("TESTING_DIR", "testing")
PHONE_PROGRAM = os.path.join(TESTING_DIR, "phone_peer", "phone.py")
DNSSD = os.path.join(TESTING_DIR, "phone_peer", "dnssd.py")
NEEDED = ("ruxruntime", "ruxclient_road_client", "dtls_relay")


class Syslog:
    """Every record the programs send to /dev/log, for the runtime's log lines."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/tmp/devlog")
        open("/tmp/console", "w").close()
        own_dev_entries({"log": "/tmp/devlog", "console": "/tmp/console"})
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                self.lines.append(self.sock.recv(65536).decode(errors="replace"))
            except OSError:
                return

    def wait(self, text, timeout=10):
        assert wait_for(lambda: any(text in l for l in self.lines), timeout), \
            f"no {text!r} in the runtime's log:\n" + "\n".join(self.lines[-40:])


@pytest.fixture(scope="module")
def gateway_ns():
    """This namespace made the gateway's: its own /run (pid files), /dev/log and command stubs."""
    if not in_own_namespace():
        pytest.skip("needs testing/nsrun's namespace")
    absent = [n for n in NEEDED if not os.path.exists(bin_path(n))]
    if absent:
        pytest.skip(f"not built here: {absent}")
    private_tmpfs("/run")
    return Syslog()


@pytest.fixture
def stubs(tmp_path):
    """The commands the programs run: the runtime's identity queries, and killall, pkill and
    ruxipd.sh recorded instead of run."""
    control = tmp_path / "control"
    control.mkdir()
    (control / "rvget_did").write_text("blt.3.1abcd9876")
    (control / "rvget_uid").write_text(str(UID))
    folder = tmp_path / "bin"
    folder.mkdir()
    for name in ("killall", "ruxipd.sh", "pkill"):
        (folder / name).write_text(f"#!/bin/sh\necho \"{name} $*\" >> {tmp_path}/calls\n")
        (folder / name).chmod(0o755)
    return dict(os.environ, PATH=f"{folder}:{TESTING_DIR}/rux_stubs:{os.environ['PATH']}",
                RUX_STUB_CONTROL=str(control), HOVO_LOG_FILE="-")


@pytest.fixture
def phone_ns():
    """The phone's namespace: the phone (its asynchronous RPC port behind dtls_relay) and its
    DNS-SD side advertising the central data service with this home's primary profile and the
    runtime's test service."""
    with VethPair(near=GATEWAY, far=PHONE, name="phr") as pair:
        phone = LineDriver(pair.run([sys.executable, PHONE_PROGRAM, "--gateway", GATEWAY, "--dtls",
                                     "--relay", bin_path("dtls_relay"), "--identity", "phone-road"]))
        dnssd = LineDriver(pair.run(["/usr/bin/python3", DNSSD, PHONE]))
        try:
            phone.wait("ready")
            rec = central.advert_record("phone", bytes.fromhex("a1b2c3d4e5f60718"), did=PHONE_DID,
                                        group=central.group_id(UID, HOMEID))
            dnssd.send(f"advertise phone1 {central.RMI_PORT} {advert.txt_encode(rec).hex()}")
            dnssd.wait("ok advertise")
            yield phone
        finally:
            dnssd.send("quit")
            dnssd.proc.wait(timeout=10)
            phone.stop(timeout=10)


@pytest.fixture
def runtime(gateway_ns, stubs, phone_ns):
    proc = subprocess.Popen([bin_path("ruxruntime")], env=stubs, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for_unix_socket(rux_ipc.PIPE_PATH, kind=socket.SOCK_STREAM, timeout=10)
        yield gateway_ns
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("service_type", [central.TEST_SERVICE_TYPE, central.SERVICE_TYPE])
def test_client_program_finds_the_phones_services(runtime, service_type):
    done = subprocess.run([bin_path("ruxclient_road_client"), "--type", service_type, "--find-only", "1",
                           "--timeout", "20"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    type_id = central.TEST_SERVICE_TYPE_ID if service_type == central.TEST_SERVICE_TYPE else central.SERVICE_TYPE_ID
    assert f"found {type_id} " in done.stdout
    app_data = 23 if service_type == central.SERVICE_TYPE else 0
    runtime.wait(f"addFoundService, service_type {service_type} service_id {type_id},app_data length {app_data}")
