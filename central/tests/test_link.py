"""The limited role through its C entry points against the runtime emulator: registration,
discovery of the central data service, the choice of primary and the connect request's private
data, frames both ways as blocks, connect statuses, the runtime kills at their counts and never
before, and Stop with no runtime at all."""
import base64
import os
import re
import signal
import subprocess

import pytest

import rux_ipc
from conftest import CLIENT_ID, OWN_DID, SERVICE_TYPE, TIME_SCALE, gateway, group_id, profile
from program import wait_for
from runtime_emulator import (ACCEPT_CONNECTION, CLIENT_BLOCK, CONNECT_SERVICE, REGISTER, START_DISCOVERY,
                              fragment, split_fragment)

CLASS_CLIENT = rux_ipc.CLASS_CLIENT
PRIMARY = 4242
KILL = "-9 -x ruxruntime"


def enc(type_name, **fields):
    return rux_ipc.encode(type_name, rux_ipc.new(type_name, **fields))


def link_frame(kind=0, **pub):
    return enc("brivel.PbLinkData", kind=kind, data=enc("brivel.PbMipsPub", **pub))


def log_lines(pattern):
    try:
        with open("/tmp/brivel.log", errors="replace") as f:
            return [l for l in f if re.search(pattern, l)]
    except FileNotFoundError:
        return []


def wait_log(pattern, count=1, timeout=15.0):
    assert wait_for(lambda: len(log_lines(pattern)) >= count, timeout), "no %d lines %r" % (count, pattern)


def connected(emu, drv, service_id="svc-p"):
    drv.cmd("run")
    emu.wait_request(CLASS_CLIENT, START_DISCOVERY)
    emu.found(CLIENT_ID, gateway(service_id, profile(PRIMARY)))
    emu.wait_request(CLASS_CLIENT, CONNECT_SERVICE)
    m = drv.mark()
    emu.connect_response(CLIENT_ID, service_id, 0)
    drv.wait("^connected %d$" % PRIMARY, m)


def test_registration_discovery_the_primary_and_frames_both_ways(emulator, driver_factory, kill_stub):
    emu, drv = emulator, driver_factory()
    assert drv.ask("version", "^version") == "version "  # the runtime has not answered yet
    drv.cmd("run")
    reg = emu.wait_request(CLASS_CLIENT, REGISTER)[0]
    assert reg.client_id == CLIENT_ID
    assert reg.params["identifyParam"] == rux_ipc.new("IPCParam.IdentifyParam")
    disc = emu.wait_request(CLASS_CLIENT, START_DISCOVERY)[0]
    assert (disc.params["serviceTypes"], disc.params["discType"], disc.params["serviceSecurityType"]) == (
        [SERVICE_TYPE], 2, 2)

    # None of these is a primary of this home this gateway may use.
    for sid, data in [("svc-group", profile(PRIMARY, group=group_id() ^ 1)), ("svc-own", profile(OWN_DID)),
                      ("svc-cap0", profile(PRIMARY, capability=0)), ("svc-role2", profile(PRIMARY, role=2)),
                      ("svc-empty", b"")]:
        emu.found(CLIENT_ID, gateway(sid, data))
    emu.found(CLIENT_ID, gateway("svc-p", profile(PRIMARY)))
    conn = emu.wait_request(CLASS_CLIENT, CONNECT_SERVICE)
    assert len(conn) == 1 and conn[0].params["ruxService"]["serviceId"] == "svc-p"
    p = conn[0].params
    assert (p["connLevel"], p["commType"], p["commDataType"], p["serviceSecurityType"]) == (0, 2, 2, 2)
    info = enc("brivel.PbClientInfo", client_did=OWN_DID, role=3)
    assert p["privateData"] == base64.b64encode(info)

    m = drv.mark()
    emu.connect_response(CLIENT_ID, "svc-p", 0)
    drv.wait("^connected %d$" % PRIMARY, m)
    assert drv.ask("version", "^version") == "version 0.4.3-2.10.57-2.10.57"

    # A publication from the primary, as one block.
    data = link_frame(id=5, topic="bridge/rpcReq", ret_topic="bt/reply", payload=b"hi")
    emu.block_fragment(CLIENT_ID, "svc-p", fragment(data, 0, 1, len(data)))
    drv.wait("^data local/bridge/rpcReq 5 master master/bt/reply hi$", m)
    # A frame of another kind and bytes that do not parse reach nobody.
    for i, bad in enumerate([link_frame(kind=1, topic="a/b"), b"\xff\xff\xff"]):
        emu.block_fragment(CLIENT_ID, "svc-p", fragment(bad, 0, 2 + i, len(bad)))
    wait_log("OnDataIn unkown: 1")
    wait_log("parse_app_data invalid")

    # A publication to the primary: the first path element of both topics is cut off.
    assert drv.ask("send master/bt/rpcReq local/bridge/btResponse xyz", "^send ") == "send 0"
    blocks = emu.wait_request(CLASS_CLIENT, CLIENT_BLOCK)
    _, body = split_fragment(blocks[0].params["ruxBlock"]["data"])
    frame = rux_ipc.decode("brivel.PbLinkData", body)
    assert frame["kind"] == 0
    pub = rux_ipc.decode("brivel.PbMipsPub", frame["data"])
    assert (pub["id"], pub["topic"], pub["ret_topic"], pub["payload"]) == (7, "bt/rpcReq", "bridge/btResponse", b"xyz")

    # Only the loss of the current service drops the link.
    emu.found(CLIENT_ID, gateway("svc-n", profile(PRIMARY + 1)))
    wait_log("OnServiceFound svc-n")
    emu.lost(CLIENT_ID, gateway("svc-n", b""))
    wait_log("OnServiceLost svc-n")
    assert not drv.grep("^disconnected", m)
    emu.lost(CLIENT_ID, gateway("svc-p", b""))
    drv.wait("^disconnected -1$", m)
    assert drv.ask("send master/a/b - -", "^send ") == "send -1"
    drv.ask("stop", "^stop done")
    assert drv.wait("^run ", m) == "run 2"
    assert kill_stub.calls() == []


@pytest.mark.parametrize("code, effect", [
    (8, "disconnected"), (-21, "disconnected"), (-20, "rejected"), (-5, "rediscover"), (42, "logged"),
    (13, "accept"),
])
def test_connect_statuses(emulator, driver_factory, code, effect):
    emu, drv = emulator, driver_factory()
    connected(emu, drv)
    m = drv.mark()
    starts = len(emu.requests(CLASS_CLIENT, START_DISCOVERY))
    emu.connect_response(CLIENT_ID, "svc-p", code)
    if effect == "disconnected":
        drv.wait("^disconnected -1$", m)
        emu.wait_request(CLASS_CLIENT, START_DISCOVERY, starts + 1)
    elif effect == "rejected":
        wait_log("rejected by server")
        wait_log(r"start discovery \d+ms later")
    elif effect == "rediscover":
        # Connected already: a failed connect changes nothing; the state machine drops it.
        wait_log("status=-5 ")
    elif effect == "logged":
        wait_log("OnServiceConnectStatus unknow 42")
    else:
        accept = emu.wait_request(CLASS_CLIENT, ACCEPT_CONNECTION)
        assert accept[0].params["serviceId"] == "svc-p"
    # A late report about another service never moves the link.
    emu.connect_response(CLIENT_ID, "svc-old", 8)
    wait_log("OnServiceConnectStatus of svc-old, not the current service")
    if effect in ("logged", "accept", "rediscover"):
        assert not drv.grep("^disconnected", m)


def test_a_failed_connect_while_connecting_discovers_again(emulator, driver_factory):
    emu, drv = emulator, driver_factory()
    drv.cmd("run")
    emu.wait_request(CLASS_CLIENT, START_DISCOVERY)
    emu.found(CLIENT_ID, gateway("svc-p", profile(PRIMARY)))
    emu.wait_request(CLASS_CLIENT, CONNECT_SERVICE)
    emu.connect_response(CLIENT_ID, "svc-p", -5)
    emu.wait_request(CLASS_CLIENT, START_DISCOVERY, 2)


def test_ten_failed_registrations_kill_the_runtime(emulator, driver_factory, kill_stub):
    emulator.register_result = -1
    drv = driver_factory("fast")
    drv.cmd("run")
    emulator.wait_request(CLASS_CLIENT, REGISTER, 9)
    assert kill_stub.calls() == []
    assert kill_stub.wait(1) == [KILL]
    assert len(emulator.requests(CLASS_CLIENT, REGISTER)) >= 10
    emulator.wait_request(CLASS_CLIENT, REGISTER, 19)
    assert kill_stub.calls() == [KILL]
    assert kill_stub.wait(2) == [KILL, KILL]
    # Each kill follows the tenth refusal of its run, not a later one. The line that says a kill
    # is written once the kill has run: wait for the second one before reading the order.
    wait_log(r"init, kill ruxruntime", 2)
    order = ["kill" if "kill" in l else "fail" for l in log_lines(r"rux client bind -1|init, kill ruxruntime")]
    assert order.index("kill") == 10 and order[:22].count("kill") == 2 and order[21] == "kill"
    drv.ask("stop", "^stop done")
    drv.wait("^run 2$")


def test_ten_discovery_failures_in_a_row_kill_the_runtime(emulator, driver_factory, kill_stub):
    drv = driver_factory()
    drv.cmd("run")
    emulator.wait_request(CLASS_CLIENT, START_DISCOVERY)
    for _ in range(9):
        emulator.discovery_result(CLIENT_ID, -5)
    emulator.discovery_result(CLIENT_ID, 1)  # a started discovery ends the run of failures
    for n in range(9):
        emulator.discovery_result(CLIENT_ID, -5)
        # The stop before each retry is answered as stopped, or as not discovering: no success.
        emulator.discovery_result(CLIENT_ID, 2 if n % 2 else -13)
    # A repeated failure is counted, not logged again: a found service without a profile (ignored)
    # marks the end of the results, which arrive in order.
    emulator.found(CLIENT_ID, gateway("svc-results-done", b""))
    wait_log("OnServiceFound svc-results-done")
    assert len(log_lines("discovery failed: -5")) == 2  # the first of each run
    wait_log("discovery started")
    assert kill_stub.calls() == []
    emulator.discovery_result(CLIENT_ID, -5)
    assert kill_stub.wait(1) == [KILL]
    wait_log("discovery, kill ruxruntime 0")


def test_thirty_one_failed_sends_in_a_row_kill_the_runtime(emulator, driver_factory, kill_stub):
    emu, drv = emulator, driver_factory()
    connected(emu, drv)
    results = iter([-1] * 10 + [0] + [-1] * 30 + [-1])
    emu.frag_result = lambda rec, header: next(results)
    for n in range(41):
        assert drv.ask("send master/a/b - p%d" % n, "^send ") == "send 0"
    wait_log("send result: -1", 40)
    assert kill_stub.calls() == []
    drv.ask("send master/a/b - last", "^send ")
    assert kill_stub.wait(1) == [KILL]
    wait_log("link err, kill ruxruntime 0")
    # The kill follows the 31st failure in a row (the 41st in all), not an earlier one.
    order = ["kill" if "kill" in l else "fail" for l in log_lines(r"send result: -1|link err, kill")]
    assert order.index("kill") == 41


def test_stop_ends_run_at_once_without_a_runtime(driver_factory, kill_stub):
    drv = driver_factory()
    m = drv.mark()
    drv.cmd("run")
    wait_log("start rux client")
    drv.ask("stop", "^stop done")
    assert drv.wait("^run ", m) == "run 2"
    wait_log("rux client init stopped")
    assert kill_stub.calls() == []


def test_the_runtime_process_is_killed_by_its_exact_name(runtime_process, driver_factory, kill_stub):
    # Ten refused registrations: the real pkill, reached through the stub, ends the process named
    # ruxruntime; a process whose name only contains it is left alone.
    kill_stub.forward()
    os.symlink("/bin/sleep", "/tmp/stub-bin/ruxruntime2")
    bystander = subprocess.Popen(["/tmp/stub-bin/ruxruntime2", "60"])
    rt = runtime_process("--register-result", "-1")
    drv = driver_factory("fast")
    drv.cmd("run")
    assert rt.wait(timeout=30 * TIME_SCALE) == -signal.SIGKILL
    assert kill_stub.calls() == [KILL]
    assert bystander.poll() is None
    bystander.kill()
    bystander.wait()
    drv.ask("stop", "^stop done")
    drv.wait("^run 2$")


def test_a_lost_runtime_ends_the_run_with_zero(runtime_process, driver_factory):
    rt = runtime_process()
    drv = driver_factory()
    m = drv.mark()
    drv.cmd("run")
    wait_log(r"\[app\]start discovery$")  # registered, and the client loop under way
    rt.kill()
    rt.wait()
    assert drv.wait("^run ", m, timeout=30) == "run 0"
