"""The Wi-Fi side of a client app, black box: the real ruxruntime in testing/nsrun's namespace with
wpa_supplicant's control sockets emulated (testing/wpa_ctrl_emulator.py) at the runtime's control
directory, and a client app on the pipe asking for invitations through its client-app messages.

A soft-access-point invitation asks the connection manager for a soft access point, which this
gateway's Wi-Fi side cannot give (only groups and station joins): the refusal reaches the client
(the connection manager reports it while the link's id is still valid), the app hears the soft
access point's failure, no group was started, and the next invitation is not busy. A Mac-flow invitation needs no link: the app receives
the letter, which the phone side reads back (testing/phone_peer/letter.py) as an invitation to
this app over CoAP; a second invitation meanwhile is busy; the abort ends it, and a later abort
finds nothing to end. The invited phone (its DNS-SD side, testing/phone_peer/dnssd.py, in a second
namespace joined by a veth pair) then advertises the app: with app data that does not start with
the letter's random key it is not reported; with the key it is, as the accepted invitation, and
the invitation is over."""
import base64
import hashlib
import json

import pytest

import rux_ipc
from awaiting import Deadline
from line_driver import LineDriver
from phone_peer import letter
from time_scale import TIME_SCALE
from veth_pair import VethPair
from wpa_ctrl_emulator import WpaSupplicantEmulator

P = "IPCParam."
HUB_TYPE = "urn:zanth-spec-v3:com.zeb.rux:service:zebhome-hub:00017805:1.0"  # app id 6
APP = 6
CTRL_DIR = "/run/wpa_supplicant"
ON_INVITE = 13
ON_ACCEPTED = 14
NEAR, FAR = "10.231.14.1", "10.231.14.2"
SOFT_AP, COAP = 2, 32  # connect types
IP_BONJOUR = 2


@pytest.fixture
def identity(stub_device):
    return hashlib.sha1(b"blt.3.1abcd9876").hexdigest()


@pytest.fixture
def wpa(syslog):
    # /run is the test's own tmpfs (the syslog fixture made it): the runtime finds the sockets there.
    emu = WpaSupplicantEmulator(CTRL_DIR).start()
    yield emu
    emu.stop()


@pytest.fixture
def rt(identity, wpa, start_daemon):
    d = start_daemon()
    d.wait_listening()
    return d


class ClientApp:
    def __init__(self, cid="inviter1"):
        self.c = rux_ipc.IpcClient(client_id=cid)
        env = self.c.request(rux_ipc.CLASS_CLIENT, 1, (P + "RegisterRUXClient", {"sdkVersion": 2002000}))
        assert rux_ipc.decode("rux.runtime.ipc.IntValue", env["packed_para"])["value"] == 0

    def close(self):
        self.c.close()

    def invite(self, connect, disc, abort=False):
        self.c.send(rux_ipc.CLASS_CLIENT, 16 if abort else 15,
                    (P + ("AbortInvitation" if abort else "InviteConnection"),
                     {"serviceType": HUB_TYPE, "inviteType": 1, "connectType": connect, "discType": disc}))

    def results(self, timeout=10):
        """The next invitation result: (code, letter text), or None when none came in time."""
        got = self.callback(ON_INVITE, "OnInviteConnection", timeout)
        return None if got is None else (got.get("invitationCode", 0), got.get("inviteStr", ""))

    def callback(self, msg_type, name, timeout=10):
        deadline = Deadline(max(60, 2 * timeout), "callback %d" % msg_type)
        while True:
            deadline.check()
            env = self.c.recv(timeout=timeout)
            if env is None:
                return None
            deadline.saw(env)
            if env["msg_type"] == msg_type and env["msg_mode"] != rux_ipc.MODE_RESPONSE:
                return rux_ipc.decode(P + name, env["packed_para"])


@pytest.fixture
def app(rt):
    a = ClientApp()
    yield a
    a.close()


def test_soft_ap_invitation_fails_at_the_link_and_leaves_nothing_up(rt, wpa, app):
    mark = rt.syslog.mark()
    app.invite(SOFT_AP, 0)
    assert app.results() == (-132, "")
    rt.syslog.wait(r"soft ap started error", mark=mark)
    # The Wi-Fi side was asked for the link and refused it; wpa_supplicant never started a group.
    rt.syslog.wait(r"Incorrect role 2", mark=mark)
    assert not [c for c in wpa.commands() if c.upper().startswith("P2P_GROUP_ADD")]
    # The invitation is over: a new one is not busy, and fails the same way.
    app.invite(SOFT_AP, 0)
    assert app.results() == (-132, "")


def test_mac_flow_letter_busy_and_abort(rt, app):
    mark = rt.syslog.mark()
    app.invite(COAP, IP_BONJOUR)
    code, text = app.results()
    assert code == 16 and text
    got = letter.decode(text)
    assert got is not None, text
    assert [a["app_id"] for a in got["apps"]] == [APP]
    assert got["coap_port"] == 56666
    assert (got["connect_type"], got["disc_type"], got["invite_type"]) == (COAP, IP_BONJOUR, 1)
    # The letter reaches the app only: no log line holds it.
    assert not [l for l in rt.syslog.since(mark) if text in l]

    app.invite(COAP, IP_BONJOUR)
    assert app.results() == (-137, "")
    app.invite(COAP, IP_BONJOUR, abort=True)
    assert app.results() == (17, "")
    # Nothing left to abort: the app hears nothing more, and a new invitation starts.
    app.invite(COAP, IP_BONJOUR, abort=True)
    rt.syslog.wait(r"there is no situation", mark=mark)
    app.invite(COAP, IP_BONJOUR)
    code, text = app.results()
    assert code == 16 and letter.decode(text) is not None


def phone_txt(data, name=b"phone"):
    """The invited phone's record offering the app, with this app data."""
    entries = [b"version=65542", b"flags=" + base64.b64encode(b"\x00"), b"name=" + name, b"dev=3", b"sec=0",
               b"idHash=" + base64.b64encode(b"iv1"), b"apps=" + json.dumps([APP]).encode(),
               b"appsData=" + base64.b64encode(bytes([1, len(data)]) + data)]
    return b"".join(bytes([len(e)]) + e for e in entries).hex()


@pytest.fixture
def phone(identity, wpa, start_daemon):
    with VethPair(near=NEAR, far=FAR, name="alk") as pair:
        d = start_daemon()
        d.wait_listening()
        driver = LineDriver(pair.run(["/usr/bin/python3", "-m", "phone_peer.dnssd", FAR]))
        driver.rt = d
        yield driver
        driver.send("quit")
        driver.proc.wait(timeout=10 * TIME_SCALE)


def test_invited_phone_found_by_the_letters_key(phone):
    rt = phone.rt
    app = ClientApp()
    try:
        app.invite(COAP, IP_BONJOUR)
        code, text = app.results()
        assert code == 16
        # A key drawn as 0 is not on the wire: protobuf leaves out fields at their zero value.
        key = letter.decode(text).get("random_key", 0)
        rt.wait(r"DiscoveryManager: OnDiscoveryResult success, discType:2")
        # Another device offering the app, without the key: not reported.
        phone.send(f"advertise other 5683 {phone_txt(bytes([(key + 1) % 255]), b'other')}")
        phone.wait("ok advertise")
        rt.wait(r"invite key=\[\d+\] does not match, jump found")
        # The invited phone: the app hears the invitation accepted, and it is over.
        phone.send(f"advertise phone 5683 {phone_txt(bytes([key]) + b'x')}")
        phone.wait("ok advertise")
        got = app.callback(ON_ACCEPTED, "OnInvitationAccepted", timeout=15)
        assert got is not None
        ep = got["ruxService"]["endpoint"]
        assert (ep["name"], ep["ip"]) == ("phone", FAR)
        assert got["ruxService"]["appData"] == bytes([key]) + b"x"
        rt.wait(r"invite accept end\.")
        app.invite(COAP, IP_BONJOUR, abort=True)
        rt.wait(r"there is no situation")
        assert not [l for l in rt.syslog.since(rt.mark) if text in l]
    finally:
        app.close()
