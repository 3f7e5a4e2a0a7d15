"""The phone road end to end, one fixture per namespace: the gateway's (this test's own, from
testing/nsrun) with the real ruxruntime, hovo_agent and the cloud emulator, the gateway
application's peer at hub address 4, the local program on /tmp/brivel_lite.socket, brivel_lite
and the client program; the phone's (a second namespace across a veth pair) with the phone,
advertising on DNS-SD and answering the runtime's connections to its apps, and its DTLS-PSK relay.

The runtime, logged in to the home's account (certificates from one test CA through the cloud
client), finds the phone. The client program connects with transport pairing and blocks cross
both ways through the runtime's DTLS link; two pairings give two keys; malformed fragments from
the phone never reach the program. brivel_lite does the account handshake (one whose signed data
names other keys is refused), connects and tells its local program role 3; the phone's requests
are answered and traffic from address 4 reaches it. The phone's link going down ends both
connections; brivel_lite reconnects when it returns. No key or nonce the phone held is logged."""
import base64
import contextlib
import hashlib
import json
import os
import socket
import subprocess
import sys
import threading

import pytest

import rux_ipc
from awaiting import Deadline, next_matching
from cloud_emulator import CertIssuer, CloudEmulator
from hub_client import HubClient
from hub_fixtures import start_hub  # noqa: F401
from line_driver import LineDriver
from cryptography.hazmat.primitives import serialization
from phone_peer import advert, central, fragments, rmi
from phone_peer.handshake import DeviceCredentials
from private_mounts import in_own_namespace, own_dev_entries, private_tmpfs
from program import TIME_SCALE, Program, bin_path, wait_for, wait_for_unix_socket
from veth_pair import VethPair

GATEWAY, PHONE = "10.231.13.1", "10.231.13.2"
UID, HOMEID, OWN_DID, PHONE_DID = 1001, 2002, 3003, 4004
PHONE_ID = "PH4" + "e" * 61  # the phone's long id hash; the first three characters are its short one
GOVERNOR_PORT = 56666


def seconds(n):
    """A client program's own time-out of n seconds, stretched as the test's waits are."""
    return str(int(n * TIME_SCALE))
TESTING_DIR = os.environ.get("TESTING_DIR", "testing")
PHONE_PROGRAM = os.path.join(TESTING_DIR, "phone_peer", "phone.py")
DNSSD = os.path.join(TESTING_DIR, "phone_peer", "dnssd.py")
LITE_SOCKET = "/tmp/brivel_lite.socket"
NEEDED = ("ruxruntime", "hovo_agent", "brivel_lite", "ruxclient_road_client", "dtls_relay")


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

    def wait(self, text, timeout=10, after=0):
        """Waits for a record holding text among those from the index `after` on."""
        assert wait_for(lambda: any(text in l for l in self.lines[after:]), timeout), \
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


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    """The home account's test CA, one for the whole run: the runtime keeps what it fetched."""
    return CertIssuer(str(tmp_path_factory.mktemp("ca")))


@pytest.fixture
def cloud(ca):
    """The cloud client: the hub's link and, beside it, the runtime's one-request account queries,
    whose certificates come from the test CA."""
    emu = CloudEmulator(shared=True).start()
    ca.serve(emu)
    yield emu
    emu.stop()


@pytest.fixture(scope="module")
def phone_account(ca, tmp_path_factory):
    """The phone's certificate in the home's account, under the CA the runtime gets from the
    cloud: the files phone.py reads for the account handshake."""
    creds = DeviceCredentials(ca, str(UID), str(PHONE_DID), str(tmp_path_factory.mktemp("phone_key")))
    folder = tmp_path_factory.mktemp("phone_account")
    (folder / "ca.pem").write_text(creds.ca_pem)
    (folder / "cert.pem").write_text(creds.cert_pem)
    (folder / "key.pem").write_bytes(creds.key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return str(folder)


@pytest.fixture
def phone_ns(phone_account):
    """The phone's namespace: the phone (its asynchronous RPC port behind dtls_relay, its
    governor answering a runtime that connects to its apps) and its DNS-SD side advertising the
    central data service with this home's primary profile and the runtime's test service."""
    with VethPair(near=GATEWAY, far=PHONE, name="phr") as pair:
        apps = f"{central.SERVICE_TYPE_ID},{central.TEST_SERVICE_TYPE_ID}"
        phone = LineDriver(pair.run([sys.executable, PHONE_PROGRAM, "--gateway", GATEWAY, "--dtls",
                                     "--relay", bin_path("dtls_relay"), "--identity", "phone-road",
                                     "--apps", apps, "--id-hash", PHONE_ID, "--address", PHONE,
                                     "--account", phone_account, "--uid", str(UID)]))
        dnssd = LineDriver(pair.run(["/usr/bin/python3", DNSSD, PHONE]))
        try:
            phone.wait("ready")
            rec = central.advert_record("phone", PHONE_ID[:3].encode(), did=PHONE_DID,
                                        group=central.group_id(UID, HOMEID), sec=2)
            dnssd.send(f"advertise phone1 {GOVERNOR_PORT} {advert.txt_encode(rec).hex()}")
            dnssd.wait("ok advertise")
            phone.pair = pair
            yield phone
        finally:
            dnssd.send("quit")
            dnssd.proc.wait(timeout=10 * TIME_SCALE)
            phone.stop(timeout=10)


@pytest.fixture
def hub(cloud, start_hub):  # noqa: F811
    h = start_hub("-l", "3")
    cloud.wait_connected()
    h.wait_log(r"ot connected\.")
    return h


@pytest.fixture
def runtime(gateway_ns, stubs, phone_ns, hub):
    """ruxruntime, logged in to the home's account: its certificates fetched through the cloud
    client before the test begins. Only this run's records count: an earlier test's runtime logged
    in too, and one still logging in when an app connects drops that connection (an account change
    disconnects every endpoint)."""
    mark = len(gateway_ns.lines)
    proc = subprocess.Popen([bin_path("ruxruntime")], env=stubs, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for_unix_socket(rux_ipc.PIPE_PATH, kind=socket.SOCK_STREAM, timeout=10)
        c = rux_ipc.IpcClient()
        try:
            c.send(rux_ipc.CLASS_BASIC_INFO, 5, ("rux.runtime.data.AccountStatus", {"uid": str(UID), "status": 0}))
            gateway_ns.wait("SMGR_ServiceManagerV2: accountChanged, result", after=mark)
        finally:
            c.close()
        yield gateway_ns
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("service_type", [central.TEST_SERVICE_TYPE, central.SERVICE_TYPE])
def test_client_program_finds_the_phones_services(runtime, service_type):
    done = subprocess.run([bin_path("ruxclient_road_client"), "--type", service_type, "--find-only", "1",
                           "--timeout", seconds(20)], capture_output=True, text=True, timeout=60 * TIME_SCALE)
    assert done.returncode == 0, done.stdout + done.stderr
    type_id = central.TEST_SERVICE_TYPE_ID if service_type == central.TEST_SERVICE_TYPE else central.SERVICE_TYPE_ID
    # Named by the phone's short id hash and the app.
    assert f"found {PHONE_ID[:3]}{type_id} " in done.stdout
    app_data = 23 if service_type == central.SERVICE_TYPE else 0
    runtime.wait(f"addFoundService, service_type {service_type} service_id {PHONE_ID[:3]}{type_id},app_data length {app_data}")


def write_identity():
    os.makedirs("/data/hovo", exist_ok=True)
    for name, text in (("device.uid", f"{UID}\n"), ("device.homeid", f"{HOMEID}\n"),
                       ("device.conf", f"did={OWN_DID}\nmodel=zeb.gateway.v3\n")):
        with open("/data/hovo/" + name, "w") as f:
            f.write(text)


@contextlib.contextmanager
def brivel_lite(stubs):
    """brivel_lite started on this gateway's identity beside the gateway application at address 4:
    (the application's hub client, the program, brivel_lite's local client), all ended after."""
    write_identity()
    gw_app = HubClient()
    gw_app.bind(4)
    lite = Program("brivel_lite", env=stubs)
    local = None
    try:
        lite.wait_log(r"local server started at /tmp/brivel_lite\.socket", timeout=10)
        local = HubClient(LITE_SOCKET)
        yield gw_app, lite, local
    finally:
        if local:
            local.close()
        lite.stop(timeout=10)
        gw_app.close()


def test_brivel_lite_finds_the_primary_of_its_group(runtime, stubs, phone_ns):
    with brivel_lite(stubs) as (_, lite, local):
        notice = local.recv()
        assert (notice["method"], notice["params"]) == ("local.gateway_role_change", {"role": 0})
        local.send({"id": notice["id"], "result": {"code": 0}})
        # Found through the runtime, which discovers for brivel_lite with account verification:
        # the primary's profile names this home's group.
        lite.wait_log(rf"server {PHONE_DID}\({PHONE}\) found", timeout=20)
        # The account handshake under the home's CA, then the connection: the local program is
        # told role 3.
        phone_ns.wait(f"app {central.SERVICE_TYPE_ID} accepted", 30)
        notice = local.recv()
        assert (notice["method"], notice["params"]) == ("local.gateway_role_change", {"role": 3})
        local.send({"id": notice["id"], "result": {"code": 0}})



def pattern(n):
    return bytes(ord("a") + i % 26 for i in range(n))


# Around the 8176-byte payload of one fragment, and several MiB.
BLOCK_SIZES = (8176, 8177, 3 << 20)
MALFORMED = (
    fragments.header(0, 0, 90, 0)[:10],                        # shorter than its header
    fragments.header(100, 0, 91, 100) + bytes(10),             # payload shorter than it says
    fragments.header(10, 0, 92, 5) + bytes(10),                # more payload than the block holds
    fragments.header(10, 20, 93, 25) + bytes(10),              # ends past the block's end
    fragments.header(8176, 0, 94, 9000) + bytes(8176),        # a first fragment, the rest never sent
)


def test_client_program_connects_with_transport_pairing_and_blocks_cross_both_ways(runtime, phone_ns, tmp_path):
    sent = {}
    for n in BLOCK_SIZES:
        data = os.urandom(n)
        (tmp_path / f"b{n}").write_bytes(data)
        sent[n] = hashlib.sha256(data).hexdigest()
    argv = [bin_path("ruxclient_road_client"), "--type", central.TEST_SERVICE_TYPE, "--timeout", seconds(120)]
    for n in BLOCK_SIZES:
        argv += ["--send", str(tmp_path / f"b{n}"), "--expect", hashlib.sha256(pattern(n)).hexdigest()]
    client = LineDriver(argv)
    try:
        # Transport pairing: the phone accepts, and its relay holds the link's key under the
        # identity the runtime derives from the link's name.
        phone_ns.wait("app 16382 accepted", 30)
        identity = phone_ns.wait("app 16382 link ", 10).split()[3]
        phone_ns.wait(f'relay dtls_relay: identity "{identity}" set')
        client.wait("connect_status 0 ", 10)
        # The program's blocks reach the phone whole, in order, through the runtime's DTLS link.
        for n in BLOCK_SIZES:
            line = phone_ns.wait("block from=", 120)
            assert f" len={n} sha256={sent[n]}" in line, line
        peer = line.split()[1][len("from="):]
        client_id, service_id = peer.split("/")
        # Fragments that do not hold what they claim, and the start of a block that never ends,
        # reach the program as nothing.
        for i, raw in enumerate(MALFORMED):
            phone_ns.send(f"fragment m{i} {rmi.SEND_BLOCK_FROM_SERVER} {client_id} {service_id} {raw.hex()}")
            phone_ns.wait(f"sent m{i} ", 30)
        for n in BLOCK_SIZES:
            phone_ns.send(f"block p{n} {rmi.SEND_BLOCK_FROM_SERVER} {client_id} {service_id} {n}")
            assert phone_ns.wait(f"sent p{n} ", 120).split()[2] == "204"
        assert client.wait("done ", 120) == "done ok", client.lines
        assert client.proc.wait(timeout=30 * TIME_SCALE) == 0
    finally:
        if client.proc.poll() is None:
            client.proc.kill()
            client.proc.wait()


def test_two_pairings_give_two_keys(runtime, phone_ns, tmp_path):
    """The phone forgets its key between two connections: the runtime pairs again, and the second
    link runs under the new key (a block crosses through the relay that holds only it)."""
    (tmp_path / "small").write_bytes(b"under the second key")
    mark = len(runtime.lines)
    for expected_key, extra in ((1, []), (2, ["--send", str(tmp_path / "small")])):
        done = subprocess.run([bin_path("ruxclient_road_client"), "--type", central.TEST_SERVICE_TYPE,
                               "--timeout", seconds(30)] + extra, capture_output=True, text=True,
                              timeout=90 * TIME_SCALE)
        assert done.returncode == 0, done.stdout + done.stderr
        assert phone_ns.wait("app 16382 link ", 10).endswith(f" key {expected_key}")
        phone_ns.wait("app 16382 msg MSG_CON_REMOTE_DISCONNECT", 10)
        phone_ns.send("forget")
        phone_ns.wait("forgot")
    phone_ns.wait("block from=", 10)
    assert sum("RemoteAppServer: paired ok" in l for l in runtime.lines[mark:]) == 2
    assert_no_secret_in_logs(phone_ns, "\n".join(runtime.lines))


def test_a_handshake_not_naming_this_exchanges_keys_is_refused(runtime, stubs, phone_ns):
    """The phone's reply to the account handshake signs data over another key pair, as a relay in
    the middle would: the runtime refuses it and nothing connects."""
    phone_ns.send("fault unbound")
    phone_ns.wait("fault unbound")
    with brivel_lite(stubs) as (_, _, local):
        notice = local.recv()
        local.send({"id": notice["id"], "result": {"code": 0}})
        runtime.wait("Auth server fail with ret", timeout=30)
        assert not any(l.startswith(f"app {central.SERVICE_TYPE_ID} accepted") for l in phone_ns.drain())


def next_role(local, timeout=10):
    """The next role brivel_lite tells its local program, answered."""
    deadline = Deadline(max(60, 2 * timeout), "local.gateway_role_change")
    while True:
        deadline.check()
        msg = local.recv(timeout=timeout)
        deadline.saw(msg)
        if msg.get("method") == "local.gateway_role_change":
            local.send({"id": msg["id"], "result": {"code": 0}})
            return msg["params"]["role"]


def connect_brivel_lite(phone_ns, local):
    """brivel_lite's first role (0), then its connection to the phone: role 3."""
    assert next_role(local) == 0
    phone_ns.wait(f"app {central.SERVICE_TYPE_ID} accepted", 30)
    assert next_role(local) == 3


def test_the_phones_link_going_down_ends_both_connections_and_brivel_lite_returns(runtime, stubs, phone_ns):
    with brivel_lite(stubs) as (_, lite, local):
        connect_brivel_lite(phone_ns, local)
        # The client program stays connected, waiting for a block that never comes.
        client = LineDriver([bin_path("ruxclient_road_client"), "--type", central.TEST_SERVICE_TYPE,
                             "--expect", "0" * 64, "--timeout", seconds(300)])
        try:
            client.wait("connect_status 0 ", 30)
            mark = lite.mark()
            pair = phone_ns.pair
            subprocess.run(pair.run(["ip", "link", "set", pair.name + "1", "down"]), check=True)
            # The runtime's heartbeat loses the phone: both connections end as disconnected (8);
            # brivel_lite ends its link (-1 to its own side) and tells its local program role 0.
            client.take("connect_status")
            assert client.wait("connect_status ", 120) == f"connect_status 8 {PHONE_ID[:3]}{central.TEST_SERVICE_TYPE_ID}"
            lite.wait_log(rf"OnServiceConnectStatus status=8 service_id={PHONE_ID[:3]}{central.SERVICE_TYPE_ID}\b",
                          timeout=60, after=mark)
            lite.wait_log(r"rux disconnected: -1", timeout=10, after=mark)
            assert next_role(local, 30) == 0
            # The link back: brivel_lite finds the phone again and reconnects.
            subprocess.run(pair.run(["ip", "link", "set", pair.name + "1", "up"]), check=True)
            phone_ns.wait(f"app {central.SERVICE_TYPE_ID} accepted", 120)
            roles = [next_role(local, 30)]
            deadline = Deadline(120, "a role other than 0")
            while roles[-1] == 0:
                deadline.check()
                roles.append(next_role(local, 30))
                deadline.saw(roles[-1])
            assert roles[-1] == 3, roles
        finally:
            client.proc.kill()
            client.proc.wait()


def assert_no_secret_in_logs(phone_ns, *logs):
    """No key or nonce the phone has held, in hex (either case) or Base64, in any of the logs."""
    phone_ns.send("secrets")
    secrets = [bytes.fromhex(h) for h in phone_ns.wait("secrets", 10).split()[1:]]
    assert secrets
    text = "\n".join(logs)
    for s in secrets:
        for form in (s.hex(), s.hex().upper(), base64.b64encode(s).decode()):
            assert form not in text


def phone_publication(phone_ns, topic, timeout=30):
    """The next publication the phone reads from brivel_lite on that topic, as (id, ret, payload)."""
    deadline = Deadline(max(60, 2 * timeout), "publication on %s" % topic)
    while True:
        deadline.check()
        line = phone_ns.wait("link pub ", timeout)
        deadline.saw(line)
        head, payload = line.split(" payload=", 1)
        fields = dict(w.split("=", 1) for w in head.split()[2:])
        if fields["topic"] == topic:
            return int(fields["id"]), fields["ret"], json.loads(payload)


def first_event(phone_ns, gw_app):
    """A device event of the gateway application at address 4, published to the phone as a
    block: the event as the phone reads it, and brivel_lite's side of the link ("client/service")
    that the block came from."""
    gw_app.send({"_to": 128, "id": 11, "method": "event.motion", "sid": "velk.9", "params": []})
    _, _, event = phone_publication(phone_ns, "bridge/devMsg")
    return event, phone_ns.take("block from=")[-1].split()[1][len("from="):]


def test_traffic_from_address_4_reaches_the_phone_and_its_requests_get_answers(runtime, stubs, phone_ns):
    with brivel_lite(stubs) as (gw_app, lite, local):
        connect_brivel_lite(phone_ns, local)
        event, peer = first_event(phone_ns, gw_app)
        assert event == {"id": 11, "method": "event.motion", "params": [], "_from": 4, "did": "velk.9"}
        client_id, service_id = peer.split("/")

        def publish(n, topic, ret, payload):
            phone_ns.send(f"publish q{n} {rmi.SEND_BLOCK_FROM_SERVER} {client_id} {service_id} {n} {topic} {ret} "
                          + json.dumps(payload, separators=(",", ":")))
            assert phone_ns.wait(f"sent q{n} ", 30).split()[2] == "204"

        # The device list, from brivel_lite itself.
        publish(900, "bridge/getDevList", "bridge/devList", {})
        assert phone_publication(phone_ns, "bridge/devList")[::2] == (900, {"devices": {}})
        # An RPC for the gateway application at address 4, answered there.
        publish(901, "bridge/rpcReq", "bridge/rpcRsp", {"RPC": {"did": "velk.1", "method": "get_properties",
                                                                 "params": []}})
        req = next_matching(gw_app.recv, lambda m: m.get("method") == "get_properties", timeout=30,
                            what="get_properties")
        assert (req["sid"], req["_from"]) == ("velk.1", 128)
        gw_app.send({"_to": 128, "id": req["id"], "result": [{"code": 0, "value": 1}]})
        msg_id, _, answer = phone_publication(phone_ns, "bridge/rpcRsp")
        assert msg_id == 901 and answer["result"] == [{"code": 0, "value": 1}]
        # A request for the local program, answered there.
        publish(902, "btGw/rpcReq", "bridge/btGwRsp", {"id": 77, "method": "bt.scan"})
        req = next_matching(local.recv, lambda m: m.get("method") == "bt.scan", timeout=30, what="bt.scan")
        local.send({"id": 77, "result": {"found": 2}})
        msg_id, _, answer = phone_publication(phone_ns, "bridge/btGwRsp")
        assert msg_id == 902 and answer["result"] == {"found": 2}
        assert_no_secret_in_logs(phone_ns, "\n".join(runtime.lines), lite.log())
