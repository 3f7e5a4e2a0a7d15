"""The runtimes and apps of the two-namespace tests and benchmark of the app connection: the
runtime in a far network namespace (its pipe and log the caller's), a runtime in the caller's
network namespace with mounts of its own, the server process that advertises an app, a legacy
app on a pipe in either role, and the advertising phone with its DNS-SD record."""
import base64
import contextlib
import os
import subprocess
import time

import rux_ipc
from awaiting import Deadline
from conftest import BIN_DIR, Daemon
from rux_ipc import PIPE_PATH
from time_scale import TIME_SCALE, plain_time

Z = "ZebAppProto."
P = "IPCParam."
HUB_TYPE = "urn:zanth-spec-v3:com.zeb.rux:service:zebhome-hub:00017805:1.0"  # app id 6
# Message types of the legacy app's callbacks.
FOUND, INITIATED, RESULT, DISCONNECTION, SENT, RECEIVED = 11, 12, 13, 14, 15, 16
NAMES = {FOUND: "OnEndpointFoundResponse", INITIATED: "OnConnectionInitiatedResponse",
         RESULT: "OnConnectionResultResponse", DISCONNECTION: "OnDisconnectionResponse",
         SENT: "OnPayloadSentResultResponse", RECEIVED: "OnPayloadReceivedResponse"}


def phone_txt(app, phone_id):
    """The phone's DNS-SD record: protocol 1.6, the app, transport security, its short id hash."""
    entries = [b"version=65542", b"apps=[%d]" % app, b"flags=" + base64.b64encode(b"\x00"), b"name=phone",
               b"idHash=" + base64.b64encode(phone_id[:3].encode()), b"dev=3", b"sec=2",
               b"appsData=" + base64.b64encode(bytes([1, 2]) + b"ab")]
    return b"".join(bytes([len(e)]) + e for e in entries).hex()


@contextlib.contextmanager
def advertising_phone(app, phone_id, bind, phone_ip, runtime_ip):
    """The phone in the test's namespace: its governor on `bind`:56666 and its DNS-SD stack."""
    from line_driver import LineDriver
    from phone_peer.app_server import AdvertisingPeer
    peer = AdvertisingPeer(app, phone_id, bind, 56666, (runtime_ip, 56666), ipv4=phone_ip)
    peer.dnssd = LineDriver(["/usr/bin/python3", "-m", "phone_peer.dnssd", phone_ip])
    try:
        yield peer
    finally:
        peer.dnssd.send("quit")
        peer.dnssd.proc.wait(timeout=10 * TIME_SCALE)
        peer.close()


class FarDaemon(Daemon):
    """The runtime in the second namespace; its pipe and log are the test's (same mounts)."""

    def __init__(self, syslog, prefix):
        self.syslog = syslog
        self.mark = syslog.mark()
        self.proc = subprocess.Popen(prefix([os.path.join(BIN_DIR, "ruxruntime")]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@contextlib.contextmanager
def far_runtime(syslog, prefix):
    """The runtime started through prefix (into the far namespace), ready on its pipe; stopped at
    the end."""
    d = FarDaemon(syslog, prefix)
    try:
        d.wait_listening()
        yield d
    finally:
        d.stop()


def advertise_phone(runtime, phone, app, phone_id):
    """Once the runtime's client app of `app` discovers, the phone advertises that app over DNS-SD."""
    runtime.wait(r"LocalAppClient: startDiscovery end\. appId %d" % app)
    phone.dnssd.send("advertise phone 56666 " + phone_txt(app, phone_id))
    phone.dnssd.wait("ok advertise")


def zreq(msg_type, name, **fields):
    return rux_ipc.frame(rux_ipc.envelope(1, 5, msg_type, packed_para=rux_ipc.encode(Z + name, fields)))


class LegacyApp:
    """A legacy app on the pipe, client (2) or server (1): its requests and the callbacks it hears."""

    def __init__(self, app, path=PIPE_PATH, role=2):
        self.app, self.role = app, role
        self.ipc = rux_ipc.IpcClient(path=path)
        register = zreq(1, "ZebAppRegisterAppRequest", app_id=app, app_role=role)
        if role == 2:
            register += zreq(2, "ZebAppStartDiscoveryRequest", app_id=app, app_disc_type=2, app_comm_type=2)
        self.ipc.send_raw(register)

    def next(self, msg_type, timeout=30):
        deadline = Deadline(max(60, 2 * timeout), "callback %d" % msg_type)
        while True:
            deadline.check()
            env = self.ipc.recv(timeout=timeout)
            assert env is not None, "no callback %d" % msg_type
            deadline.saw(env)
            if env["msg_type"] == msg_type:
                return rux_ipc.decode(Z + NAMES[msg_type], env["packed_para"])

    def request(self, ep, data=b""):
        self.ipc.send_raw(zreq(4, "ZebAppRequestConnectionRequest", app_id=self.app, app_end_point_id=ep,
                               app_comm_data=list(data)))

    def accept(self, ep):
        self.ipc.send_raw(zreq(5, "ZebAppAcceptConnectionRequest", app_id=self.app, app_role=self.role,
                               app_end_point_id=ep, app_trusted=True))

    def send(self, ep, data):
        self.ipc.send_raw(zreq(7, "ZebAppSendPayloadRequest", app_id=self.app, app_role=self.role, app_end_point_id=ep,
                               app_payload=list(data)))

    def disconnect(self, ep):
        self.ipc.send_raw(zreq(6, "ZebAppDisconnectFromEndPointRequest", app_id=self.app, app_role=self.role,
                               app_end_point_id=ep))

    def close(self):
        self.ipc.close()


class ServerApp:
    """The advertising runtime's server process on the pipe: it advertises the app over the
    given link type (2 IP, 4 soft AP)."""

    def __init__(self, comm_type=2):
        self.ipc = rux_ipc.IpcClient(client_id="srvA")
        assert self.value(1, (P + "RegisterProc", {"sdkVersion": 2002000})) == 0
        svc = {"serviceId": "app-chosen", "type": HUB_TYPE, "name": "hub", "appData": b"\x01\x02"}
        self.service = self.value(3, (P + "StartAdvertisingRUX", {"ruxService": svc, "discType": 2, "commType": comm_type}))
        assert self.next(15, P + "OnAdvertisingResult")["advertisingCode"] == 3

    def value(self, msg_type, params):
        env = self.ipc.request(rux_ipc.CLASS_SERVER, msg_type, params)
        assert env is not None, msg_type
        kind = "StringValue" if msg_type == 3 else "IntValue"
        return rux_ipc.decode("rux.runtime.ipc." + kind, env["packed_para"])["value"]

    def next(self, msg_type, name, timeout=30):
        """The next message of that type within timeout seconds (stretched), others passed over."""
        end = time.monotonic() + timeout * TIME_SCALE
        deadline = Deadline(timeout, "message %d" % msg_type)
        while True:
            deadline.check()
            env = self.ipc.recv(timeout=plain_time(max(0.1, end - time.monotonic())))
            assert env is not None, "no message %d" % msg_type
            deadline.saw(env)
            if env["msg_type"] == msg_type:
                return rux_ipc.decode(name, env["packed_para"])

    def close(self):
        self.ipc.close()


class NearDaemon(Daemon):
    """The connecting runtime: the test's network namespace, fresh /run and /data, its own /tmp
    (where its pipe lies) and its own device identity."""

    def __init__(self, syslog, own_tmp):
        self.syslog = syslog
        self.mark = syslog.mark()
        stubs = os.path.join(own_tmp, "stub")
        os.makedirs(stubs)
        with open(os.path.join(stubs, "rvget_did"), "w") as f:
            f.write("blt.3.1abcd5555")
        with open(os.path.join(stubs, "rvget_uid"), "w") as f:
            f.write("12345")
        self.pipe = os.path.join(own_tmp, os.path.basename(PIPE_PATH))
        script = ('mount -t tmpfs none /run && mount -t tmpfs none /data && mount --bind "$1" /tmp && '
                  'RUX_STUB_CONTROL=/tmp/stub exec "$2"')
        self.proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", own_tmp,
                                      os.path.join(BIN_DIR, "ruxruntime")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
