"""Advertising and discovery, black box: the real ruxruntime in the test's namespace and the phone's
independent DNS-SD stack (testing/phone_peer over python3-zeroconf) in a second one, joined by a
veth pair. A server app advertised through the pipe's server-app messages appears on the phone
with the eight TXT strings; its start and repeated start results reach the server process, its
stop withdraws the advert; a BLE-only app hears the no-platform code. Legacy client apps see a published phone
found, lost and found again after a change; broken records are ignored; two apps share one
browse; an outside CoAP client reads the advertised app's settings."""
import base64
import json
import os
import struct
import subprocess

import pytest

import rux_ipc
from awaiting import Deadline
from line_driver import LineDriver
from time_scale import TIME_SCALE
from txt_record import EIGHT, strings, txt
from veth_pair import VethPair

P = "IPCParam."
Z = "ZebAppProto."
NEAR, FAR = "10.231.11.1", "10.231.11.2"
HUB_TYPE = "urn:zanth-spec-v3:com.zeb.rux:service:zebhome-hub:00017805:1.0"  # app id 6
TV_TYPE = "urn:zanth-spec-v3:com.zeb.rux:service:zebcast-tv:00017802:1.0"
SUFFIX = "-09da-4bed-9652-f507366fcfc5"


@pytest.fixture
def rt(stub_device, start_daemon):
    with VethPair(near=NEAR, far=FAR, name="adc") as pair:
        d = start_daemon()
        d.wait_listening()
        phone = LineDriver(pair.run(["/usr/bin/python3", "-m", "phone_peer.dnssd", FAR]))
        d.phone = phone
        d.pair = pair
        yield d
        phone.send("quit")
        phone.proc.wait(timeout=10 * TIME_SCALE)


def phone_txt(apps, id_hash=b"ph1", data=b"ab", order="normal"):
    """A phone's record: app data for the first app in front of or after the app list."""
    apps_data = b"appsData=" + base64.b64encode(bytes([1, len(data)]) + data)
    head = [b"version=65542", b"flags=" + base64.b64encode(b"\x00"), b"name=phone", b"dev=3", b"sec=0"]
    if id_hash is not None:
        head.append(b"idHash=" + base64.b64encode(id_hash))
    apps_entry = b"apps=" + json.dumps(apps).encode()
    return txt(head + ([apps_data, apps_entry] if order == "early" else [apps_entry, apps_data]))


# ---------------------------------------------------------------------------------------------
# Server apps through the server-app messages.

def value(c, msg_type, params):
    env = c.request(rux_ipc.CLASS_SERVER, msg_type, params)
    assert env is not None, msg_type
    kind = "StringValue" if msg_type == 3 else "IntValue"
    return rux_ipc.decode("rux.runtime.ipc." + kind, env["packed_para"])["value"]


def advertise(c, type_, disc):
    svc = {"serviceId": "app-chosen", "type": type_, "name": "hub", "appData": b"\x01\x02"}
    return value(c, 3, (P + "StartAdvertisingRUX", {"ruxService": svc, "discType": disc, "commType": 4}))


def stop(c, uuid, type_):
    return value(c, 4, (P + "StopAdvertisingRUX", {"ruxService": {"serviceId": uuid, "type": type_}}))


def coap_read(rt, uuid):
    """The attribute value coap-client reads from the phone's side; None without one."""
    url = "coap://%s:56666/gatt-characteristics-value?uuid=%s" % (NEAR, uuid)
    out = subprocess.run(rt.pair.run(["coap-client-openssl", "-m", "get", "-B", "5", url]),
                         capture_output=True, timeout=30 * TIME_SCALE)
    body = out.stdout.strip()
    if not body.startswith(b"{"):
        return None
    value_ = json.loads(body).get("value")
    return base64.b64decode(value_) if value_ else None


def coap_write(rt, uuid, value_):
    """Writes a framed value to the attribute of uuid as a connecting phone does."""
    find = subprocess.run(rt.pair.run(["coap-client-openssl", "-m", "get", "-B", "5",
                                       "coap://%s:56666/gatt-characteristics?uuid=%s" % (NEAR, uuid)]),
                          capture_output=True, timeout=30 * TIME_SCALE)
    handle = json.loads(find.stdout.strip())["handle"]
    body = os.path.join(os.environ.get("TMPDIR", "/tmp"), "appdisc-write")
    with open(body, "wb") as f:
        f.write(struct.pack("<H", len(value_)) + value_)
    url = "coap://%s:56666/gatt-characteristics-%d-value?role=client&port=56666" % (NEAR, handle)
    subprocess.run(rt.pair.run(["coap-client-openssl", "-m", "put", "-B", "5", "-f", body, url]),
                   capture_output=True, timeout=30 * TIME_SCALE, check=True)


def advertising_code(c, timeout=10):
    deadline = Deadline(max(60, 2 * timeout), "advertising result")
    while True:
        deadline.check()
        env = c.recv(timeout=timeout)
        assert env is not None, "no advertising result"
        deadline.saw(env)
        if env["msg_type"] == 15:
            return rux_ipc.decode(P + "OnAdvertisingResult", env["packed_para"])["advertisingCode"]


def test_server_app_appears_on_the_phone_and_hears_its_results(rt):
    a = rux_ipc.IpcClient(client_id="srvA")
    try:
        assert value(a, 1, (P + "RegisterProc", {"sdkVersion": 2002000})) == 0
        first = advertise(a, HUB_TYPE, 2)
        assert advertising_code(a) == 3
        rt.phone.send("browse")
        seen = rt.phone.wait("seen ", timeout=20).split()
        rdata = bytes.fromhex(seen[3])
        assert seen[2] == "56666"
        assert [s.partition(b"=")[0] for s in strings(rdata)] == EIGHT
        assert strings(rdata)[1] == b"apps=[6]"
        # An outside CoAP client on the phone's side reads the app's settings in the form for a
        # peer of unknown version (JSON); an app id that is not allowed gets nothing.
        assert coap_read(rt, "%04x%04x%s" % (6, 5, SUFFIX)) is None  # no remote client yet
        coap_write(rt, "%04x%04x%s" % (6, 12, SUFFIX), b'{"name":"phone","idHash":"ph9"}')
        rt.wait(r"LocalAppServer: addRemoteAppClient, name = phone")
        for number in (5, 6):
            value_ = coap_read(rt, "%04x%04x%s" % (6, number, SUFFIX))
            assert value_ is not None and len(value_) >= 2, number
            assert struct.unpack("<H", value_[:2])[0] == len(value_) - 2
            assert isinstance(json.loads(value_[2:]), dict), value_
        assert not coap_read(rt, "%04x%04x%s" % (7, 6, SUFFIX))

        # Started already: -5 for the repeated start. The stop is answered at once and withdraws
        # the advert; a repeated stop is refused.
        advertise(a, HUB_TYPE, 2)
        assert advertising_code(a) == -5
        assert stop(a, first, HUB_TYPE) == 0
        rt.wait(r"LocalAppServer: stopAdvertising: appId 6")
        rt.wait(r"AdvertisingManager: bonjourGovernor StopAdvertising, ret:")
        assert stop(a, first, HUB_TYPE) == -1

        # No BLE platform on this device: the BLE-only app hears -7.
        advertise(a, TV_TYPE, 64)
        assert advertising_code(a) == -7
        rt.wait(r"AdvertisingManager: bleGovernor StartAdvertising, ret:-7")
    finally:
        a.close()


# ---------------------------------------------------------------------------------------------
# Legacy client apps.

def zreq(msg_type, name, **fields):
    return rux_ipc.frame(rux_ipc.envelope(1, 5, msg_type, packed_para=rux_ipc.encode(Z + name, fields)))


def found_or_lost(client, timeout=15):
    """The next found (11) or lost (17) callback as (kind, fields); None when none comes."""
    deadline = Deadline(max(60, 2 * timeout), "found or lost callback")
    while True:
        deadline.check()
        env = client.recv(timeout=timeout)
        if env is None:
            return None
        deadline.saw(env)
        if env["msg_type"] in (11, 17):
            kind = "found" if env["msg_type"] == 11 else "lost"
            name = "OnEndpointFoundResponse" if kind == "found" else "OnEndpointLostResponse"
            return kind, rux_ipc.decode(Z + name, env["packed_para"])


def test_legacy_clients_share_one_browse_and_follow_the_phone(rt):
    c = rux_ipc.IpcClient()
    try:
        c.send_raw(zreq(1, "ZebAppRegisterAppRequest", app_id=2, app_role=2) +
                   zreq(1, "ZebAppRegisterAppRequest", app_id=3, app_role=2) +
                   zreq(2, "ZebAppStartDiscoveryRequest", app_id=2, app_disc_type=2) +
                   zreq(2, "ZebAppStartDiscoveryRequest", app_id=3, app_disc_type=2))
        rt.wait(r"LocalAppClient: startDiscovery end\. appId 3")
        rt.wait(r"DiscoveryManager: OnDiscoveryResult success, discType:2, result:1")

        phone = rt.phone
        for name, rdata in {"nohash": phone_txt([2], id_hash=None), "early": phone_txt([3], id_hash=b"ph2", order="early"),
                            "phone": phone_txt([2, 3])}.items():
            phone.send(f"advertise {name} 5683 {rdata}")
            phone.wait("ok advertise")
        got = {}
        deadline = Deadline(60, "three endpoints found")
        while len(got) < 3:
            deadline.check()
            event = found_or_lost(c)
            deadline.saw(event)
            assert event is not None, got
            kind, f = event
            assert kind == "found"
            got[(f["app_id"], f["app_end_point_id"])] = f
        ph1 = int.from_bytes(b"ph1", "little")
        ph2 = int.from_bytes(b"ph2", "little")
        assert set(got) == {(2, ph1), (3, ph1), (3, ph2)}
        assert "phone" in got[(2, ph1)]["app_end_point_info"]
        assert bytes(got[(2, ph1)].get("app_adv_data", [])) == b"ab"
        # App data placed before the app list comes out empty.
        assert bytes(got[(3, ph2)].get("app_adv_data", [])) == b""
        rt.wait(r"BonjourGovernor: advData is null")
        # One browse serves both apps: every start but the running one was stopped again.
        starts = rt.syslog.count(r"PosixBonjourLinuxGovernor: StartDiscovery success\.", rt.mark)
        stops = rt.syslog.count(r"BonjourGovernor: StopDiscovery$", rt.mark)
        assert starts - stops == 1, (starts, stops)

        # Gone: lost for both apps; back with another name: found again.
        phone.send("unadvertise phone")
        lost = [found_or_lost(c), found_or_lost(c)]
        assert {(k, f["app_id"], f["app_end_point_id"]) for k, f in lost} == {("lost", 2, ph1), ("lost", 3, ph1)}
        phone.send(f"advertise phone 5683 {phone_txt([2], data=b'cd')}")
        kind, f = found_or_lost(c)
        assert (kind, f["app_id"], bytes(f.get("app_adv_data", []))) == ("found", 2, b"cd")
    finally:
        c.close()
