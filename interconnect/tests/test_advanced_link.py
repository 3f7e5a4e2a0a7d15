"""An ADVANCED connection over a Wi-Fi link, black box, in two network namespaces joined by a veth
pair: the real ruxruntime in the far namespace with wpa_supplicant's control sockets emulated
(testing/wpa_ctrl_emulator.py, the runtime's /run is the test's) and a client app on the pipe
asking through its client-app messages; the phone in the test's namespace as the advertising side
(phone_peer.app_server.AdvertisingPeer with its DNS-SD stack), offering the Wi-Fi settings that
lead to each link kind (phone_peer.wifi_settings). The app connects at AUTO over the veth pair,
then asks for ADVANCED: the runtime joins the phone's group (wpa_supplicant's quick connect), the
test hands out the addresses the link then reports (the phone's end of the pair gets the group
owner's address, the runtime's DHCP client stand-in a lease on the group interface, which is the
runtime's end of the pair), and the ADVANCED service connection runs to the group owner. The
phone's asynchronous RPC port (phone_peer.rmi behind dtls_relay, on the group owner's address)
takes the client app's blocks."""
import json
import os
import subprocess
import threading

import pytest

import rux_ipc
from awaiting import Deadline
from app_runtimes import advertise_phone, advertising_phone, far_runtime
from line_driver import LineDriver
from phone_peer import app_conn, rmi, wifi_settings
from phone_peer.phone import COMMUNICATION_DATA, link_identity
from program import TIME_SCALE, bin_path
from veth_pair import VethPair
from wpa_ctrl_emulator import WpaSupplicantEmulator

P = "IPCParam."
HUB_TYPE = "urn:zanth-spec-v3:com.zeb.rux:service:zebhome-hub:00017805:1.0"  # app id 6
APP = 6
PHONE_IP, RT_IP = "10.231.16.1", "10.231.16.2"
PHONE_ID = "PA1" + "e" * 61
TESTING_DIR = os.environ.get("TESTING_DIR", "testing")
CTRL_DIR = "/run/wpa_supplicant"
GROUP_IF = "p2p-wlan0-1"
GO_IP, GC_IP = "192.168.49.1", "192.168.49.7"
IP, P2P = 2, 4  # comm types
FOUND, STATUS = 8, 12  # client callbacks
INITIATED = 13  # connection status while both sides have to accept
LEVELS = {0: "Auto", 2: "Advanced"}
STATION_FAILED, RELEASED = -150, 23  # the join failed; the link's resources were released
DISCONNECTED = 8


@pytest.fixture
def pair():
    # The runtime's end is named as the group interface a joined group brings (p2p-wlan0-1).
    with VethPair(near=PHONE_IP, far=RT_IP, name=GROUP_IF[:-1]) as p:
        yield p


@pytest.fixture
def wpa(syslog):
    emu = WpaSupplicantEmulator(CTRL_DIR).start()
    yield emu
    emu.stop()


def runtime_mounts(argv):
    """argv under mounts of its own: sysfs of its network namespace (the group interface's address
    file) and the DHCP client stand-in at /sbin/udhcpc, over the system's programs."""
    stubs = os.path.abspath(os.path.join(TESTING_DIR, "rux_stubs"))
    script = ('mount -t sysfs none /sys && mkdir -p /run/adv-sbin && cp "$1"/udhcpc /run/adv-sbin/ && '
              'mount -t overlay overlay -o lowerdir=/run/adv-sbin:/usr/sbin /usr/sbin && shift && exec "$@"')
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", stubs, *argv]


@pytest.fixture
def runtime(pair, wpa, stub_device, syslog):
    with far_runtime(syslog, lambda argv: pair.run(runtime_mounts(argv))) as d:
        yield d


@pytest.fixture
def phone(pair):
    # Bound to every address: the group's address comes to its end of the pair later.
    with advertising_phone(APP, PHONE_ID, "0.0.0.0", PHONE_IP, RT_IP) as peer:
        yield peer


class ClientApp:
    """A client app on the pipe: discovery, service connections by level, their statuses."""

    def __init__(self, cid="advcli01"):
        self.c = rux_ipc.IpcClient(client_id=cid)
        env = self.c.request(rux_ipc.CLASS_CLIENT, 1, (P + "RegisterRUXClient", {"sdkVersion": 2002000}))
        assert rux_ipc.decode("rux.runtime.ipc.IntValue", env["packed_para"])["value"] == 0

    def discover(self):
        self.c.request(rux_ipc.CLASS_CLIENT, 3, (P + "StartDiscovery", {"serviceTypes": [HUB_TYPE], "discType": 2}))

    def callback(self, msg_type, timeout=30):
        deadline = Deadline(max(60, 2 * timeout), "callback %d" % msg_type)
        while True:
            deadline.check()
            env = self.c.recv(timeout=timeout)
            assert env is not None, "no callback %d" % msg_type
            deadline.saw(env)
            if env["msg_type"] == msg_type and env["msg_mode"] != rux_ipc.MODE_RESPONSE:
                return rux_ipc.decode(P + rux_ipc.CLIENT_TYPES[msg_type], env["packed_para"])

    def connect(self, service, level, comm=IP, role=0):
        self.c.send(rux_ipc.CLASS_CLIENT, 6, (P + "ConnectService", {
            "ruxService": service, "commType": comm, "commDataType": 2, "connLevel": level, "linkRole": role}))

    def status(self, timeout=30):
        return self.callback(STATUS, timeout)["ruxConnectServiceResponse"]

    def close(self):
        self.c.close()


@pytest.fixture
def app(runtime, phone):
    a = ClientApp()
    try:
        a.discover()
        advertise_phone(runtime, phone, APP, PHONE_ID)
        a.service = a.callback(FOUND)["ruxService"]
        yield a
    finally:
        a.close()


def accept(app, phone, level):
    """The request reached the phone at this level; the app and the phone accept; the result."""
    name, request = phone.next_event("msg")[1:]
    assert name == "MSG_CON_REQUEST_CONNECTION"
    assert json.loads(request)["connLevel"] == LEVELS[level]
    phone.last_request = request
    app.c.send(rux_ipc.CLASS_CLIENT, 18, (P + "ClientAcceptConnection", {
        "serviceId": app.service["serviceId"], "hasConnLevel": 1, "connLevel": level}))
    assert phone.next_event("msg")[1] == "MSG_CON_REMOTE_ACCEPT_CONNECTION"
    # A peer of 1.6 names the level its message is for in the payload.
    assert phone.send_msg("MSG_CON_REMOTE_ACCEPT_CONNECTION", json.dumps({"connLevel": LEVELS[level]})) in (204, 205)
    deadline = Deadline(60, "a connection status past initiated")
    while True:
        deadline.check()
        got = app.status()
        deadline.saw(got)
        if got["connResult"] != INITIATED:
            return got


def join_group(app, runtime, wpa, phone, ctl):
    """AUTO over the pair, then ADVANCED: the gateway joins the phone's group as client."""
    phone.supp_record = app_conn.supp_setting(IP, PHONE_IP) + wifi_settings.group_owner("DIRECT-ph", "phonepass1", 6)
    app.connect(app.service, 0)
    assert accept(app, phone, 0)["connResult"] == 0
    app.connect(app.service, 2, comm=P2P)
    wpa.wait_for(lambda recs: any(c.startswith("P2P_QUICK_CONNECT ssid=DIRECT-ph passphrase=phonepass1 freq=2437")
                                  for _, c in recs), timeout=10)


def link_up(wpa, phone, ctl):
    """The group is joined: the phone's end gets the group owner's address, the runtime's DHCP
    client the lease, and wpa_supplicant reports the group."""
    (ctl / "udhcpc_lease").write_text(f"{GC_IP}/24 {GO_IP}\n")
    subprocess.run(["ip", "addr", "add", GO_IP + "/24", "dev", GROUP_IF[:-1] + "0"], check=True)
    phone.runtime = (GC_IP, 56666)  # the phone speaks to the runtime over the group from now on
    wpa.group_started(group=GROUP_IF, role="client", ssid="DIRECT-ph", passphrase="phonepass1",
                      go_dev_addr="02:11:22:33:44:55")


def test_group_client_link_reaches_connected(runtime, wpa, phone, app, tmp_path):
    join_group(app, runtime, wpa, phone, tmp_path)
    link_up(wpa, phone, tmp_path)
    got = accept(app, phone, 2)
    assert got["connResult"] == 0
    assert got["connParam"]["connLevel"] == 2
    assert got["endpoint"]["ip"] == GO_IP
    runtime.syslog.wait(r"RemoteAppServer: HandleWifiConnectResultForAdvancedConnection: connected 1 remote ip "
                        + GO_IP.replace(".", r"\."))
    # Data over the group: a payload from the group owner's address reaches the runtime.
    mark = runtime.syslog.mark()
    assert phone.send_payload(b"over the group") in (204, 205)
    runtime.syslog.wait(r"RemoteAppServer: onPayloadReceived", mark=mark)
    # The phone's own Wi-Fi passphrase reaches no log line.
    assert not [l for l in runtime.syslog.since(runtime.mark) if "phonepass1" in l]


class PhoneRpc:
    """The phone's asynchronous RPC port on the group owner's address only: a plain RMI server
    behind dtls_relay, which holds the link's key as the phone derives it from the connection
    request (the runtime's short id, the connecting client's id, the phone's short id and the app)
    and its long-term key. Whole RMI messages land in got as (cmd, data)."""

    def __init__(self, phone):
        req = json.loads(phone.last_request)
        curr = app_conn.unb64(req["currSetting"])
        if phone.proto.tes:
            curr = app_conn.aes_decrypt(phone.proto.ltk, curr)
        priv = app_conn.decode(app_conn.CURR_SETTING, curr)["appPrivSetting"]
        client = app_conn.decode(COMMUNICATION_DATA, priv)["clientId"]
        self.identity = link_identity(f"{req['idHash'][:3]}:{client}{PHONE_ID[:3]}{APP}")
        self.got = []
        self.cond = threading.Condition()
        self.server = rmi.Server(self._on_message, "127.0.0.1", 0)
        # The relay logs on its standard error, which the driver reads as its lines.
        self.relay = LineDriver(["sh", "-c", 'exec "$0" "$@" 2>&1', bin_path("dtls_relay"), "--serve",
                                 str(rmi.DTLS_PORT), f"127.0.0.1:{self.server.port}", "--bind", GO_IP])
        self.relay.wait("dtls_relay: ready")
        self.relay.send(f"{self.identity} {phone.proto.ltk[:16].hex()}")
        self.relay.wait(f'dtls_relay: identity "{self.identity}" set')

    def _on_message(self, peer, cmd, data):
        with self.cond:
            self.got.append((cmd, data))
            self.cond.notify_all()

    def next(self, timeout=20):
        with self.cond:
            assert self.cond.wait_for(lambda: self.got, timeout), "no RMI message at the phone"
            return self.got.pop(0)

    def close(self):
        self.relay.proc.terminate()
        self.relay.proc.wait(timeout=10 * TIME_SCALE)
        self.server.stop()


def test_group_client_data_to_the_phone_and_app_disconnect(runtime, wpa, phone, app, tmp_path):
    join_group(app, runtime, wpa, phone, tmp_path)
    link_up(wpa, phone, tmp_path)
    assert accept(app, phone, 2)["connResult"] == 0
    rpc = PhoneRpc(phone)
    try:
        # A block from the app: over the link's DTLS session from the runtime's lease to the
        # group owner's address, whole at the phone, and the app told it was sent.
        service = app.service["serviceId"]
        app.c.send(rux_ipc.CLASS_CLIENT, 24, (P + "Block", {
            "ruxBlock": {"clientId": "advcli01", "serviceId": service, "sn": 7, "data": b"to the phone"}}))
        cmd, data = rpc.next()
        assert cmd == rmi.SEND_BLOCK_FROM_CLIENT
        block = rmi.read_block(data)
        assert (block["serviceId"], block["sn"], block["data"]) == (service, 7, b"to the phone")
        assert block["clientId"].endswith(":advcli01")
        rpc.relay.wait("dtls_relay: served session with " + GC_IP + ":")
        assert app.callback(26)["ruxBlockSendResult"]["code"] == 0
    finally:
        rpc.close()

    # The app ends the ADVANCED connection: the phone hears it, the group is left on the
    # wpa_supplicant side (which confirms the removal as it does), and the app hears the level
    # disconnected, then the link's resources released.
    wpa.script("P2P_GROUP_REMOVE", events=[("p2p-dev-wlan0", f"P2P-GROUP-REMOVED {GROUP_IF} client reason=REQUESTED")],
               remove=[GROUP_IF], times=1)
    mark = runtime.syslog.mark()
    # A disconnect names its levels as the app manager's level bits: 4 is ADVANCED.
    app.c.send(rux_ipc.CLASS_CLIENT, 17, (P + "DisconnectService", {"serviceId": service, "connLevel": 4}))
    name, body = phone.next_event("msg")[1:]
    assert name == "MSG_CON_REMOTE_DISCONNECT"
    assert json.loads(body)["connLevel"] == "Advanced"
    assert statuses_until_released(app) == [DISCONNECTED, RELEASED]
    runtime.syslog.wait(r"connection_mgr: Disable, link type:1", mark=mark)
    # Nothing was asked of wpa_supplicant but the removal of the group that was joined, and the
    # link ended by its removal event, not by an exception.
    asked = [c for _, c in wpa.records[wpa.records.index(("p2p-dev-wlan0", "P2P_GROUP_REMOVE " + GROUP_IF)):]]
    assert [c for c in asked if c not in ("STATUS", "PING")] == ["P2P_GROUP_REMOVE " + GROUP_IF]
    assert runtime.syslog.count(r"onLinkTimeout|onLinkExcepted", mark) == 0
    # The next ADVANCED request joins afresh.
    app.connect(app.service, 2, comm=P2P)
    wpa.wait_for(lambda recs: quick_connects(recs) == 2, timeout=10)


def statuses_until_released(app):
    """The codes the app hears for the request, up to the resources-released report."""
    codes = []
    deadline = Deadline(120, "resources-released report")
    while not codes or codes[-1] != RELEASED:
        deadline.check()
        got = app.status(timeout=60)
        deadline.saw(got)
        assert got["connParam"]["connLevel"] == 2
        codes.append(got["connResult"])
    return codes


def quick_connects(recs):
    return sum(c.startswith("P2P_QUICK_CONNECT") for _, c in recs)


# A join wpa_supplicant refuses (the link's exception), and a group that never comes up (the
# connection manager's join time-out: a peer that never lets the gateway in). Neither leaves a
# half-made link behind: the app's next ADVANCED request joins afresh and reaches CONNECTED.
@pytest.mark.parametrize("fault, codes", [("refused", [STATION_FAILED, RELEASED]), ("never_up", [STATION_FAILED, RELEASED])])
def test_group_client_link_failures_leave_no_link(runtime, wpa, phone, app, tmp_path, fault, codes):
    if fault == "refused":
        wpa.script("P2P_QUICK_CONNECT", reply="FAIL\n", times=1)
    join_group(app, runtime, wpa, phone, tmp_path)
    assert statuses_until_released(app) == codes
    if fault == "never_up":
        runtime.syslog.wait(r"onLinkTimeout reason: reason:403", mark=runtime.mark)
    # The request is over on both sides and no link is registered any more.
    runtime.syslog.wait(r"RemoteAppServer: Local disconnect in disconnected state for level 2", mark=runtime.mark)
    assert runtime.syslog.count(r"LocalAppClient: onLinkConnect", runtime.mark) == 0
    app.connect(app.service, 2, comm=P2P)
    wpa.wait_for(lambda recs: quick_connects(recs) == 2, timeout=10)
    link_up(wpa, phone, tmp_path)
    got = accept(app, phone, 2)
    assert got["connResult"] == 0
    assert got["endpoint"]["ip"] == GO_IP
