"""The CoAP governor's attribute server, black box: the governor in a network namespace of its own,
driven by its stand-in attribute manager, against the phone peer of testing/phone_peer from a
second namespace over a veth pair."""
import base64
import json
import os
import subprocess
import threading

import pytest

from phone_peer import coap
from phone_peer.attributes import Phone, coap_message
from line_driver import LineDriver
from veth_pair import VethPair

BIN = os.environ.get("BIN_DIR", "build/bin")
UUID = "00010002-09da-4bed-9652-f507366fcfc5"
UUID2 = "00010003-09da-4bed-9652-f507366fcfc5"
FAR_PEER = "10.231.7.1"  # the phone's address as the governor sees it


class Driver(LineDriver):
    def __init__(self, prefix=lambda argv: argv):
        super().__init__(prefix([os.path.join(BIN, "ruxruntime_coapgov_driver")]))

    def do(self, command, answer=None):
        self.send(command)
        return self.wait(answer or command.split()[0])


@pytest.fixture(scope="module")
def pair():
    with VethPair(near=FAR_PEER, far="10.231.7.2", name="cgv") as p:
        yield p


@pytest.fixture
def governor(pair):
    d = Driver(prefix=pair.run)
    assert d.do("init") == "init 1 56666"
    d.do(f"attr {UUID} 5 26")
    d.do(f"attr {UUID2} 7 2")
    d.do("service")
    d.phone = Phone(pair.far, 56666)
    yield d
    d.phone.close()
    d.stop()


def test_find_and_read_answer_in_key_order_and_block_by_block(governor):
    phone = governor.phone
    answer, body = phone.find(UUID)
    assert answer.status == 205
    assert body == ('{"handle":5,"properties":26,"self":"/gatt/characteristics/5","uuid":"%s"}' % UUID).encode()
    answer, body = phone.read(UUID)
    assert answer.status == 205
    assert body == ('{"handle":5,"self":"/gatt/characteristics/5","value":"%s"}'
                    % base64.b64encode(("value of " + UUID).encode()).decode()).encode()
    assert governor.wait("read ").split()[2:] == [FAR_PEER, "-"]
    for query in (["uuid=ffff0000-09da-4bed-9652-f507366fcfc5"], [], ["name=x"]):
        answer, body = phone.call(coap.GET, "gatt-characteristics", query)
        assert answer.status == 404 and body == b""
        answer, body = phone.call(coap.GET, "gatt-characteristics-value", query)
        assert answer.status == 404 and body == b""
    # Answers above 1024 bytes are stored and served block by block, each block from the answer.
    governor.do("readsize 3000")
    answer, body = phone.read(UUID)
    assert answer.opt(coap.BLOCK2) is not None
    value = base64.b64decode(json.loads(body)["value"])
    assert value == bytes(i % 251 for i in range(3000))
    # A Uri-Query holds at most 255 bytes; the server joins several with "&".
    long_uuid = "&".join(["0001000f-" + "a" * 230, "b" * 250, "c" * 250, "d" * 220])
    governor.do(f"attr {long_uuid} 9 2")
    answer, body = phone.find(long_uuid)
    assert answer.status == 205 and json.loads(body)["uuid"] == long_uuid
    # Without an attribute callback a read answers an empty value.
    governor.do("callback off")
    answer, body = phone.read(UUID)
    assert answer.status == 205 and b'"value":""' in body


WRITES = [
    # (write callback result, role, port text, status)
    (0, "client", "56667", 205),
    (-17, "client", "56667", 409),
    (5, "client", "56667", 404),
    (0, "server", "56667", 404),  # nothing subscribed
    (0, "observer", "56667", 404),
    (0, "c" * 16, "56667", 404),  # role above its width
    (0, "client", "1" * 10, 404),  # port above its width
]


def test_writes_by_role_and_callback_result(governor):
    phone = governor.phone
    for result, role, port, status in WRITES:
        governor.do(f"result {result}")
        answer = phone.call(coap.PUT, "gatt-characteristics-5-value", ["role=" + role, "port=" + port], b"\x01\x02")[0]
        assert answer.status == status, (result, role, port)
        assert answer.payload == b""
    writes = governor.take("write ")
    assert len(writes) == 3
    assert writes[0].split() == ["write", UUID, "0102", FAR_PEER, "56667", "-"]
    assert governor.count("non compliant roles(observer)") == 1
    assert governor.count("non compliant roles(cccccccccccccccc)") == 1
    # An upload in Block1 blocks reaches the callback once, whole.
    governor.do("result 0")
    value = bytes(range(256)) * 10
    assert phone.write(5, value).status == 205
    assert governor.wait("write ").split()[2] == value.hex()
    # A handle without a local attribute (its resource stays after RemoveService) is 4.04.
    governor.do("unservice")
    assert governor.do("has gatt-characteristics-5-value") == "has gatt-characteristics-5-value 1"
    assert phone.write(5, b"\x01").status == 404


def test_notification_switch(governor):
    phone = governor.phone
    assert phone.notify_set(5, ["notify=1"]).status == 205
    assert phone.notify_set(7, ["notify=0"]).status == 205
    assert phone.notify_set(5, ["notify="]).status == 406
    assert phone.notify_set(5, []).status == 406
    assert phone.notify_set(5, ["notify=99999999999"]).status == 406
    governor.do("unservice")
    assert phone.notify_set(5, ["notify=1"]).status == 404


def test_protocol_entry_batches(governor):
    phone = governor.phone
    answer, responses = phone.batch(coap_message(0, 0x00010002, port=56670, id_hash=b"abc"),
                                    coap_message(1, 0x00010003, b"\x07\x08", port=56670, id_hash=b"abc"),
                                    coap_message(2, 0x00010002, b"\x09", port=56670, id_hash=b"abc"))
    assert answer.status == 204
    assert responses == [
        {"type": 0, "target": 0x00010002, "answered": True, "has_value": True, "value": ("value of " + UUID).encode()},
        {"type": 1, "target": 0x00010003, "answered": True, "has_value": False, "value": None},
        {"type": 2, "target": 0x00010002, "answered": True, "has_value": False, "value": None},
    ]
    write = governor.wait("write ").split()
    assert write[1:3] == [UUID2, "0708"] and write[4:] == ["56670", "abc"]
    assert governor.wait("notify ").split()[1:3] == [UUID, "09"]
    # An unknown type is answered 4.08; a negative target id (app id 0x8000 and above) travels back.
    answer, responses = phone.batch(coap_message(5, -0x7FFEFFFE))
    assert answer.status == 408
    assert responses == [{"type": 5, "target": -0x7FFEFFFE, "answered": True, "has_value": False, "value": None}]
    # A heartbeat target ends its batch: no connected remote is known, so 4.05.
    answer, responses = phone.batch(coap_message(2, 0x00010002, b"\x01"), coap_message(0, 0x0FFF),
                                    coap_message(1, 0x00010003, b"\x02"))
    assert answer.status == 405 and len(responses) == 2
    assert responses[1] == {"type": 0, "target": 0x0FFF, "answered": True, "has_value": False, "value": None}
    # The driver prints in order: the first message's notify came, and the third message's write never.
    governor.wait("notify ")
    governor.do("readsize -1")
    assert not governor.take("write ")
    # Bytes that are no batch are refused; a batch above one block comes in Block1 blocks.
    assert phone.call(coap.POST, "32", (), b"\x0a\x05\x08")[0].status == 400
    answer, responses = phone.batch(coap_message(1, 0x00010003, b"w" * 3000))
    assert answer.status == 204 and len(responses) == 1
    assert governor.wait("write ").split()[2] == ("77" * 3000)
    assert phone.call(coap.POST, "256", (), b"\x0a\x02\x08\x00")[0].status == 204


def test_a_callback_may_use_the_governor_from_the_server_thread(governor):
    # The write callback runs on the server thread: its AddService makes the resources there at
    # once, its DeInit is refused, and the server goes on.
    governor.do("reenter on")
    assert governor.phone.write(5, b"\x01").status == 205
    assert governor.wait("reentered ") == "reentered -1"
    governor.do("reenter off")
    assert governor.do("has gatt-characteristics-11-value") == "has gatt-characteristics-11-value 1"
    assert governor.phone.notify_set(11, ["notify=1"]).status == 205


def test_libcoap_defaults_stay(governor):
    phone = governor.phone
    assert phone.request(coap.GET, "no-such").status == 404
    assert phone.request(coap.DELETE, "gatt-characteristics").status == 405
    assert phone.request(coap.POST, "gatt-characteristics-5-value").status == 405
    body = phone.request(coap.GET, ".well-known/core").payload.decode()
    for name in ("gatt-characteristics", "gatt-characteristics-value", "32", "256", "gatt-characteristics-5-value",
                 "gatt-characteristics-5", "gatt-characteristics-7-value", "gatt-characteristics-7"):
        assert "</%s>" % name in body


def test_registration_once_and_init_cycles_under_traffic(governor):
    governor.do("service")
    assert governor.count("it will not be registered again") == 4
    stop = threading.Event()
    seen = []

    def traffic():
        phone = Phone(governor.phone.addr[0], 56666, timeout=0.3)
        while not stop.is_set():
            try:
                seen.append(phone.read(UUID)[0].status)
            except (OSError, ValueError):
                seen.append(None)
        phone.close()

    t = threading.Thread(target=traffic)
    t.start()
    try:
        # The cycles start once the phone's reads are answered, so they do run under traffic.
        answered = threading.Event()
        for _ in range(100):
            if 205 in seen or 404 in seen:
                answered.set()
                break
            stop.wait(0.1)
        assert answered.is_set(), seen[-5:]
        assert governor.do("cycle 20", "cycled") == "cycled 20 1"
    finally:
        stop.set()
        t.join()
    # DeInit emptied the tables; the fixed resources are back, the attribute's only after AddService.
    assert governor.phone.find(UUID)[0].status == 404
    governor.do(f"attr {UUID} 5 26")
    assert governor.do("has gatt-characteristics-5-value") == "has gatt-characteristics-5-value 0"
    governor.do("service")
    assert governor.do("has gatt-characteristics-5-value") == "has gatt-characteristics-5-value 1"
    assert governor.phone.find(UUID)[0].status == 205


def held_ports(pair, ports):
    code = ("import socket,sys,time\nsocks=[]\nfor p in %r:\n s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
            " s.bind(('0.0.0.0',p))\n socks.append(s)\nprint('held',flush=True)\nsys.stdin.read()\n" % (ports,))
    holder = subprocess.Popen(pair.run(["/usr/bin/python3", "-c", code]), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "held"
    return holder


def test_a_held_port_moves_the_server_up():
    with VethPair(name="cgp", near="10.231.8.1", far="10.231.8.2") as pair:
        holder = held_ports(pair, [56666])
        d = Driver(prefix=pair.run)
        try:
            assert d.do("init") == "init 1 56667"
            d.do(f"attr {UUID} 5 26")
            phone = Phone(pair.far, 56667)
            assert phone.find(UUID)[0].status == 205
            phone.close()
        finally:
            d.stop()
            holder.stdin.close()
            holder.wait()
        holder = held_ports(pair, list(range(56666, 56672)))
        d = Driver(prefix=pair.run)
        try:
            # Every port busy: no server, not available, and DeInit returns at once.
            assert d.do("init").startswith("init 0 ")
            assert d.count("coap retry port: ") == 5
            d.do("deinit")
        finally:
            d.stop()
            holder.stdin.close()
            holder.wait()
