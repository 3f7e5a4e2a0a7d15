"""Site-local devices with the real hub: the owners (bridge 32, Bluetooth side 2, gateway
application 4) are hub clients scripted here, devices are made through the test driver."""
import pytest

from awaiting import collect, next_matching
from conftest import engine_bound
from program import TIME_SCALE, wait_for

OWNERS = (32, 2, 4)


@pytest.fixture
def site(hubs, driver, clients):
    """A hub, the driver with the site-local discovery, and the three owners bound."""
    hub = hubs.start(offline=True)
    d = driver("-s")
    engine_bound(hub)
    hub.wait_log(r"register key: local.delete_all_bt_dev")
    owners = {a: clients(a, hub) for a in OWNERS}
    return hub, d, owners


def registration(owner, did):
    msg = owner.recv()
    assert msg["method"] == "local.reg_dev" and msg["params"] == {"did": [did]} and msg["_from"] == 16, msg
    return msg["id"]


def ask(owner, method, params, id=50):
    """A request from an owner to the engine; returns the engine's answer."""
    owner.send({"_to": 16, "id": id, "method": method, "params": params})
    answer = owner.recv()
    assert answer["id"] == id, answer
    return answer["result"]


def port_name(d, did):
    mark = d.do("port_name", did=did)
    return d.wait_log(rf"driver: port {did} (SiteLocal\(.*\)) state=(\d)", after=mark).groups()


def test_a_new_device_registers_with_each_owner_and_answers_make_it_available(site):
    hub, d, owners = site
    d.do("device", did="d1")
    ids = {a: registration(owners[a], "d1") for a in OWNERS}
    assert port_name(d, "d1") == ("SiteLocal(OFFLINE)", "2")

    owners[4].send({"_to": 16, "id": ids[4], "result": [{"did": "other"}, {"did": "d1", "ttl": 60}]})
    d.wait_log(r'registration reply \{"did":"d1","ttl":60\}')
    assert port_name(d, "d1") == ("SiteLocal(zigbee)", "1")
    owners[32].send({"_to": 16, "id": ids[32], "result": [{"did": "d1"}]})  # no ttl: no limit
    d.wait_log(r'registration reply \{"did":"d1"\}')
    assert port_name(d, "d1") == ("SiteLocal(pemmis, zigbee)", "1")
    owners[2].send({"_to": 16, "id": ids[2], "result": []})  # not the owner
    mark = d.do("device_call", tag="probe", did="d1", method="get_x", params=[])
    assert owners[32].recv()["method"] == "get_x"  # the first available owner takes calls
    assert port_name(d, "d1") == ("SiteLocal(pemmis, zigbee)", "1")

    # Going away: every owner is told.
    mark = d.do("release_device", did="d1")
    for a in OWNERS:
        msg = next_matching(owners[a].recv, lambda m: m.get("method") == "local.unreg_dev", timeout=20,
                            what="local.unreg_dev to %d" % a)
        assert msg == {"method": "local.unreg_dev", "params": {"did": ["d1"]}, "_from": 16}
    d.wait_log(r"device \(did: d1\) removed\.", after=mark)
    # Told once: what each owner hears next is the next device's registration.
    d.do("device", did="d2")
    for a in OWNERS:
        msg = next_matching(owners[a].recv, lambda m: m.get("method") in ("local.unreg_dev", "local.reg_dev"))
        assert msg["method"] == "local.reg_dev" and msg["params"] == {"did": ["d2"]}, msg


@pytest.mark.parametrize("reply, code", [
    ({"result": [{"siid": 2, "piid": 1, "code": 0}]}, "0"),
    ({"result": [{"siid": 2, "code": -4004}]}, "-4004"),
    ({"result": [{"piid": 1}, {"siid": 2, "code": 5}]}, "0"),
    ({"error": {"code": -5001, "message": "x"}}, "-5001"),
    ({"error": "x"}, "-10011"),
    ({"error": {"code": 1.5}}, "-10011"),
    (None, "-10005"),
])
def test_a_call_returns_the_owners_code_or_the_ports_own(site, reply, code):
    hub, d, owners = site
    d.do("device", did="c1")
    rid = registration(owners[4], "c1")
    owners[4].send({"_to": 16, "id": rid, "result": [{"did": "c1", "ttl": 100}]})
    d.wait_log(r"registration reply")
    mark = d.do("device_call", tag="t", did="c1", method="set_properties", params=[{"siid": 2, "piid": 1, "value": 1}])
    # the unanswered owners' registrations are no concern here
    msg = next_matching(owners[4].recv, lambda m: m.get("method") != "local.reg_dev", timeout=20,
                        what="the call after the registrations")
    assert msg["method"] == "set_properties" and "sid" not in msg
    if reply is not None:
        owners[4].send({"_to": 16, "id": msg["id"], **reply})
    got = d.wait_log(r"driver: result t (-?\d+) cost=(\d+)", after=mark, timeout=4.5)
    assert got.group(1) == code
    if reply is None:
        # The call gives up after 3 s; on a loaded machine the engine may report it late, never early.
        assert 2900 <= int(got.group(2)) <= 4000 * TIME_SCALE


def test_a_device_without_any_owner_answers_no_port(site):
    hub, d, owners = site
    d.do("device", did="lonely")
    mark = d.do("device_call", tag="n", did="lonely", method="m")
    d.wait_log(r"warn Device-lonely: No port is available\.", after=mark)
    d.wait_log(r"driver: result n -10001", after=mark)


def test_query_lists_up_to_15_dids_and_asks_one_by_one_above(site):
    hub, d, owners = site
    dids = [f"q{i:02d}" for i in range(16)]
    for did in dids[:15]:
        d.do("device", did=did)
    asker = owners[4]
    for did in dids[:15]:
        registration(asker, did)
    assert ask(asker, "local.query_dev", {}) == {"did": dids[:15]}
    d.do("device", did=dids[15])
    asker.recv()  # its registration
    assert ask(asker, "local.query_dev", {}, id=51) == {"did": [], "message": "too many sub devices, use local.reg_dev"}
    asked = [asker.recv() for _ in range(16)]
    assert [m["params"] for m in asked] == [{"did": [did]} for did in dids]
    assert all(m["method"] == "local.reg_dev" for m in asked)
    # A second query within the batch's 7 s drops the first batch: an answer to one of its calls
    # is not taken, the new batch's are (the ports' own registrations, resent, are skipped).
    asker.send({"_to": 16, "id": 52, "method": "local.query_dev", "params": {}})
    assert next_matching(asker.recv, lambda m: m.get("id") == 52)["result"]["did"] == []
    newer = lambda m: m.get("method") == "local.reg_dev" and m["id"] > asked[-1]["id"]
    again = collect(asker.recv, newer, 16, what="the second batch")
    assert [m["params"] for m in again] == [{"did": [did]} for did in dids]
    asker.send({"_to": 16, "id": asked[3]["id"], "result": [{"did": "q03", "ttl": 30}]})
    asker.send({"_to": 16, "id": again[4]["id"], "result": [{"did": "q04", "ttl": 30}]})
    assert wait_for(lambda: port_name(d, "q04")[0] == "SiteLocal(zigbee)")
    assert port_name(d, "q03")[0] == "SiteLocal(OFFLINE)"
    # An answer to one of them makes that owner's channel available.
    asker.send({"_to": 16, "id": again[3]["id"], "result": [{"did": "q03", "ttl": 30}]})
    assert wait_for(lambda: port_name(d, "q03")[0] == "SiteLocal(zigbee)")


@pytest.mark.parametrize("sender, method, params, answer, name", [
    (8, "local.add_dev", {"did": "a1", "ttl": 10}, ["Who are you?"], "SiteLocal(OFFLINE)"),
    (2, "local.add_dev", {"did": "a1", "ttl": 10}, ["OK"], "SiteLocal(bt)"),
    (32, "local.add_dev", {"did": "a1"}, ["OK"], "SiteLocal(pemmis)"),
    (4, "local.add_dev", {"did": "unknown", "ttl": 5}, ["OK"], "SiteLocal(OFFLINE)"),
    (4, "local.delete_dev", {"did": "unknown"}, ["OK"], None),
    (32, "local.offline_dev", {"nodid": 1}, "missing 'did'", None),
    (4, "local.delete_all_bt_dev", {}, ["OK"], None),
])
def test_announcements_from_each_address(site, clients, sender, method, params, answer, name):
    hub, d, owners = site
    d.do("device", did="a1")
    peer = owners.get(sender) or clients(sender, hub)
    for a in OWNERS:
        owners[a].recv()  # registrations, left unanswered
    assert ask(peer, method, params) == answer
    if name:
        assert port_name(d, "a1")[0] == name


@pytest.mark.parametrize("owner, method, answer, left", [
    (4, "local.delete_dev", ["OK"], "SiteLocal(pemmis, bt)"),
    (32, "local.delete_dev", ["What are you doing?"], "SiteLocal(bt, zigbee)"),
    (2, "local.offline_dev", ["OK"], "SiteLocal(pemmis, zigbee)"),
    (8, "local.offline_dev", ["Who are you?"], "SiteLocal(pemmis, bt, zigbee)"),
])
def test_delete_and_offline_take_only_the_senders_channel(site, clients, owner, method, answer, left):
    hub, d, owners = site
    d.do("device", did="x1")
    for a in OWNERS:
        rid = registration(owners[a], "x1")
        owners[a].send({"_to": 16, "id": rid, "result": [{"did": "x1"}]})
    assert wait_for(lambda: port_name(d, "x1")[0] == "SiteLocal(pemmis, bt, zigbee)")
    peer = owners.get(owner) or clients(owner, hub)
    assert ask(peer, method, {"did": "x1"}) == answer
    assert port_name(d, "x1")[0] == left


def test_reconnection_registers_every_device_again(hubs, driver, clients):
    hub = hubs.start(offline=True)
    d = driver("-s")
    engine_bound(hub)
    first = {a: clients(a, hub) for a in OWNERS}
    d.do("device", did="r1")
    for a in OWNERS:
        rid = registration(first[a], "r1")
        first[a].send({"_to": 16, "id": rid, "result": [{"did": "r1", "ttl": 600}]})
    d.wait_log(r"registration reply(.|\n)*registration reply(.|\n)*registration reply")
    mark = d.mark()
    hub.stop()
    hub2 = hubs.start(offline=True)
    again = {a: clients(a, hub2) for a in OWNERS}
    d.wait_log(r"Established connection with hovo_agent", after=mark)
    for a in OWNERS:
        assert registration(again[a], "r1")


def test_reports_reach_properties_and_events(site):
    hub, d, owners = site
    d.do("device", did="p1")
    for a in OWNERS:
        owners[a].recv()
    d.do("property", did="p1", siid=2, piid=1)
    for a in OWNERS:  # the spec property's first read goes to no available owner: nothing sent
        assert owners[a].nothing(0.2)
    d.do("property", did="p1", name="temperature")
    d.do("property", did="p1", name="humidity")
    d.do("event", did="p1", siid=3, eiid=1)
    d.do("event", did="p1", name="motion")
    d.do("event", did="p1", name="lock")
    gw = owners[4]
    assert ask(gw, "properties_changed", [{"did": "p1", "siid": 2, "piid": 1, "value": 2.5}]) == ["OK"]
    d.wait_log(r"driver: property p1 131073 = 2.500000")
    assert ask(gw, "event_occured", {"did": "p1", "siid": 3, "eiid": 1,
                                     "arguments": [{"piid": 4, "value": False}]}) == ["OK"]
    d.wait_log(r'driver: event p1 196609 args=\{"4":"0"\}')
    gw.send({"_to": 16, "id": 60, "sid": "p1", "method": "props", "model": "m", "params": {"temperature": 21}})
    assert gw.recv() == {"id": 60, "result": ["OK"], "_from": 16}
    d.wait_log(r"driver: property p1 \d+ = 21\n")
    gw.send({"_to": 16, "sid": "p1", "method": "event.motion", "model": "m", "params": [1, "a"]})
    d.wait_log(r'driver: event p1 \d+ args=\{"0":"1","1":"a"\}')
    bt = owners[2]
    assert ask(bt, "_async.ble_event", {"dev": {"did": "p1"},
                                         "evt": [{"eid": 0x100D, "edata": "E5008601"},
                                                 {"eid": 5, "edata": "01aa"}]}) == ["OK"]
    d.wait_log(r"driver: property p1 \d+ = 39.000000")
    d.wait_log(r'driver: event p1 \d+ args=\{"0":"01AA"\}')


def test_unknown_sub_device_is_told_to_unregister_and_bad_messages_leave_the_engine_serving(site):
    hub, d, owners = site
    gw = owners[4]
    gw.send({"_to": 16, "id": 70, "sid": "ghost", "method": "props", "model": "m", "params": {}})
    replies = [gw.recv(), gw.recv()]
    assert {"method": "local.unreg_dev", "params": {"did": ["ghost"]}, "_from": 16} in replies
    assert {"id": 70, "result": ["OK"], "_from": 16} in replies
    bt = owners[2]
    bt.send({"_to": 16, "id": 74, "method": "_async.ble_event", "params": {"dev": {"did": "ghost"}, "evt": []}})
    replies = [bt.recv(), bt.recv()]
    assert {"method": "local.unreg_dev", "params": {"did": ["ghost"]}, "_from": 16} in replies
    assert {"id": 74, "result": "message from unexpected device", "_from": 16} in replies

    assert ask(gw, "properties_changed", {"did": "x"}) == "Unexpected params"
    for bad in ({"siid": 1, "eiid": 1}, {"did": 5, "siid": 1, "eiid": 1}, [1, 2]):
        mark = d.mark()
        gw.send({"_to": 16, "id": 71, "method": "event_occured", "params": bad})
        if isinstance(bad, list):
            assert gw.recv()["result"] == "Unexpected params"
        else:
            d.wait_log(r"Agent::feed\(\) exception: ", after=mark)
    mark = d.mark()
    gw.send({"_to": 16, "id": 72, "method": "properties_changed", "params": [{"did": ["p"], "siid": 1}]})
    d.wait_log(r"Agent::feed\(\) exception: ", after=mark)
    assert ask(gw, "local.query_dev", None, id=73) == {"did": []}


def test_an_expired_channel_answers_at_once_and_bluetooth_lasts_while_the_cloud_is_offline(site):
    hub, d, owners = site
    d.do("cloud", offline=0)
    d.do("device", did="e1")
    ids = {a: registration(owners[a], "e1") for a in OWNERS}
    for a in (2, 4):
        owners[a].send({"_to": 16, "id": ids[a], "result": [{"did": "e1", "ttl": 10}]})
    assert wait_for(lambda: port_name(d, "e1") == ("SiteLocal(bt, zigbee)", "1"))

    # Past now + 2 * ttl + 120 on the engine's clock: the port offers no channel, and the channel
    # called directly answers at once without sending.
    d.do("clock", ahead=141)
    assert port_name(d, "e1") == ("SiteLocal(OFFLINE)", "2")
    mark = d.do("device_call", tag="via-port", did="e1", method="get_x")
    d.wait_log(r"driver: result via-port -10001", after=mark)
    mark = d.do("channel_call", tag="direct", did="e1", to=4, method="get_x")
    d.wait_log(r"driver: result direct -10004", after=mark)
    assert owners[4].nothing(0.3)

    # With the cloud link down the confirmed Bluetooth channel is used without limit; the others
    # stay expired.
    d.do("cloud", offline=1)
    assert port_name(d, "e1") == ("SiteLocal(bt)", "1")
    mark = d.do("device_call", tag="bt", did="e1", method="get_x", params=[])
    msg = owners[2].recv()
    assert msg["method"] == "get_x"
    owners[2].send({"_to": 16, "id": msg["id"], "result": [{"siid": 1, "code": -4001}]})
    d.wait_log(r"driver: result bt -4001", after=mark)
    d.do("cloud", offline=0)
    assert port_name(d, "e1") == ("SiteLocal(bt)", "1")
