"""The Wi-Fi link kinds beside the group-client join of test_advanced_link.py, black box on its
two namespaces (the real ruxruntime with the wpa_supplicant emulator in the far one, the phone in
the test's), with the phone offering the settings that lead to each kind.

- Station: the phone offers its soft access point (its current setting). The gateway joins an
  access point only for an ADVANCED request of link role 1, and only with the BASIC level up;
  BASIC runs over Bluetooth alone, which this gateway has no platform for. So the request ends
  with -151 and no link is asked of wpa_supplicant.
- Group owner: the phone asks the gateway to run the group (group_wanted). At the ADVANCED level
  that also needs BASIC (or a designated invitation, which is a soft access point this gateway's
  Wi-Fi side refuses), so it ends with -151 too. An AUTO request whose comm types hold the soft
  access point and Wi-Fi Direct bits starts the group before the service connection; the phone
  joins it as a station, the request reaches CONNECTED over the group and data flows; a disconnect
  stops the group. Where that road ends in one of the runtime's time-outs, it is tested in
  test_group_owner_timeouts.py.
- The group-client join of test_advanced_link.py, taken down at the ADVANCED level: wpa_supplicant
  is asked to leave the group and nothing is left to stop."""
import subprocess
import threading

import pytest

import rux_ipc
from awaiting import Deadline
from phone_peer import app_conn, wifi_settings
from test_advanced_link import (GROUP_IF, IP, P, P2P, PHONE_IP, accept, app, join_group, link_up, pair,  # noqa: F401
                                phone, runtime, wpa)

SOFT_AP = 8  # comm type bit
NEEDS_BASIC, SOFT_AP_FAILED, DISCONNECTED, RELEASED = -151, -132, 8, 23
GO_IF, STA_IF = "p2p-wlan0-2", "p2p-sta0"  # the group the runtime runs: its interface, the phone's end
GO_IP, STA_IP = "192.168.49.1", "192.168.49.23"
LINK_VERBS = ("P2P_GROUP_ADD", "P2P_QUICK_CONNECT", "ADD_NETWORK", "P2P_GROUP_REMOVE", "DISCONNECT")
ADVANCED_BIT = 4  # the level bit of a disconnect


def link_commands(wpa):
    return [c for c in wpa.commands() if c.split(" ", 1)[0] in LINK_VERBS]


def auto_over_ip(app, phone):
    app.connect(app.service, 0)
    assert accept(app, phone, 0)["connResult"] == 0


def disconnect(app, level_bits):
    app.c.send(rux_ipc.CLASS_CLIENT, 17, (P + "DisconnectService", {
        "serviceId": app.service["serviceId"], "connLevel": level_bits}))


# The phone's offer, the link role and comm type the app asks with, and the line the refusal logs.
@pytest.mark.parametrize("offer, role, comm, line", [
    ("soft_ap", 1, SOFT_AP, "request advanced connection as station while basic not already up"),
    ("group_wanted", 0, P2P, "can't request advanced connection without basic"),
])
def test_station_and_group_owner_need_basic(runtime, wpa, phone, app, offer, role, comm, line):
    phone.supp_record = app_conn.supp_setting(IP, PHONE_IP)
    if offer == "soft_ap":
        phone.curr_record = wifi_settings.soft_ap("phone-ap", "phoneappass", 1)
    else:
        phone.supp_record += wifi_settings.group_wanted(False)
    auto_over_ip(app, phone)  # the phone's settings are read on the way
    mark = runtime.syslog.mark()
    app.connect(app.service, 2, comm=comm, role=role)
    got = app.status()
    assert (got["connResult"], got["connParam"]["connLevel"]) == (NEEDS_BASIC, 2)
    runtime.syslog.wait("LocalAppClient: " + line, mark=mark)
    # No link was asked for, and the phone's access point passphrase reaches no log line.
    assert link_commands(wpa) == []
    assert not [l for l in runtime.syslog.since(runtime.mark) if "phoneappass" in l]


def group_link(pair):
    """The group as a link of its own between the two namespaces: a second veth pair whose far end
    is the group interface wpa_supplicant names, with the group owner's address there, the
    station's address on the phone's end, and the station in the runtime's ARP table, where
    AP-STA-CONNECTED leads the runtime to look for its address. Returns the phone's MAC."""
    far = ["nsenter", "-t", str(pair.holder.pid), "-n"]
    for cmd in (["ip", "link", "add", STA_IF, "type", "veth", "peer", "name", GO_IF, "netns", str(pair.holder.pid)],
                ["ip", "addr", "add", STA_IP + "/24", "dev", STA_IF], ["ip", "link", "set", STA_IF, "up"],
                far + ["ip", "addr", "add", GO_IP + "/24", "dev", GO_IF], far + ["ip", "link", "set", GO_IF, "up"]):
        subprocess.run(cmd, check=True)
    link = subprocess.run(["ip", "-o", "link", "show", "dev", STA_IF], check=True, capture_output=True, text=True)
    mac = link.stdout.split("link/ether ", 1)[1].split()[0]
    subprocess.run(far + ["ip", "neigh", "replace", STA_IP, "lladdr", mac, "dev", GO_IF, "nud", "permanent"],
                   check=True)
    return mac


def run_group(app, runtime, wpa, phone, pair):
    """An AUTO request with the soft-AP and Wi-Fi Direct bits: the runtime starts its group, the
    phone joins as station once both sides accepted, and the request reaches CONNECTED."""
    wpa_mark = len(wpa.commands())
    app.connect(app.service, 0, comm=SOFT_AP | P2P)
    wpa.wait_for(lambda recs: any(c.startswith("P2P_GROUP_ADD") for _, c in recs[wpa_mark:]), timeout=10)
    mac = group_link(pair)
    mark = runtime.syslog.mark()
    wpa.group_started(group=GO_IF, role="GO", ssid="DIRECT-gw", passphrase="gwgrouppass", freq=5240)
    runtime.syslog.wait(r"LocalAppClient: client:\d+, request connection of phone", mark=mark)

    def join():
        # The phone joins when the runtime waits for a station on its group.
        runtime.syslog.wait(r"Wait 4 wifi station client connected", mark=mark, timeout=60)
        wpa.station_joined(mac)

    joiner = threading.Thread(target=join, daemon=True)
    joiner.start()
    got = accept(app, phone, 0)
    joiner.join(timeout=5)
    return got


def test_group_owner_road_reaches_connected_and_stops(runtime, wpa, phone, app, pair):
    phone.supp_record = app_conn.supp_setting(IP, PHONE_IP) + wifi_settings.group_wanted(False)
    got = run_group(app, runtime, wpa, phone, pair)
    assert got["connResult"] == 0
    runtime.syslog.wait(r"new client ip:%s, local soft ap ip:%s" % (STA_IP.replace(".", r"\."),
                                                                     GO_IP.replace(".", r"\.")), mark=runtime.mark)
    # The runtime moves its service connection to the station's address on the group, and a
    # payload from there reaches it.
    runtime.syslog.wait(r"change enpoint ip from:%s to %s" % (PHONE_IP.replace(".", r"\."), STA_IP.replace(".", r"\.")),
                        mark=runtime.mark)
    runtime.syslog.wait(r"reconnect with new coap client, ret:0", mark=runtime.mark)
    phone.runtime = (GO_IP, 56666)
    mark = runtime.syslog.mark()
    assert phone.send_payload(b"over the group") in (204, 205)
    runtime.syslog.wait(r"RemoteAppServer: onPayloadReceived", mark=mark)
    # Neither the passphrase the runtime set for its group nor the one the group reports is logged.
    psk = [c.split('"')[1] for c in wpa.commands() if c.startswith("SET_NETWORK") and " psk " in c]
    assert psk and not [l for l in runtime.syslog.since(runtime.mark) if "gwgrouppass" in l or psk[0] in l]

    # The app disconnects: the group is removed on the wpa side, nothing is left of the link, and
    # the next request starts a group again.
    mark = runtime.syslog.mark()
    disconnect(app, 0)
    wpa.wait_for(lambda recs: any(c.startswith("P2P_GROUP_REMOVE " + GO_IF) for _, c in recs), timeout=10)
    wpa.group_removed(group=GO_IF, role="GO")
    runtime.syslog.wait(r"LocalAppClient: HandleWlanStopped wlan purpose 4", mark=mark)
    again = len(wpa.commands())
    app.connect(app.service, 0, comm=SOFT_AP | P2P)
    wpa.wait_for(lambda recs: any(c.startswith("P2P_GROUP_ADD") for _, c in recs[again:]), timeout=10)
    assert runtime.syslog.count(r"onLinkTimeout", mark) == 0


def test_group_client_link_stops_after_advanced_disconnect(runtime, wpa, phone, app, tmp_path):
    join_group(app, runtime, wpa, phone, tmp_path)
    link_up(wpa, phone, tmp_path)
    assert accept(app, phone, 2)["connResult"] == 0
    mark = runtime.syslog.mark()
    before = len(wpa.commands())
    disconnect(app, ADVANCED_BIT)
    # wpa_supplicant is asked to leave the group and reports it removed; the app hears the
    # ADVANCED level end and the link's resources released.
    wpa.wait_for(lambda recs: any(c == "P2P_GROUP_REMOVE " + GROUP_IF for _, c in recs[before:]), timeout=10)
    wpa.group_removed(group=GROUP_IF, role="client")
    codes = []
    deadline = Deadline(90, "resources-released report")
    while RELEASED not in codes:
        deadline.check()
        got = app.status(timeout=30)
        deadline.saw(got)
        assert got["connParam"]["connLevel"] == 2
        codes.append(got["connResult"])
    assert codes == [DISCONNECTED, RELEASED]
    # Nothing is pending: no time-out of the removal comes, and the next ADVANCED request joins again.
    again = len(wpa.commands())
    app.connect(app.service, 2, comm=P2P)
    wpa.wait_for(lambda recs: any(c.startswith("P2P_QUICK_CONNECT") for _, c in recs[again:]), timeout=10)
    assert runtime.syslog.count(r"onLinkTimeout", mark) == 0
