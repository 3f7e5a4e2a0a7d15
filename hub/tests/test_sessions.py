"""Sessions of requests to the cloud: the 5-second timeout, a client that goes away, and sessions
that age out while no answer comes."""
import re
import time

from conftest import CLIENT_GONE, bound


def test_late_answer_is_purged_and_dropped(online, clients, cloud):
    a = bound(online, clients, 1)
    a.request("slow", 11)
    agent_id = cloud.next().obj["id"]
    time.sleep(6.2)
    mark = online.mark()
    cloud.send({"id": agent_id, "result": "late"})
    online.wait_log(r"session timeout: method slow, id %d \(the client's id 11\)\n" % agent_id, after=mark)
    online.wait_log(r"invaild msg, drop: \{\"id\":%d,\"result\":\"late\"\}" % agent_id, after=mark)
    assert a.nothing()


def test_cloud_request_with_the_id_of_a_pending_session_is_a_request_not_its_answer(online, clients, cloud):
    # The cloud numbers its requests on its own, so one may carry the id the hub gave a request
    # still waiting for its answer; taken as that answer, it went to the asker and its own method's
    # client never saw it.
    a = bound(online, clients, 1)
    b = bound(online, clients, 2, keys=["set_prop"])
    a.request("props", 5)
    agent_id = cloud.next().obj["id"]
    cloud.send({"id": agent_id, "method": "set_prop", "params": {"on": 1}})
    assert b.recv() == {"id": agent_id, "method": "set_prop", "params": {"on": 1}}
    assert a.nothing()
    cloud.send({"id": agent_id, "result": "ok"})  # the session still waits for its answer
    assert a.recv() == {"result": "ok", "id": 5}


def test_answer_for_a_client_that_went_away_reaches_no_one(online, clients, cloud):
    a = bound(online, clients, 1)
    a_fd = re.findall(r"bind addr: 00000001, fd: (\d+)", online.log())[-1]
    a.request("q", 7)
    agent_id = cloud.next().obj["id"]
    mark = online.mark()
    a.close()
    online.wait_log(CLIENT_GONE, after=mark)
    b = bound(online, clients, 2)  # gets the descriptor a had
    assert re.findall(r"bind addr: 00000002, fd: (\d+)", online.log())[-1] == a_fd
    cloud.send({"id": agent_id, "result": "for a"})
    online.wait_log(r"invaild msg, drop: \{\"id\":%d" % agent_id, after=mark)
    assert b.nothing()


def test_last_packets_of_a_client_that_hung_up_are_still_routed(online, clients, cloud):
    import os
    import signal
    a = bound(online, clients, 1)
    os.kill(online.pid, signal.SIGSTOP)  # the hub sees the packet and the hang-up together
    try:
        a.send({"method": "bye.note", "n": 1})
        a.close()
        time.sleep(0.1)
    finally:
        os.kill(online.pid, signal.SIGCONT)
    assert cloud.next().obj == {"method": "bye.note", "n": 1}


def test_offline_sessions_age_out_instead_of_piling_up(start_hub, clients):
    hub = start_hub("-O", "-l", "3")
    a = bound(hub, clients, 1)  # it stays past the bind window
    for i in range(3):
        a.request("m", i)
    hub.wait_log(r"U:new id:3, old_id:2", timeout=3)  # counted as sent: no link, no error
    assert "send" not in re.sub(r"U:new id.*", "", hub.log())
    time.sleep(6.2)
    mark = hub.mark()
    a.request("m", 9)
    # One purge: the first is named, the other two counted for the period's count line.
    hub.wait_log(r"session timeout: method m, id 1 \(the client's id 0\)\n", after=mark)
    hub.wait_log(r"U:new id:4, old_id:9", after=mark)
    assert hub.count("session timeout", after=mark) == 1
