"""brivel_lite from the outside, up to its link to the primary: start-up in its order, the hub
link with the real hovo_agent and the cloud emulator, the home-id poll and the file it writes, the
version answer before and after the runtime answers, the role query of the automation engine, a
home-id change and SIGTERM while no runtime answers, and a hub restart underneath."""
import os
import queue
import re
import signal
import time

import rux_ipc
from awaiting import answer_to, collect, next_matching
from conftest import (CLIENT_ID, LocalClient, Recorders, bound, write_identity)
from program import wait_for
from runtime_emulator import REGISTER, RuntimeEmulator

CLASS_CLIENT = rux_ipc.CLASS_CLIENT
KEYS = ("local.status", "hoVO.update_homeid", "test.central_get_version")


def keys_registered(hub, after=0):
    """Waits until the hub has taken brivel_lite's keys: the cloud's requests sent before that are
    dropped ("no sockfd is registered")."""
    for key in KEYS:
        hub.wait_log(r"register key: %s, fd" % re.escape(key), after=after)


def is_poll(req):
    return req.obj.get("method") == "_sync.get_homeroom_info"


def homeid_file():
    try:
        with open("/data/hovo/device.homeid") as f:
            return f.read()
    except FileNotFoundError:
        return None


def test_start_up_hub_link_home_id_and_version(online, clients, cloud, emulator, lite_factory, recorders):
    hub = online
    write_identity()
    gw = bound(hub, clients, 4)
    auto = bound(hub, clients, 16)
    emulator.silent.add(None)  # the runtime answers nothing yet
    mark = hub.mark()
    lite = lite_factory()

    # The banner, the address-check script, the identity and the client, in this order.
    log = lite.wait_log(r"hovo_agent connected\.").string
    steps = [r"Version: 0\.2\.1 \S+\nBuild time: ", r"start ip check\. 0", r"did=1001, uid=1, homeid=2",
             r"local server started at /tmp/brivel_lite\.socket\.", r"hovo_agent connected\."]
    at = [re.search(s, log).start() for s in steps]
    assert at == sorted(at), log
    assert wait_for(lambda: len(recorders.calls()) >= 2)  # the script runs detached
    assert sorted(recorders.calls()) == ["killall ruxipd.sh", "ruxipd.sh "]

    # Bind at 128 and three registrations, then the unsubscription (role 0) to the gateway app.
    hub.wait_log(r"bind addr: 00000080", after=mark)
    keys_registered(hub, after=mark)
    unsub = gw.recv()
    assert (unsub["method"], unsub["_from"], unsub["params"]) == ("local.unsubscribe_all_dev", 128, {})
    gw.send({"_to": 128, "id": unsub["id"], "result": {"code": 0}})
    lite.wait_log(r"send_retry_list remove:\{\"id\":%d, \"_to\":4, \"method\":\"local.unsubscribe_all_dev\"" % unsub["id"])

    # The home-id poll answered with the stored id, and in the same write the version request
    # (the runtime has not answered: an empty runtime part, at once). Its answer comes once the
    # reply before it was handled, which left the file as it was: the same id is not written again.
    req = next_matching(cloud.next, is_poll, timeout=10, what="home-id poll")
    assert req.obj["params"] == {}
    cloud.send({"id": req.obj["id"], "result": {"homeid": "2", "uid": "1"}},
               {"id": 901, "method": "test.central_get_version"})
    answered = time.monotonic()
    assert answer_to(cloud, 901).obj == {"id": 901, "result": ["brivel_lite_common ver: 0.2.1, central-ruxrt-ruxsdk ver: "]}
    assert homeid_file() == "2\n" and lite.count(r"old_homeid=") == 0, lite.log()[-2000:]
    emulator.silent.clear()
    lite.wait_log(r"Version: 0\.4\.3-2\.10\.57-2\.10\.57", timeout=40)
    cloud.send({"id": 902, "method": "test.central_get_version"})
    reply = answer_to(cloud, 902)
    assert reply.obj["result"] == ["brivel_lite_common ver: 0.2.1, central-ruxrt-ruxsdk ver: 0.4.3-2.10.57-2.10.57"]

    # The role query: from the automation engine answered with _to 16; from 4 refused.
    auto.send({"_to": 128, "id": 31, "method": "local.get_gateway_role"})
    assert auto.recv() == {"id": 31, "result": {"role": 0}, "_from": 128}
    gw.send({"_to": 128, "id": 32, "method": "local.get_gateway_role"})
    lite.wait_log(r"local addr err: 4")

    # No poll follows the answer, a poll period (3 s) later either: a wait for nothing, plain time.
    while (left := answered + 3.5 - time.monotonic()) > 0:
        try:
            item = cloud.received.get(timeout=left)
        except queue.Empty:
            break
        assert not is_poll(item), item.obj

    # SIGHUP never ends it; SIGTERM: the client is stopped and freed, the script stopped, "Bye.".
    os.kill(lite.pid, signal.SIGHUP)
    assert lite.stop(timeout=5) == 0
    assert "Bye." in lite.log()
    assert recorders.calls()[-1] == "killall ruxipd.sh"


def test_home_id_from_the_cloud_starts_the_client_and_writes_the_file(online, clients, cloud, emulator,
                                                                       lite_factory):
    mark = online.mark()
    write_identity(homeid=None)
    cloud.answer("_sync.get_homeroom_info", {"result": {"homeid": "77", "uid": "1"}})
    lite = lite_factory()
    lite.wait_log(r"Read \(open file\) /data/hovo/device\.homeid error!")
    lite.wait_log(r"old_homeid=0, new_homeid=77", timeout=10)  # the first poll comes after 3 s
    assert wait_for(lambda: homeid_file() == "77")
    lite.wait_log(r"did=1001, uid=1, homeid=77")
    emulator.wait_request(CLASS_CLIENT, REGISTER)
    # The poll has stopped: one request only, however long the client took to register.
    lite.wait_log(r"Version: 0\.4\.3", timeout=10)
    assert lite.count(r"request homeid from cloud\.") == 1

    # A change pushed by the cloud side: answered OK, written, and the client restarts with it.
    keys_registered(online, after=mark)
    mark = lite.mark()
    cloud.send({"id": 55, "method": "hoVO.update_homeid", "params": {"homeid": "78", "uid": "1"}})
    reply = answer_to(cloud, 55)
    assert reply.obj == {"id": 55, "result": ["OK"]}
    lite.wait_log(r"central client stop working\. 2", after=mark)
    lite.wait_log(r"rux_client restart\.\.\.", after=mark)
    lite.wait_log(r"did=1001, uid=1, homeid=78", after=mark)
    assert homeid_file() == "78"
    # Bad identity texts are refused, the link goes on.
    cloud.send({"id": 56, "method": "hoVO.update_homeid", "params": {"homeid": "-5", "uid": "1"}},
               {"id": 57, "method": "hoVO.update_homeid", "params": {"homeid": "9" * 40, "uid": "1"}})
    lite.wait_log(r"homeid not decimal: -5", after=mark)
    cloud.send({"id": 58, "method": "test.central_get_version"})
    answer_to(cloud, 58)
    assert homeid_file() == "78"


def test_an_unanswered_home_id_poll_is_written_once_then_counted(online, clients, cloud, emulator, lite_factory):
    write_identity()
    lite = lite_factory()
    collect(cloud.next, is_poll, count=3, timeout=20, what="three home-id polls")  # every 3 s, none answered
    assert lite.count(r"request homeid from cloud\.") == 1


def test_a_silent_runtime_never_holds_the_loop(online, clients, cloud, emulator, lite_factory):
    """While the runtime answers nothing, a home-id change is taken at once and the hub link and
    the local socket are served while the old client ends (the SDK's own calls wait out their
    time-outs: that takes a while), and SIGTERM ends the program in about two seconds."""
    write_identity()
    emulator.silent.add(None)
    hub_mark = online.mark()
    lite = lite_factory()
    emulator.wait_request(CLASS_CLIENT, REGISTER)
    keys_registered(online, after=hub_mark)
    local = LocalClient()
    assert local.recv()["method"] == "local.gateway_role_change"
    mark = lite.mark()
    cloud.send({"id": 60, "method": "hoVO.update_homeid", "params": {"homeid": "3", "uid": "1"}})
    # Served while the client is being stopped and freed.
    cloud.send({"id": 61, "method": "test.central_get_version"})
    local.send({"id": 5, "method": "local.get_gateway_role"})
    assert local.recv() == {"id": 5, "result": {"role": 0}}
    # Both answers come long before the old client has ended (its stop line below, tens of
    # seconds); the wait only leaves room for a loaded machine.
    answers = collect(cloud.next, lambda r: r.obj.get("id") in (60, 61) and "method" not in r.obj, count=2,
                      timeout=10, what="answers to ids 60 and 61")
    assert {r.obj["id"] for r in answers} == {60, 61}
    assert homeid_file() == "3"
    lite.wait_log(r"central client stop working\. 2", after=mark, timeout=30)
    lite.wait_log(r"did=1001, uid=1, homeid=3", after=mark, timeout=5)
    emulator.wait_request(CLASS_CLIENT, REGISTER, 2)
    # SIGTERM with a client that cannot end in time: the program does not wait for it.
    start = time.monotonic()
    assert lite.stop(timeout=5) == 0
    print("SIGTERM took %.1f s" % (time.monotonic() - start))
    assert "Bye." in lite.log()
    local.close()


def test_the_hub_restarting_underneath(online, clients, start_hub, cloud, emulator, lite_factory):
    hub = online
    write_identity()
    lite = lite_factory()
    gw = bound(hub, clients, 4)
    hub.stop()
    lite.wait_log(r"\[err\s*\] sock")
    mark = lite.mark()
    hub = start_hub("-l", "3")
    gw = bound(hub, clients, 4)
    lite.wait_log(r"hovo_agent reconnecting\.\.\.", after=mark, timeout=12)
    lite.wait_log(r"hovo_agent connected\.", after=mark)
    hub.wait_log(r"bind addr: 00000080")
    keys_registered(hub)
    assert gw.recv()["method"] == "local.unsubscribe_all_dev"
    # The loop keeps its slots: nothing leaked over the reconnection.
    cloud.wait_connected(count=2)
    cloud.send({"id": 70, "method": "test.central_get_version"})
    answer_to(cloud, 70)
