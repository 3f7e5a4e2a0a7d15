"""The publish/subscribe broker on a LAN of the test's own: the LAN device emulator in a second
network namespace joined by a veth pair, the test driver with the LAN sockets, the site-local
discovery and the broker (both passes every second) beside the real hub. Items are registered
through the driver as the rule evaluator registers them."""
import json
import os
import re

import pytest

from conftest import engine_bound, put_tokens
from lan_pair import DEVICE_IP, HOST_IP, LanPair

GATEWAY = 112233
DID, TOKEN = 123456789, bytes(range(16))
OTHER, OTHER_TOKEN = 987654321, bytes(range(16, 32))
ABSENT, ABSENT_TOKEN = 555000111, bytes(range(32, 48))
PUBSUB = f"{HOST_IP}:54326"


@pytest.fixture(scope="module")
def pair():
    p = LanPair((DID, TOKEN), (OTHER, OTHER_TOKEN))
    yield p
    p.stop()


@pytest.fixture
def lan(pair, hub, workdir, driver, monkeypatch):
    """(emulator, driver): the driver with the broker, every device answering publish/subscribe
    probes with "MSUB ... PUB0" and acknowledging requests."""
    for did in (DID, OTHER):
        pair.do("probes", did=did, answer=True)
        pair.do("probe_ack", did=did, kind="msub", sub_type=0)
        pair.do("pubsub", did=did, answer="ack")
    put_tokens(workdir, {DID: TOKEN, OTHER: OTHER_TOKEN, ABSENT: ABSENT_TOKEN})
    os.makedirs("/data/hovo", exist_ok=True)
    with open("/data/hovo/device.conf", "w") as f:
        f.write(f"did={GATEWAY}\n")
    monkeypatch.chdir(workdir)
    d = driver("-s", "-l", "-b", "1")
    engine_bound(hub)
    return pair, d


def sub_calls(pair, method, key, after, did=DID):
    return list(re.finditer(rf"emu: call did={did} id=(\d+) method={re.escape(method)} params=(\{{.*\}}) sid=None "
                            rf"from {re.escape(PUBSUB)}", pair.log()[after:]))


def wait_sub(pair, method, key, after, count=1, did=DID, timeout=4):
    pair.wait_log(rf"emu: call did={did} id=\d+ method={re.escape(method)} params=\{{[^\n]*\"sub_method\": "
                  rf"\"{re.escape(key)}\"", after=after, count=count, timeout=timeout)
    return [json.loads(m.group(2)) for m in sub_calls(pair, method, key, after, did)
            if json.loads(m.group(2))["sub_method"] == key]


def item(d, key, did=DID):
    mark = d.do("item", did=str(did), key=key)
    return d.wait_log(rf"driver: item {did} {re.escape(key)} (.*)", after=mark).group(1)


def subscribed(pair, d, key="prop.2.1"):
    """Registers key of DID and waits until the device has accepted it."""
    emark = pair.mark()
    mark = d.do("watch", did=str(DID), method=key, model="maker.plug.v1")
    d.wait_log(r"driver: watch true", after=mark)
    params = wait_sub(pair, "hoVO.sub", key, emark)
    d.wait_log(rf"accept: hoVO.sub succeed \[{DID}-{re.escape(key)}\]\.", after=mark)
    return params[0]


def test_an_item_is_asked_once_the_device_is_heard_and_acknowledged(lan):
    pair, d = lan
    pair.do("probes", did=DID, answer=False)
    emark = pair.mark()
    mark = d.do("watch", did=str(DID), method="prop.2.1", model="maker.plug.v1")
    d.wait_log(r"driver: watch true", after=mark)
    # Two probe rounds without an answer: nothing is asked of a device never heard.
    d.wait_log(r"sendBroadcastPubSubScan device discovery\.", after=mark, count=2)
    pair.wait_log(rf"emu: probe from {re.escape(PUBSUB)} tag=4d444944", after=emark, count=2)
    assert not sub_calls(pair, "hoVO.sub", "prop.2.1", emark)
    assert item(d, "prop.2.1") == "state=0 count=1 active=1"

    pair.do("probes", did=DID, answer=True)
    params = wait_sub(pair, "hoVO.sub", "prop.2.1", emark)[0]
    assert params["did"] == str(GATEWAY) and params["version"] == "2.0"
    assert isinstance(params["update_ts"], int) and "sub_dev_did" not in params
    d.wait_log(rf"accept: hoVO.sub succeed \[{DID}-prop.2.1\]\.", after=mark)
    assert item(d, "prop.2.1") == "state=2 count=1 active=1"


def test_a_refusal_is_asked_again_on_the_next_pass(lan):
    pair, d = lan
    pair.do("pubsub", did=DID, answer="refuse")
    emark = pair.mark()
    mark = d.do("watch", did=str(DID), method="event.4.1")
    d.wait_log(rf"accept: hoVO.sub failed \[{DID}-event.4.1\]\.", after=mark, count=2)
    assert item(d, "event.4.1").startswith("state=1 ")
    pair.do("pubsub", did=DID, answer="error")
    d.wait_log(r"rpc ack: \{\"error\"", after=d.mark())
    pair.do("pubsub", did=DID, answer="ack")
    d.wait_log(rf"accept: hoVO.sub succeed \[{DID}-event.4.1\]\.", after=mark)
    assert len(wait_sub(pair, "hoVO.sub", "event.4.1", emark, count=3)) >= 3
    assert item(d, "event.4.1").startswith("state=2 ")


def test_withdrawing_the_last_registration_unsubscribes_and_later_removes(lan):
    pair, d = lan
    subscribed(pair, d)
    # Subscribed and confirmed by the device's probe acks (same time stamp): not asked again. (An
    # ack sent before the device took the request carried its old stamp and asks once more.)
    d.wait_log(rf"did: {DID}, sub_type: PUB0", after=d.mark(), count=3, timeout=5)
    emark, mark = pair.mark(), d.mark()
    d.wait_log(rf"did: {DID}, sub_type: PUB0", after=mark, count=2)
    d.wait_log(r"sendBroadcastPubSubScan", after=mark, count=2)
    assert not sub_calls(pair, "hoVO.sub", "prop.2.1", emark)
    mark = d.do("watch", did=str(DID), method="prop.2.1")  # a second registration
    emark = pair.mark()
    d.do("unwatch", did=str(DID), method="prop.2.1")
    assert item(d, "prop.2.1") == "state=2 count=1 active=1"
    assert not sub_calls(pair, "hoVO.unsub", "prop.2.1", emark)
    mark = d.do("unwatch", did=str(DID), method="prop.2.1")
    wait_sub(pair, "hoVO.unsub", "prop.2.1", emark)
    d.wait_log(rf"accept: hoVO.unsub succeed \[{DID}-prop.2.1\]\.", after=mark)
    d.wait_log(r"delete method: prop.2.1", after=mark)
    assert item(d, "prop.2.1") == "none"


def test_a_probe_ack_that_asks_for_it_subscribes_everything_again(lan):
    pair, d = lan
    subscribed(pair, d)
    subscribed(pair, d, "event.5.1")
    emark = pair.mark()
    pair.do("probe_ack", did=DID, kind="msub", sub_type=1)
    wait_sub(pair, "hoVO.sub", "prop.2.1", emark)
    wait_sub(pair, "hoVO.sub", "event.5.1", emark)
    pair.do("probe_ack", did=DID, kind="mdid_gateway")
    emark = pair.mark()
    wait_sub(pair, "hoVO.sub", "prop.2.1", emark)


def watch_device(d, pair):
    mark = d.do("device", did=str(DID))
    d.do("property", did=str(DID), siid=2, piid=1)
    d.do("event", did=str(DID), siid=5, eiid=1)
    d.do("device", did=str(OTHER))
    d.do("property", did=str(OTHER), siid=2, piid=1)
    return mark


def test_watched_pushes_are_acknowledged_and_reach_the_device(lan):
    pair, d = lan
    subscribed(pair, d)
    subscribed(pair, d, "event.5.1")
    watch_device(d, pair)
    emark, mark = pair.mark(), d.mark()
    pair.do("seal", did=DID, to=PUBSUB, payload={"id": 4242, "method": "properties_changed", "params": [
        {"did": str(DID), "siid": 2, "piid": 1, "value": 17},
        {"did": str(OTHER), "siid": 2, "piid": 1, "value": 99}]})
    pair.wait_log(rf'emu: reply did={DID} id=4242 result=\["OK"\]', after=emark)
    d.wait_log(rf"driver: property {DID} \S+ = 17", after=mark)
    pair.do("seal", did=DID, to=PUBSUB, payload={"id": 4243, "method": "event_occured", "params": {
        "did": str(DID), "siid": 5, "eiid": 1, "arguments": [{"piid": 1, "value": 3}]}})
    pair.wait_log(rf'emu: reply did={DID} id=4243 result=\["OK"\]', after=emark)
    d.wait_log(rf"driver: event {DID} \S+ args=", after=mark)
    # The element that named another device went nowhere.
    assert not re.search(rf"driver: property {OTHER} ", d.log()[mark:])


def test_unwatched_pushes_get_unsubscribes_and_no_acknowledgement(lan):
    pair, d = lan
    subscribed(pair, d)
    watch_device(d, pair)
    emark, mark = pair.mark(), d.mark()
    pair.do("seal", did=DID, to=PUBSUB, payload={"id": 5151, "method": "properties_changed", "params": [
        {"did": str(DID), "siid": 2, "piid": 7, "value": 1},
        {"did": str(OTHER), "siid": 2, "piid": 1, "value": 99}]})
    unsub = wait_sub(pair, "hoVO.unsub", "prop.2.7", emark)[0]
    assert "sub_dev_did" not in unsub
    other = wait_sub(pair, "hoVO.unsub", "prop.2.1", emark)[0]
    assert other["sub_dev_did"] == str(OTHER)
    # A device without registrations is told to stop pushing anything.
    pair.do("seal", did=OTHER, to=PUBSUB, payload={"id": 5152, "method": "props", "params": {"power": "on"}})
    wait_sub(pair, "hoVO.unsub", "prop.", emark, did=OTHER)
    wait_sub(pair, "hoVO.unsub", "event.", emark, did=OTHER)
    d.wait_log(r"cann't be found in sublist, unsubscribe device\.", after=mark)
    assert "emu: reply" not in pair.log()[emark:]
    assert not re.search(rf"driver: property \d+ ", d.log()[mark:])
    # The engine keeps serving: a watched push after all that is still taken.
    pair.do("seal", did=DID, to=PUBSUB, payload={"id": 5153, "method": "properties_changed", "params": [
        {"did": str(DID), "siid": 2, "piid": 1, "value": 5}]})
    d.wait_log(rf"driver: property {DID} \S+ = 5", after=mark)


def test_an_address_from_the_cloud_moves_a_watched_device_and_probes_it(lan):
    pair, d = lan
    mark = d.do("watch", did=str(ABSENT), method="prop.2.1")
    d.do("neighbor", info={"did": str(ABSENT), "ip": DEVICE_IP, "token": "00" * 16})
    d.wait_log(rf"sendUnicastPubSubScan device discovery\. {re.escape(DEVICE_IP)}", after=mark)
    # Nothing is asked before the device itself has been heard.
    assert item(d, "prop.2.1", did=ABSENT) == "state=0 count=1 active=1"
