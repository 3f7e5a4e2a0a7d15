"""Wi-Fi devices on a LAN of the test's own: the LAN device emulator in a second network namespace
joined by a veth pair, the test driver with the LAN sockets and the legacy discovery beside the
real hub and the cloud emulator. Tokens are in db.unqlite before the driver starts."""
import os
import re
import sqlite3
import struct
import time

import pytest

from awaiting import Deadline, next_matching
from conftest import engine_bound
from lan_pair import DEVICE_IP, HOST_IP, LanPair

DID, TOKEN = 123456789, bytes(range(16))
OTHER, OTHER_TOKEN = 987654321, bytes(range(16, 32))
ABSENT, ABSENT_TOKEN = 555000111, bytes(range(32, 48))


def put_tokens(workdir, tokens):
    db = sqlite3.connect(os.path.join(workdir, "db.unqlite"))
    db.execute("CREATE TABLE IF NOT EXISTS kv(key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID")
    for did, token in tokens.items():
        db.execute("INSERT OR REPLACE INTO kv VALUES(?, ?)", (f"token-{did}".encode(), token))
    db.commit()
    db.close()


@pytest.fixture(scope="module")
def pair():
    """The emulator's host, shared by the tests of this file (its start is slow)."""
    p = LanPair((DID, TOKEN), (OTHER, OTHER_TOKEN))
    yield p
    p.stop()


@pytest.fixture
def lan(pair, hub, cloud, workdir, driver, monkeypatch):
    """(emulator, start): start(*options) starts the driver with the LAN side in workdir."""
    for did in (DID, OTHER):
        pair.do("mode", did=did, mode="answer", result=["ok"])
    put_tokens(workdir, {DID: TOKEN, OTHER: OTHER_TOKEN, ABSENT: ABSENT_TOKEN})
    monkeypatch.chdir(workdir)

    def start(*options):
        """The driver and the port its discovery probes from (the system picks it)."""
        emark = pair.mark()
        d = driver("-l", *options)
        engine_bound(hub)
        d.discovery_port = int(pair.wait_log(rf"emu: probe from {HOST_IP}:(\d+) tag=0{{32}}", after=emark).group(1))
        return d
    yield pair, start


def ready_device(pair, d, did=DID):
    d.wait_log(rf"New device \(did: {did}\) detected\.", timeout=4)
    d.do("device", did=str(did))
    mark = d.do("port_name", did=str(did))
    assert d.wait_log(rf"driver: port {did} (Legacy\(\w+\)) state=(\d)", after=mark).groups() == ("Legacy(Available)", "1")


def test_probes_leave_on_start_and_every_period_and_a_device_is_detected_once(lan):
    pair, start = lan
    emark = pair.mark()
    d = start("-p", "1")
    port = d.discovery_port
    assert port not in (54325, 54326)
    pair.wait_log(rf"emu: probe from {HOST_IP}:{port} tag=0{{32}}", count=3, timeout=4, after=emark)
    d.wait_log(rf"New device \(did: {DID}\) detected\.")
    d.wait_log(rf"New device \(did: {OTHER}\) detected\.")
    assert d.count(rf"New device \(did: {DID}\) detected\.") == 1


def test_a_device_quiet_for_two_rounds_gets_a_probe_of_its_own_and_never_grows_old(lan):
    """The maintenance round probes a known device by itself when it has been quiet for two rounds:
    a device that answers only such probes is probed every third round and is never too old."""
    pair, start = lan
    d = start("-p", "1")
    port = d.discovery_port
    d.wait_log(rf"New device \(did: {DID}\) detected\.")
    pair.do("probes", did=DID, answer="unicast")
    try:
        emark = pair.mark()
        dmark = d.mark()
        probe = rf"emu: probe from {HOST_IP}:{port} tag=0{{32}}( broadcast)?\n"
        pair.wait_log(rf"emu: probe from {HOST_IP}:{port} tag=0{{32}}\n", count=3, timeout=12, after=emark)
        rounds = [m.group(1) is not None for m in re.finditer(probe, pair.log()[emark:])]
        unicast = [i for i, broadcast in enumerate(rounds) if not broadcast]
        assert len(unicast) >= 3, rounds
        # Each unicast probe goes just before its round's broadcast, three rounds after the last.
        assert unicast[1] - unicast[0] == 4 and unicast[2] - unicast[1] == 4, rounds
        assert d.count(rf"device\s*:\s*{DID}\s+is too old", after=dmark) == 0
    finally:
        pair.do("probes", did=DID, answer=True)


@pytest.mark.parametrize("result, code", [
    ([{"siid": 2, "piid": 1, "code": 0}], "0"),
    ([{"siid": 2, "code": -4004}], "-4004"),
    ({"error": {"code": -5001, "message": "x"}}, "-5001"),
    ({"error": "x"}, "-10011"),
])
def test_a_call_leaves_the_wlan_socket_behind_a_probe_and_returns_the_devices_code(lan, result, code):
    pair, start = lan
    d = start()
    ready_device(pair, d)
    pair.do("mode", did=DID, mode="answer", result=result)
    emark = pair.mark()
    mark = d.do("device_call", tag="c", did=str(DID), method="set_properties",
                params=[{"did": str(DID), "siid": 2, "piid": 1, "value": True}])
    call = pair.wait_log(rf"emu: call did={DID} id=(\d+) method=set_properties params=(.*) sid=None "
                         rf"from {HOST_IP}:54325", after=emark)
    assert '"value": true' in call.group(2)
    # A unicast probe went just before it.
    before = pair.log()[emark:emark + call.start()]
    assert "emu: probe from" in before.rsplit("emu: call", 1)[-1]
    d.wait_log(rf"driver: result c {code} cost=\d+", after=mark)


def test_no_reply_gives_the_time_out_code_after_two_sends(lan):
    pair, start = lan
    d = start()
    ready_device(pair, d)
    pair.do("mode", did=DID, mode="silent")
    emark = pair.mark()
    mark = d.do("device_call", tag="s", did=str(DID), method="get_prop", params=["power"])
    got = d.wait_log(r"driver: result s (-?\d+) cost=(\d+)", after=mark, timeout=7)
    assert got.group(1) == "-10006" and 4900 <= int(got.group(2)) <= 6000
    # The device's record of a call is its own, written when the call reaches it: waited for, not
    # taken as there because the engine has given up.
    call = rf"emu: call did={DID} id=\d+ method=get_prop"
    pair.wait_log(call, count=2, after=emark)
    assert pair.count(call, after=emark) == 2, pair.log()[emark:]


def test_a_device_without_address_is_asked_of_the_cloud_and_the_answer_probed(lan, cloud):
    pair, start = lan
    cloud.answer("_sync.neighborDevInfo", {"result": [{"did": str(ABSENT), "ip": DEVICE_IP},
                                                       {"did": str(ABSENT), "ip": "not-an-address"}]})
    d = start()
    port = d.discovery_port
    d.do("device", did=str(ABSENT))
    emark = pair.mark()
    mark = d.do("device_call", tag="a", did=str(ABSENT), method="get_prop", params=[])
    d.wait_log(r"driver: result a -10003", after=mark)
    asked = next_matching(cloud.next, lambda r: r.obj.get("method") == "_sync.neighborDevInfo", timeout=20,
                          what="_sync.neighborDevInfo").obj
    assert asked["params"] == {"did": [str(ABSENT)]}
    pair.wait_log(rf"emu: probe from {HOST_IP}:{port}", after=emark)
    d.wait_log(r"neighbour address is not an address: not-an-address", after=mark)


def test_twelve_silent_devices_are_asked_of_the_cloud_nine_then_three_a_period_later(lan, cloud):
    """The emulator's two devices and ten more heard once, all silent for four maintenance rounds:
    each is queued once, and the queries name nine, then the other three at the next turn."""
    pair, start = lan
    cloud.answer("_sync.neighborDevInfo", {"result": []})
    d = start("-n", "0.5")
    port = d.discovery_port
    for did in (DID, OTHER):
        d.wait_log(rf"New device \(did: {did}\) detected\.")
    silent = [str(700000001 + i) for i in range(10)]
    for did in silent:
        # A probe answer (32 bytes, no payload) from the device, and nothing after it.
        pair.do("send", to=f"{HOST_IP}:{port}", hex=(b"\x21\x31\x00\x20" + struct.pack(">QI", int(did), 1000) +
                                                     b"\xff" * 16).hex())
    for did in silent:
        d.wait_log(rf"New device \(did: {did}\) detected\.")
    silent += [str(DID), str(OTHER)]
    try:
        for did in (DID, OTHER):
            pair.do("probes", did=did, answer=False)
        d.do("maintain", rounds=4)  # too old in the fourth round: each did queued once
        d.do("cloud", offline=0, rules=1)
        asks = []
        ids = set()
        deadline = Deadline(30, "two neighbour queries")
        while len(asks) < 2:
            req = deadline.next(cloud.next).obj
            if req.get("method") != "_sync.neighborDevInfo" or req["id"] in ids:
                continue  # another request, or a query sent again
            ids.add(req["id"])
            asks.append((time.monotonic(), req["params"]["did"]))
            assert len(asks[-1][1]) == (9 if len(asks) == 1 else 3), asks
    finally:
        for did in (DID, OTHER):
            pair.do("probes", did=did, answer=True)
    (first_at, first), (second_at, second) = asks
    assert sorted(first + second) == sorted(silent)
    assert second_at - first_at >= 2.5  # the next turn of the 3 s query timer


def sealed(did, token, clock, text):
    """A sealed packet built here from the format, independently of the engine and the emulator."""
    import hashlib
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    key = hashlib.md5(token).digest()
    iv = hashlib.md5(key + token).digest()
    n = 16 - len(text) % 16
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    body = enc.update(text + bytes([n]) * n) + enc.finalize()
    head = b"\x21\x31" + struct.pack(">HQI", 32 + len(body), did, clock)
    return head + hashlib.md5(head + token + body).digest() + body


def test_hostile_datagrams_are_dropped_and_the_device_is_still_served(lan):
    pair, start = lan
    d = start()
    port = d.discovery_port
    ready_device(pair, d)
    good = sealed(DID, TOKEN, 1000, b'{"id":1,"result":["ok"]}')
    wlan = f"{HOST_IP}:54325"
    cases = [
        (wlan, good[:31], r"\(size_t\) size < sizeof\(struct ot_pkt_header\)"),
        (wlan, b"\x31\x21" + good[2:], r"msg != device::legacy::OT_MAGIC_HEADER"),
        (wlan, good + bytes(16), r"error hovo::Agent: msglen < size"),
        (wlan, good[:-16], r"msglen > size"),
        (wlan, sealed(DID, OTHER_TOKEN, 1000, b'{"id":1}'), rf"md5 check failed\. from\[{DEVICE_IP}:54321\]"),
        (wlan, sealed(ABSENT + 1, TOKEN, 1000, b'{"id":1}'), rf"find device token failed, did\[{ABSENT + 1}\]"),
        (wlan, sealed(OTHER, OTHER_TOKEN, 1000, b'{"id":1,"result":[]}'), r"matches no LAN call"),
        (wlan, sealed(DID, TOKEN, 1000, b'{"method":"local.add_dev","params":{}}'), r"not a reply, from did"),
        (f"{HOST_IP}:{port}", good + bytes(16), r"says msglen \d+, from"),
        (f"{HOST_IP}:{port}", sealed(DID, TOKEN, 5_000_000, b'{"id":1}'), r"diff > MAX_ALLOWED_TIME_DIFF, \d+ > 60 "),
        # Past the stamp check, so stamped by the device's own clock: the emulator has run for longer
        # than the 60 s a stamp may be off once the module's earlier tests took that long.
        (f"{HOST_IP}:{port}", {"did": DID, "token": OTHER_TOKEN.hex(), "payload": {"id": 1}},
         r"Legacy-\d+: md5 check failed\."),
    ]
    for to, data, line in cases:
        mark = d.mark()
        if isinstance(data, dict):
            pair.do("seal", to=to, **data)
        else:
            pair.do("send", to=to, hex=data.hex())
        d.wait_log(line, after=mark)
    mark = d.mark()
    pair.do("send", to=wlan, hex="")  # an empty datagram: nothing happens to the socket
    d.wait_log(r"io_wlan_cb\(\) from\[[\d.]+:54321\] recv\[0\]", after=mark)
    assert "Lost connection" not in d.log()[mark:]

    # A reply from another device to a pending call is not taken; the real one is.
    pair.do("mode", did=DID, mode="late", delay=0.5, result=[{"siid": 1, "code": -4001}])
    emark = pair.mark()
    mark = d.do("device_call", tag="h", did=str(DID), method="get_prop", params=[])
    call_id = int(pair.wait_log(rf"emu: call did={DID} id=(\d+)", after=emark).group(1))
    pair.do("seal", did=OTHER, to=wlan, payload={"id": call_id, "result": [{"siid": 1, "code": -1}]})
    d.wait_log(rf"reply {call_id} from did\[{OTHER}\] to a call of did\[{DID}\] dropped", after=mark)
    d.wait_log(r"driver: result h -4001", after=mark)
    # The address did not move to anything a hostile datagram named.
    mark = d.do("port_name", did=str(DID))
    assert d.wait_log(rf"driver: port {DID} (Legacy\(\w+\))", after=mark).group(1) == "Legacy(Available)"


@pytest.mark.parametrize("conf, expect", [
    ("did=112233\n", None),
    ("", r"can't get gatewaydid from device.conf"),
])
def test_publish_subscribe_probe_carries_the_gateway_did(lan, conf, expect):
    pair, start = lan
    os.makedirs("/data/hovo", exist_ok=True)
    with open("/data/hovo/device.conf", "w") as f:
        f.write(conf)
    d = start()
    emark = pair.mark()
    mark = d.do("pubsub_scan", address=DEVICE_IP)
    if expect:
        d.wait_log(expect, after=mark)
        d.wait_log(r"driver: pubsub_scan false", after=mark)
    else:
        d.wait_log(r"driver: pubsub_scan true", after=mark)
        tag = "4d444944" + struct.pack(">Q", 112233).hex() + "00000000"
        pair.wait_log(rf"emu: probe from {HOST_IP}:54326 tag={tag}", after=emark)
