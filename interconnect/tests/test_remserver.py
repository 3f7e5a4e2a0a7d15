"""The connecting side, black box, in two network namespaces joined by a veth pair.

With a phone: the real ruxruntime in the far namespace with a legacy client app on its pipe, and a
phone in the test's namespace that advertises the same app (testing/phone_peer: its DNS-SD stack
publishes the record, app_server.AdvertisingPeer answers the runtime's attribute operations as the
advertising side of the app protocol, with its own codecs and cryptography). The runtime discovers
the phone, connects at AUTO, and both show one compare number; both accept, payloads cross both
ways, the app disconnects and connects again with the stored key. A phone that spoils pairing ends
the attempt with the service-failed code and leaves the stored key as it was.

With two runtimes: one advertises (far namespace), the other connects (the test's namespace, with
mounts of its own); the same life, and a link taken down ends the connection through the
heartbeat."""
import json
import subprocess

import pytest

from app_runtimes import (DISCONNECTION, FOUND, INITIATED, RECEIVED, RESULT, SENT, LegacyApp, NearDaemon,
                          ServerApp, advertise_phone, advertising_phone, far_runtime)
from phone_peer.app_server import PAIR
from veth_pair import VethPair

PHONE_IP, RT_IP = "10.231.15.1", "10.231.15.2"
APP = 2
PHONE_ID = "PH1" + "f" * 61  # the long id hash; its first three characters are the short one
SERVICE_FAILED = -21


@pytest.fixture
def pair():
    with VethPair(near=PHONE_IP, far=RT_IP, name="rsj") as p:
        yield p


@pytest.fixture
def runtime(pair, stub_device, syslog):
    """The runtime in the far namespace, ready on its pipe."""
    with far_runtime(syslog, pair.run) as d:
        yield d


@pytest.fixture
def phone(pair):
    """The advertising phone in the test's namespace: its governor and its DNS-SD stack."""
    with advertising_phone(APP, PHONE_ID, PHONE_IP, PHONE_IP, RT_IP) as peer:
        yield peer


@pytest.fixture
def app(runtime, phone):
    """The client app, discovering, and the phone's endpoint id once the runtime found it."""
    a = LegacyApp(APP)
    try:
        advertise_phone(runtime, phone, APP, PHONE_ID)
        a.ep = a.next(FOUND)["app_end_point_id"]
        assert a.ep == int.from_bytes(PHONE_ID[:3].encode(), "little")
        yield a
    finally:
        a.close()


def connect(app, phone, compare):
    """Request, the initiated callback with the compare number, both accepts: CONNECTED."""
    app.request(app.ep)
    init = app.next(INITIATED)
    assert init["app_end_point_id"] == app.ep
    name, request = phone.next_event("msg")[1:]
    assert name == "MSG_CON_REQUEST_CONNECTION"
    assert json.loads(request)["connLevel"] == "Auto"
    assert init.get("app_comp_num", "") == compare()
    app.accept(app.ep)
    assert phone.next_event("msg")[1] == "MSG_CON_REMOTE_ACCEPT_CONNECTION"
    assert phone.send_msg("MSG_CON_REMOTE_ACCEPT_CONNECTION") in (204, 205)
    assert app.next(RESULT).get("app_result", 0) == 0


def test_phone_connects_exchanges_and_reconnects_with_the_stored_key(runtime, phone, app):
    # First time: pairing; the app shows the number the phone shows.
    connect(app, phone, lambda: phone.proto.compare_number)
    assert len(phone.proto.compare_number) == 6
    first_key = phone.proto.ltk

    # Payloads both ways, two from the app back to back.
    for data in (b"one", b"two"):
        app.send(app.ep, data)
    assert [phone.next_event("payload")[1] for _ in range(2)] == [b"one", b"two"]
    assert [app.next(SENT).get("app_result", 0) for _ in range(2)] == [9, 9]
    assert phone.send_payload(b"from the phone") in (204, 205)
    assert bytes(app.next(RECEIVED)["app_payload"]) == b"from the phone"

    # The app ends it: the phone hears of it.
    app.disconnect(app.ep)
    assert phone.next_event("msg")[1] == "MSG_CON_REMOTE_DISCONNECT"
    assert app.next(DISCONNECTION)["app_end_point_id"] == app.ep

    # Back with the stored key: authentication only, no pairing write, no compare number. The
    # device name the set-up sends was made once (it costs two commands run).
    pairs = sum(1 for n, _, _ in phone.writes if n == PAIR)
    mark = runtime.syslog.mark()
    connect(app, phone, lambda: "")
    assert sum(1 for n, _, _ in phone.writes if n == PAIR) == pairs
    assert runtime.syslog.count(r"exe_popen cmd:\[hostname\]", mark) == 0
    assert phone.proto.ltk == first_key

    # The phone ends it this time.
    assert phone.send_msg("MSG_CON_REMOTE_DISCONNECT") in (204, 205)
    assert app.next(DISCONNECTION)["app_end_point_id"] == app.ep


@pytest.mark.parametrize("fault", ["wrong_cb", "empty", "stall"])
def test_spoilt_pairing_fails_and_keeps_the_stored_key(runtime, phone, app, fault):
    connect(app, phone, lambda: phone.proto.compare_number)
    app.disconnect(app.ep)
    assert phone.next_event("msg")[1] == "MSG_CON_REMOTE_DISCONNECT"
    assert app.next(DISCONNECTION)["app_end_point_id"] == app.ep
    stored = phone.proto.ltk

    # The phone lost the key: authentication fails, the runtime pairs again, and the phone spoils it.
    phone.proto.ltk, phone.proto.answer = b"", b""
    phone.proto.fault = fault
    phone.stall = fault == "stall"
    mark = runtime.syslog.mark()
    app.request(app.ep)
    assert app.next(RESULT, timeout=120).get("app_result", 0) == SERVICE_FAILED
    runtime.syslog.wait(r"paired endpoint failed", mark=mark)
    if fault == "stall":
        assert any(r[1] == "stalled" for r in phone.requests)

    # With the old key back the runtime authenticates with what it stored: no pairing, no number.
    phone.proto.ltk, phone.proto.fault, phone.stall = stored, None, False
    pairs = sum(1 for n, _, _ in phone.writes if n == PAIR)
    connect(app, phone, lambda: "")
    assert sum(1 for n, _, _ in phone.writes if n == PAIR) == pairs


# ---------------------------------------------------------------------------------------------
# Two runtimes: the advertising one in the far namespace, the connecting one in the test's network
# namespace with mounts of its own (its pipe, pid file, storage and device identity apart).

@pytest.fixture
def advertising(pair, stub_device, syslog):
    """The advertising runtime in the far namespace with its server app advertising app 6."""
    with far_runtime(syslog, pair.run) as d:
        # The server process advertises the app; a legacy registration of the same app then takes
        # its reports and can send payloads too.
        d.server = ServerApp()
        d.app = LegacyApp(app=6, role=1)
        d.wait(r"AppManager: DoRegisterApp: updated server appId 6")
        yield d
        d.app.close()
        d.server.close()


@pytest.fixture
def connecting(advertising, tmp_path, syslog):
    """The connecting runtime with its legacy client app of app 6, once it found the other."""
    d = NearDaemon(syslog, str(tmp_path / "near"))
    try:
        d.wait_listening()
        d.app = LegacyApp(app=6, path=d.pipe)
        d.app.ep = d.app.next(FOUND)["app_end_point_id"]
        yield d
        d.app.close()
    finally:
        d.stop()


def connect_runtimes(srv, cli, compare_expected):
    """The connecting app's request, both apps shown one compare number, both accepts: CONNECTED
    on both sides. The advertising side's endpoint id of the connecting runtime."""
    cli.request(cli.ep)
    init = cli.next(INITIATED)
    other = srv.next(INITIATED)
    number = init.get("app_comp_num", "")
    assert number == other.get("app_comp_num", "")
    assert bool(number) == compare_expected
    srv.accept(other["app_end_point_id"])
    cli.accept(cli.ep)
    assert cli.next(RESULT).get("app_result", 0) == 0
    assert srv.next(RESULT).get("app_result", 0) == 0
    return other["app_end_point_id"], number


def test_two_runtimes_connect_and_the_heartbeat_ends_a_lost_link(pair, advertising, connecting):
    srv, cli = advertising.app, connecting.app
    near_id, first = connect_runtimes(srv, cli, True)
    assert len(first) == 6

    # Payloads both ways.
    for data in (b"one", b"two"):
        cli.send(cli.ep, data)
    assert [bytes(srv.next(RECEIVED)["app_payload"]) for _ in range(2)] == [b"one", b"two"]
    assert [cli.next(SENT).get("app_result", 0) for _ in range(2)] == [9, 9]
    srv.send(near_id, b"from the hub")
    assert bytes(cli.next(RECEIVED)["app_payload"]) == b"from the hub"

    # The connecting app ends it; it comes back with the stored key: no pairing, no number.
    cli.disconnect(cli.ep)
    assert cli.next(DISCONNECTION)["app_end_point_id"] == cli.ep
    assert srv.next(DISCONNECTION)["app_end_point_id"] == near_id
    mark = advertising.syslog.mark()
    connect_runtimes(srv, cli, False)
    assert advertising.syslog.count(r"RemoteAppClient: onPairMsgWritten", mark) == 0

    # The advertising side's link goes down: the connecting side's heartbeat loses the peer and
    # ends the connection quietly with the lost-peer code.
    mark = connecting.syslog.mark()
    subprocess.run(pair.run(["ip", "link", "set", pair.name + "1", "down"]), check=True)
    assert cli.next(DISCONNECTION, timeout=90)["app_end_point_id"] == cli.ep
    connecting.syslog.wait(r"RemoteAppServer: OnConnectionLost, smType = 0", mark=mark)
