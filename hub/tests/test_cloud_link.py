"""The cloud link: concatenated objects in both directions, objects split across reads, large
objects, a socket that cannot take a whole object at once, and the 5-second re-dial."""
import json
import re
import time

from awaiting import Deadline
from cloud_emulator import encode
from conftest import bound
from program import TIME_SCALE, wait_for


def test_two_objects_in_one_read_are_both_routed(online, clients, cloud):
    a = bound(online, clients, 1, keys=["n1", "n2"])
    b = bound(online, clients, 2, keys=["n2"])
    mark = online.mark()
    objs = [{"method": "n1", "i": 1}, {"method": "n2", "i": 2}]
    cloud.send(*objs)
    total = sum(len(encode(o)) for o in objs)
    online.wait_log(rf"\d+ ot recv: {total}\n", after=mark)  # one read carried both
    assert a.recv() == {"method": "n1", "i": 1}
    assert a.recv() == {"method": "n2", "i": 2}
    assert b.recv() == {"method": "n2", "i": 2}


def test_object_split_across_two_reads_is_joined(online, clients, cloud):
    a = bound(online, clients, 1, keys=["split"])
    mark = online.mark()
    data = encode({"method": "split", "text": "a" * 50})
    cloud.send_raw(data[:20])
    online.wait_log(r"\d+ ot recv: 20\n", after=mark)  # the hub has read the head alone
    assert a.nothing(0.1)
    cloud.send_raw(data[20:])
    assert a.recv() == {"method": "split", "text": "a" * 50}
    assert "remain str" not in online.log()[mark:]
    assert "Not json object" not in online.log()[mark:]
    # a split answer finds its session too, and an object plus the head of the next in one read
    a.request("q", 3)
    agent_id = cloud.next().obj["id"]
    head = encode({"id": agent_id, "result": "r"}) + b'{"method":"sp'
    mark = online.mark()
    cloud.send_raw(head)
    online.wait_log(rf"\d+ ot recv: {len(head)}\n", after=mark)
    assert a.recv() == {"result": "r", "id": 3}
    cloud.send_raw(b'lit","n":2}')
    assert a.recv() == {"method": "split", "n": 2}


def test_objects_up_to_64_kib_pass(online, clients, cloud):
    a = bound(online, clients, 1, keys=["big"])
    head = b'{"method":"big","blob":"'
    blob = b"z" * (64 * 1024 - len(head) - 2)
    cloud.send_raw(head + blob + b'"}')
    got = a.recv_raw(size=128 * 1024)
    assert len(got) == 64 * 1024 and json.loads(got)["blob"] == blob.decode()
    cloud.send({"method": "big", "after": 1}, {"method": "big", "after": 2})
    assert a.recv() == {"method": "big", "after": 1}
    assert a.recv() == {"method": "big", "after": 2}
    assert cloud.connections == 1


def test_object_beyond_the_bound_gives_up_the_link_which_is_redialled(online, clients, cloud):
    a = bound(online, clients, 1, keys=["ev"])
    mark = online.mark()
    cloud.send_raw(b'{"method":"ev","blob":"' + b"z" * (100 * 1024) + b'"}')
    online.wait_log(r"\d+ cloud object longer than 65536 bytes from cloud client at 127\.0\.0\.1:54322\n", after=mark)
    online.wait_log(r"\d+ sock: link to cloud client at 127\.0\.0\.1:54322 lost; re-dialling in 5 s\n", after=mark)
    cloud.wait_connected(count=2, timeout=8)
    cloud.send({"method": "ev", "ok": True})
    assert a.recv() == {"method": "ev", "ok": True}


def test_junk_from_the_cloud_is_logged_and_the_next_object_still_routed(online, clients, cloud):
    a = bound(online, clients, 1, keys=["ev"])
    mark = online.mark()
    cloud.send_raw(b'xyz[1]{"method":"ev","n":1}42 {"method":"ev","n":2}')
    assert a.recv() == {"method": "ev", "n": 1}
    assert a.recv() == {"method": "ev", "n": 2}
    log = online.log()[mark:]
    assert "ot_message_consume: Not json object: xyz" in log
    assert "ot_message_consume: Not json object: 42" in log
    mark = online.mark()
    cloud.send({"result": 1})  # neither a known id nor a method
    online.wait_log(r'invaild msg, drop: \{"result":1\}', after=mark)
    cloud.send({"method": 5})
    online.wait_log(r'invaild msg, drop: \{"method":5\}', after=mark)
    assert cloud.connections == 1


def test_backed_up_link_never_cuts_an_object(online, clients, cloud):
    """The cloud stops reading: the hub's socket fills, partial sends keep the rest for later."""
    a = bound(online, clients, 1)
    cloud.pause_reading()
    time.sleep(0.1)
    mark = online.mark()
    pad = "p" * 900
    sent = 0
    deadline = time.monotonic() + 10 * TIME_SCALE
    while "Partial written" not in online.log()[mark:] and time.monotonic() < deadline:
        for _ in range(100):
            a.send({"method": "note", "seq": sent, "pad": pad})
            sent += 1
        time.sleep(0.01)
    assert "Partial written" in online.log()[mark:]
    for _ in range(50):
        a.send({"method": "note", "seq": sent, "pad": pad})
        sent += 1
    cloud.resume_reading()
    seqs = []

    def take(item):
        assert item.obj["method"] == "note" and item.obj.get("pad", pad) == pad  # whole objects only
        seqs.append(item.obj["seq"])
    drained = Deadline(60, "end of the hub's queue (a second without a message)")
    while True:  # until the hub's queue has drained
        drained.check()
        try:
            item = cloud.next(timeout=1.0)
        except TimeoutError:
            break
        drained.saw(item)
        take(item)
    a.send({"method": "note", "seq": -1})  # after everything still on its way
    last = Deadline(10, "the last note (seq -1)")
    while seqs[-1:] != [-1]:
        take(last.next(cloud.next))
    seqs.pop()
    assert seqs == sorted(seqs)  # in order; those refused when the queue was full are logged:
    # the first of a run in full, the rest as a count when the run's 10 s are over

    def refused():
        log = online.log()[mark:]
        whole = len(re.findall(r"\d+ send: message from client fd \d+ \(pid \d+, address 00000001\) to the "
                               r"cloud client at 127\.0\.0\.1:54322 dropped: the queue towards it is full\n", log))
        counted = re.findall(r"\d+ send: (\d+) more messages to the cloud client at 127\.0\.0\.1:54322 dropped "
                             r"in the last 10 s\n", log)
        return whole + sum(map(int, counted))
    assert wait_for(lambda: len(seqs) + refused() == sent, timeout=12), (len(seqs), refused(), sent)
    assert sent - 1 in seqs or refused()


def test_redial_every_5_seconds_after_the_link_drops(online, clients, cloud):
    a = bound(online, clients, 1, keys=["ev"])
    mark = online.mark()
    cloud.drop()
    dropped = time.monotonic()
    online.wait_log(r"\d+ connect: cloud client at 127\.0\.0\.1:54322 closed the link\n", after=mark)
    online.wait_log(r"\d+ sock: link to cloud client at 127\.0\.0\.1:54322 lost", after=mark)
    # while down, requests count as sent and vanish
    a.request("lost", 1)
    online.wait_log(r"U:new id:\d+, old_id:1", after=mark)
    online.wait_log(r"ot reconnecting\.\.\.", after=mark, timeout=7)
    first_try = time.monotonic() - dropped
    assert 4.5 < first_try < 7.5
    online.wait_log(r"\d+ connect: cloud client at 127\.0\.0\.1:54322: Connection refused; retrying every 5 s "
                    r"\(-O runs without a cloud link\)\n", after=mark)
    cloud.restore()
    cloud.wait_connected(count=2, timeout=7)
    online.wait_log(r"ot connected\.", after=mark)
    assert 9.5 < time.monotonic() - dropped < 14.0
    assert online.count(r"ot reconnecting", after=mark) == 2
    cloud.send({"method": "ev", "back": True})
    assert a.recv() == {"method": "ev", "back": True}
    a.request("after", 2)
    assert cloud.next().obj["method"] == "after"


def test_what_waited_for_a_lost_link_is_not_sent_on_the_next(online, clients, cloud):
    a = bound(online, clients, 1)
    cloud.pause_reading()
    time.sleep(0.1)
    mark = online.mark()
    deadline = time.monotonic() + 10 * TIME_SCALE
    while "Partial written" not in online.log()[mark:] and time.monotonic() < deadline:
        for _ in range(100):
            a.send({"method": "old", "pad": "p" * 900})
        time.sleep(0.01)
    assert "Partial written" in online.log()[mark:]  # the hub holds a queue for this link
    cloud.drop()
    online.wait_log(r"\d+ sock: link to cloud client at 127\.0\.0\.1:54322 lost", after=mark)
    while True:  # what the first link delivered before it stopped reading
        try:
            cloud.next(timeout=0.5)
        except TimeoutError:
            break
    cloud.resume_reading()
    cloud.restore()
    cloud.wait_connected(count=2, timeout=8)
    a.send({"method": "new"})
    got = Deadline(10, "the first message on the new link")
    methods = []
    while methods[-1:] != ["new"]:
        methods.append(got.next(cloud.next).obj["method"])
    assert methods == ["new"]
