"""Routing between local programs and the cloud client: bind and _to forwarding, registration and
fan-out, id rewriting both ways, and bad input from clients."""
import re
import select
import socket

import pytest

from conftest import CLIENT_GONE, bound
from hub_client import HUB_SOCKET
from program import wait_for


def test_to_forwarding_adds_from_and_reaches_every_bound_address(online, clients):
    a = bound(online, clients, 1)
    b = bound(online, clients, 2)
    c = bound(online, clients, 4)
    a.send({"method": "m", "_to": 2, "p": "x/y"})
    assert b.recv_raw() == b'{"method":"m","p":"x\\/y","_from":1}'  # plain form, "/" escaped
    a.send({"_to": 3, "n": 1})  # own bit plus another: the sender gets it too
    assert a.recv() == {"n": 1, "_from": 1}
    assert b.recv() == {"n": 1, "_from": 1}
    b.send({"_to": 1 | 4 | 8, "n": 2})  # 8 is bound by no one
    assert a.recv() == {"n": 2, "_from": 2}
    assert c.recv() == {"n": 2, "_from": 2}
    assert a.nothing() and b.nothing() and c.nothing()
    assert online.running()


def test_to_own_bit_alone_reaches_nobody_and_unbound_sender_is_from_0(online, clients, cloud):
    a = bound(online, clients, 1)
    a.send({"_to": 1, "n": 1})
    assert a.nothing()
    stranger = clients()
    stranger.send({"_to": 1, "n": 2})
    assert a.recv() == {"n": 2, "_from": 0}
    assert cloud.nothing()  # _to never goes to the cloud


def test_client_supplied_from_is_replaced_by_the_real_sender(online, clients):
    a = bound(online, clients, 1)
    b = bound(online, clients, 2)
    a.send_raw(b'{"_from":4,"_to":2,"x":1,"_from":16}')
    raw = b.recv_raw()
    assert raw == b'{"x":1,"_from":1}'
    stranger = clients()
    stranger.send({"_from": 2, "_to": 2})
    assert b.recv_raw() == b'{"_from":0}'


def test_bind_takes_lowest_bit_by_prefix_and_last_binder_wins(online, clients):
    a = clients()
    a.send({"method": "binding", "address": 6})  # "bind" prefix; lowest bit of 6 is 2
    online.wait_log(r"bind addr: 00000006, fd: \d+")
    b = bound(online, clients, 1)
    b.send({"_to": 2, "n": 1})
    assert a.recv() == {"n": 1, "_from": 1}
    b.send({"_to": 4})  # bit 4 of 6 was not bound
    assert a.nothing()
    c = bound(online, clients, 2)  # takes address 2 from a
    b.send({"_to": 2, "n": 2})
    assert c.recv() == {"n": 2, "_from": 1}
    assert a.nothing()
    high = bound(online, clients, 1 << 31)
    high.send({"_to": 1, "n": 3})
    assert b.recv() == {"n": 3, "_from": -2147483648}


def test_a_client_bound_twice_and_its_addresses_go_with_it(online, clients):
    a = bound(online, clients, 1)
    two = bound(online, clients, 2)
    mark = online.mark()
    two.bind(8)
    online.wait_log(r"bind addr: 00000008", after=mark)
    a.send({"_to": 10, "n": 1})
    assert two.recv() == {"n": 1, "_from": 1}
    assert two.recv() == {"n": 1, "_from": 1}  # once per address
    two.close()
    online.wait_log(CLIENT_GONE, after=mark)
    a.send({"_to": 10 | 1, "n": 2})
    assert a.recv() == {"n": 2, "_from": 1}
    assert a.nothing()


def test_register_fan_out_in_registration_order_and_unregister(online, clients, cloud):
    a = bound(online, clients, 1, keys=["event.x", "other"])
    b = bound(online, clients, 2, keys=["event.x"])
    mark = online.mark()
    a.send({"method": "registerX", "key": "event.x"})  # "register" prefix; already there: one entry
    online.wait_log(r"register key: event\.x", after=mark)
    cloud.send({"method": "event.x", "params": [1]})
    assert a.recv() == {"method": "event.x", "params": [1]}
    assert b.recv() == {"method": "event.x", "params": [1]}
    assert a.nothing()
    fds = [int(m) for m in re.findall(r"D:CMD event\.x,fd:(\d+)", online.log()[mark:])]
    assert len(fds) == 2 and fds[0] < fds[1]  # a registered first
    mark = online.mark()
    a.unregister("event.x")
    online.wait_log(r"unregister key: event\.x, fd: \d+", after=mark)
    cloud.send({"method": "event.x", "n": 2})
    assert b.recv() == {"method": "event.x", "n": 2}
    assert a.nothing()
    b.unregister("")
    online.wait_log(r"unregister all,fd: \d+", after=mark)
    cloud.send({"method": "event.x", "n": 3})
    online.wait_log(r'no sockfd is registered, msg is \{"method":"event.x","n":3\}', after=mark)
    cloud.send({"method": "other", "n": 4})  # a keeps its other key
    assert a.recv() == {"method": "other", "n": 4}
    b.unregister("nokey")
    online.wait_log(r"Key not found: nokey", after=mark)
    b.unregister("other")
    online.wait_log(r"fd \d+ not found with the key other", after=mark)


def test_thirty_third_client_takes_the_last_entry(online, clients, cloud):
    cs = [clients() for _ in range(33)]
    mark = online.mark()
    for i, c in enumerate(cs, 1):  # one after another: the order of registration is the point
        c.register("k")
        online.wait_log(r"register key: k,", after=mark, count=i)
    cloud.send({"method": "k"})
    for c in cs[:31] + cs[32:]:
        assert c.recv() == {"method": "k"}
    assert cs[31].nothing()


def test_client_going_away_leaves_its_keys(online, clients, cloud):
    a = bound(online, clients, 1, keys=["gone"])
    mark = online.mark()
    a.close()
    online.wait_log(CLIENT_GONE, after=mark)
    cloud.send({"method": "gone"})
    online.wait_log(r"no sockfd is registered, msg is \{\"method\":\"gone\"\}", after=mark)


def test_request_id_rewritten_up_and_restored_down_with_member_order(online, clients, cloud):
    a = bound(online, clients, 4)
    b = bound(online, clients, 16)
    a.send_raw(b'{"id":7,"method":"m","params":{"a":1}}')
    up = cloud.next()
    assert list(up.obj) == ["method", "params", "id"]  # id removed and added again: last
    agent_id = up.obj["id"]
    assert isinstance(agent_id, int) and agent_id >= 1
    b.request("m", 7)  # the same client id from another program gets its own agent id
    up2 = cloud.next()
    assert up2.obj["id"] == agent_id + 1
    cloud.send_raw(b'{"id":%d,"result":"for b"}' % up2.obj["id"])
    cloud.send_raw(b'{"id":%d,"result":{"x":"y/z"}}' % agent_id)
    assert a.recv_raw() == b'{"result":{"x":"y\\/z"},"id":7}'
    assert b.recv_raw() == b'{"result":"for b","id":7}'
    # the session is gone once answered: a second answer is a method-less message
    mark = online.mark()
    cloud.send({"id": agent_id, "result": "again"})
    online.wait_log(r"invaild msg, drop: \{\"id\":%d,\"result\":\"again\"\}" % agent_id, after=mark)
    assert a.nothing()


def test_messages_without_method_or_id_go_to_the_cloud_unchanged(online, clients, cloud):
    a = bound(online, clients, 4)
    a.send_raw(b'{"id":"abc","result":[1,2]}')      # no method: an answer to a cloud request
    assert cloud.next().raw == b'{"id":"abc","result":[1,2]}'
    a.send_raw(b'{"method":"props", "params":{"p":"a/b"}}')  # notification: written anew, plain form
    assert cloud.next().raw == b'{"method":"props","params":{"p":"a\\/b"}}'
    a.send_raw(b'{"id":5,"result":"ok"}')
    assert cloud.next().raw == b'{"id":5,"result":"ok"}'


def test_id_clamped_to_32_bits(online, clients, cloud):
    a = bound(online, clients, 4)
    a.request("m", 2**40)
    up = cloud.next()
    cloud.send({"id": up.obj["id"], "r": 1})
    assert a.recv() == {"r": 1, "id": 2147483647}


BAD_INPUT = [
    (b'not json', r"\d+ local_message_consume: Not json object: not json"),
    (b'[1,2]', r"Not json object: \[1,2\]"),
    (b'{"a":', r"Not json object: \{\"a\":"),
    (b'{"method":5,"id":1}', r"\d+ invaild method"),
    (b'{"method":"m","id":"7"}', r"\d+ invaild id"),
    (b'{"method":"m","id":1.5}', r"\d+ invaild id"),
    (b'{"method":"register","key":5}', r"local_msg_handler\|\d+: invaild key"),
    (b'{"method":"register"}', r"local_msg_handler\|\d+: invaild key"),
    (b'{"method":"register","key":"' + b"k" * 32 + b'"}', r"local_msg_handler\|\d+: invaild key, longer than 31"),
    (b'{"method":"unregister","key":[]}', r"\d+ invaild key"),
    (b'{"method":"bind","address":"1"}', r"local_msg_handler\|\d+: invaild addr"),
    (b'{"_to":"2","x":1}', r"\d+ invaild addr"),
    (b'{"method":"m","pad":"' + b"x" * 2000 + b'"}', r"packet of \d+ bytes is longer than 1024, dropped"),
    (b'{"method":"m","id":1,"k":"a\\u0000b"}' + b'\0junk', None),  # a valid request; bytes after it ignored
]


def test_bad_input_is_logged_and_every_other_client_still_served(online, clients, cloud):
    bad = bound(online, clients, 1)
    good = bound(online, clients, 2, keys=["ev"])
    peer = bound(online, clients, 4)
    for packet, pattern in BAD_INPUT:
        mark = online.mark()
        bad.send_raw(packet)
        if pattern:
            online.wait_log(pattern, after=mark)
    assert cloud.next().obj["method"] == "m"  # the last, valid one
    assert cloud.nothing()
    # every client, the bad one included, is still served
    bad.send({"_to": 2 | 4, "n": 1})
    assert good.recv() == {"n": 1, "_from": 1}
    assert peer.recv() == {"n": 1, "_from": 1}
    cloud.send({"method": "ev"})
    assert good.recv() == {"method": "ev"}
    assert online.running()


def test_a_flood_of_packets_that_do_not_parse_makes_a_few_lines_and_a_count(online, clients):
    bad = bound(online, clients, 1)
    good = bound(online, clients, 2)
    mark = online.mark()
    for i in range(12):
        bad.send_raw(b"junk %d" % i)
    bad.send({"_to": 2, "n": 1})  # handled after every packet before it
    assert good.recv() == {"n": 1, "_from": 1}
    assert online.count(r"Not json object", after=mark) == 5
    assert "junk 4" in online.log()[mark:] and "junk 5" not in online.log()[mark:]
    online.wait_log(r"7 more packets that are no json object in the last 10 s\n", after=mark, timeout=15)


def test_over_long_key_is_refused_and_long_method_matches_nothing(online, clients, cloud):
    a = bound(online, clients, 1, keys=["k" * 31])  # 31 characters fit
    mark = online.mark()
    cloud.send({"method": "k" * 31})
    assert a.recv() == {"method": "k" * 31}
    cloud.send({"method": "k" * 40})
    online.wait_log(r"no sockfd is registered, msg is \{\"method\":\"k{40}\"\}", after=mark)
    a.unregister("k" * 40)
    online.wait_log(r"unregister key: k{40}, fd: \d+\nKey not found: k{40}\n", after=mark)
    assert a.nothing()


def test_more_clients_than_loop_slots_are_closed_and_the_rest_served(online, clients, cloud):
    a = bound(online, clients, 1)
    b = bound(online, clients, 2)
    mark = online.mark()
    extra = []
    for _ in range(130):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.connect(HUB_SOCKET)
        extra.append(s)
    # 128 slots: listening socket, signals, cloud link, re-dial timer, admission timer, a and b
    # leave 121; the first refusal is logged whole, the rest counted
    online.wait_log(r"\d+ add newfd: client fd \d+ \(pid \d+\) refused: all 128 event-loop slots in use\n", after=mark)
    refused = []

    def nine_closed():
        ready, _, _ = select.select([s for s in extra if s not in refused], [], [], 0.1)
        refused.extend(s for s in ready if _closed(s))
        return len(refused) >= 9
    assert wait_for(nine_closed)
    assert len(refused) == 9
    a.send({"_to": 2, "n": 1})
    assert b.recv() == {"n": 1, "_from": 1}
    for s in extra:
        s.close()
    online.wait_log(CLIENT_GONE, after=mark, count=len(extra) - len(refused))
    late = bound(online, clients, 8)  # slots free again
    a.send({"_to": 8, "n": 2})
    assert late.recv() == {"n": 2, "_from": 1}
    cloud.send({"method": "none"})
    online.wait_log(r"no sockfd is registered", after=mark)


def _closed(s):
    try:
        return s.recv(10) == b""
    except ConnectionResetError:
        return True
