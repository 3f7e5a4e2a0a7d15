"""The group owner road of test_advanced_kinds.py where it ends in a time-out, black box on the same
two namespaces: a group wpa_supplicant refuses or that never comes up, and a phone that never joins
the group the runtime started. Apart from the other kinds since each waits out one of the runtime's
own timers (up to 22 s), so CTest runs the two files side by side."""
import pytest

from test_advanced_kinds import DISCONNECTED, GO_IF, SOFT_AP, SOFT_AP_FAILED
from test_advanced_link import IP, P2P, PHONE_IP, accept, app, pair, phone, runtime, wpa  # noqa: F401
from phone_peer import app_conn, wifi_settings


# A group wpa_supplicant refuses (its helper tries twice: the link's exception), and a group that
# never comes up (the connection manager's creation time-out).
@pytest.mark.parametrize("fault", ["refused", "never_up"])
def test_group_owner_road_failures_leave_nothing(runtime, wpa, phone, app, fault):
    phone.supp_record = app_conn.supp_setting(IP, PHONE_IP) + wifi_settings.group_wanted(False)
    if fault == "refused":
        wpa.script("P2P_GROUP_ADD", reply="FAIL\n", times=2)
    mark = runtime.syslog.mark()
    app.connect(app.service, 0, comm=SOFT_AP | P2P)
    got = app.status(timeout=60)
    assert (got["connResult"], got["connParam"]["connLevel"]) == (SOFT_AP_FAILED, 0)
    assert runtime.syslog.count(r"onLinkTimeout reason: reason:401", mark) == (fault == "never_up")
    # The request is over: the next one starts a group again.
    again = len(wpa.commands())
    app.connect(app.service, 0, comm=SOFT_AP | P2P)
    wpa.wait_for(lambda recs: any(c.startswith("P2P_GROUP_ADD") for _, c in recs[again:]), timeout=10)


def test_group_owner_road_peer_that_never_joins(runtime, wpa, phone, app):
    phone.supp_record = app_conn.supp_setting(IP, PHONE_IP) + wifi_settings.group_wanted(False)
    app.connect(app.service, 0, comm=SOFT_AP | P2P)
    wpa.wait_for(lambda recs: any(c.startswith("P2P_GROUP_ADD") for _, c in recs), timeout=10)
    mark = runtime.syslog.mark()
    wpa.group_started(group=GO_IF, role="GO", ssid="DIRECT-gw", passphrase="gwgrouppass", freq=5240)
    runtime.syslog.wait(r"LocalAppClient: client:\d+, request connection of phone", mark=mark)
    # Both sides accept, the runtime waits for the phone on its group (22 s), and it never comes:
    # at the AUTO level the wait's end is a disconnection, and the group is stopped.
    got = accept(app, phone, 0)
    assert (got["connResult"], got["connParam"]["connLevel"]) == (DISCONNECTED, 0)
    runtime.syslog.wait(r"timeout and enter disconnected status, context Timer.Auto", mark=mark)
    wpa.wait_for(lambda recs: any(c.startswith("P2P_GROUP_REMOVE " + GO_IF) for _, c in recs), timeout=10)
    wpa.group_removed(group=GO_IF, role="GO")
    runtime.syslog.wait(r"LocalAppClient: HandleWlanStopped wlan purpose 4", mark=mark)
