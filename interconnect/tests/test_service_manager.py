"""Black-box tests of the service manager behind the server-app requests: server registration and
its refusals, advertising answers with fresh service ids and the app manager's lines for the type's
app id, stop advertising, a closed connection's servers unregistered, and refusals of events and
blocks for servers a connection never registered. The real ruxruntime runs in testing/nsrun's
namespace with the stub identity commands first on PATH."""
import hashlib
import re

import pytest

from awaiting import Deadline
import rux_ipc

P = "IPCParam."
R = "RUXServiceProto."
HUB_TYPE = "urn:zanth-spec-v3:com.zeb.rux:service:zebhome-hub:00017805:1.0"  # type id 6
DEVICE_ID = "blt.3.1abcd9876"
UID = "12345"
SERVICE_ID = re.compile(r"^[0-9a-f]{3,}[0-9a-f]{5,}$")


@pytest.fixture
def identity(stub_device):
    did = hashlib.sha1(DEVICE_ID.encode()).hexdigest()
    return hashlib.sha1(UID.encode()).hexdigest()[0] + did[:2]


@pytest.fixture
def rt(identity, start_daemon):
    d = start_daemon()
    d.wait_listening()
    return d


def server(server_id):
    return rux_ipc.IpcClient(client_id=server_id)


# Requests answered with a string; the others are answered with an int.
STRING_ANSWERS = {3}


def value(c, msg_type, params=None):
    env = c.request(rux_ipc.CLASS_SERVER, msg_type, params)
    assert env is not None, "no answer to type %d" % msg_type
    kind = "StringValue" if msg_type in STRING_ANSWERS else "IntValue"
    return rux_ipc.decode("rux.runtime.ipc." + kind, env["packed_para"])["value"]


def register(c, sdk=2002000):
    return value(c, 1, (P + "RegisterProc", {"sdkVersion": sdk}))


def advertise(c, type_=HUB_TYPE, disc=1, service_id="chosen-by-app"):
    svc = {"serviceId": service_id, "type": type_, "name": "hub", "appData": b"\x01\x02"}
    return value(c, 3, (P + "StartAdvertisingRUX", {"ruxService": svc, "discType": disc, "commType": 4}))


def stop(c, uuid):
    return value(c, 4, (P + "StopAdvertisingRUX", {"ruxService": {"serviceId": uuid, "type": HUB_TYPE}}))


def callbacks(c, msg_type, timeout=5):
    """Callbacks of one type that arrive within timeout, decoded."""
    out = []
    deadline = Deadline(max(60, 2 * timeout), "callback %d" % msg_type)
    while True:
        deadline.check()
        env = c.recv(timeout=timeout)
        if env is None:
            return out
        deadline.saw(env)
        if env["msg_type"] == msg_type:
            out.append(rux_ipc.decode(P + rux_ipc.SERVER_TYPES[msg_type], env["packed_para"]))
            return out


def test_registration_and_its_refusals(rt):
    a = server("srvA")
    try:
        assert advertise(a) == ""
        rt.wait(r"RUXServerProcV2: server_id:srvA is not registered")
        # An id the server map could not split is refused and stays unregistered.
        colon = server("srv:x")
        assert register(colon) == -1
        assert advertise(colon) == ""
        colon.close()
        assert register(a) == 0
        assert register(a) == -1
        rt.wait(r"RUXServerProcV2: server_id:srvA already registered")
        assert value(a, 2, None) == 0
        assert value(a, 2, None) == -1
        assert register(a) == 0
        # A request without its service is answered empty; a broken payload too.
        assert value(a, 3, (P + "StartAdvertisingRUX", {"discType": 1})) == ""
        assert value(a, 3, b"\x0a\x05\x01") == ""
        rt.wait(r"ipc_start_advertising.ParseFromString\(message.packed_para\(\)\) failed")
    finally:
        a.close()


def test_advertising_answers_fresh_ids_and_reaches_the_app_manager(rt, identity):
    a, b = server("srvA"), server("srvB")
    try:
        assert register(a) == 0 and register(b) == 0
        first = advertise(a)
        local = advertise(b, disc=0)
        assert SERVICE_ID.match(first) and SERVICE_ID.match(local), (first, local)
        # One counter for the whole process: the second connection's first id follows the first's.
        assert (first[:3], local[:3]) == ("000", "001")
        real = identity + "6"
        rt.wait(r"SMGR_ServiceManagerV2: addServerMapServie serverId:srvA serviceUuid:%s serviceId:%s$"
                % (first, real))
        rt.wait(r"SMGR_ServiceManagerV2: addServerMapServie serverId:srvB serviceUuid:%s serviceId:%s$"
                % (local, local))
        rt.wait(r"AppManager: registerApp: appId=0x6, roleType=1")
        rt.wait(r"AppManager: startAdvertising: appId=0x6, discType=0x1, appCommType=0x4")

        # Types outside the table are refused with -69 and the uuid the answer carried.
        bad = advertise(a, type_="urn:nobody")
        assert SERVICE_ID.match(bad)
        got = callbacks(a, 15)
        assert got and got[0]["advertisingCode"] == -69 and got[0]["serviceId"] == bad

        assert stop(a, first) == 0
        rt.wait(r"StopAdvertising success, delete service, service_id = %s" % first)
        rt.wait(r"AppManager: stopAdvertising: appId=0x6")
        assert stop(a, first) == -1
        rt.wait(r"RUXServerProcV2: stopAdvertisingRux error")
    finally:
        a.close()
        b.close()


def test_closed_connection_unregisters_its_servers_and_their_services(rt):
    a, other = server("srvA"), server("srvC")
    assert register(a) == 0 and register(other) == 0
    uuid = advertise(a)
    a.close()
    rt.wait(r"SMGR_ServiceManagerV2: unRegisterRuxServerProc: serverId srvA")
    rt.wait(r"SMGR_ServiceManagerV2: stopAdvertising, server_id:srvA,service_uuid:%s" % uuid)
    rt.wait(r"SMGR_ServiceManagerV2: delServerMapService serverId:srvA serviceUuid:%s" % uuid)
    # The other connection's server is still served.
    assert SERVICE_ID.match(advertise(other))
    other.close()


def test_events_and_blocks_only_for_servers_of_this_connection(rt):
    owner, intruder = server("srvA"), server("srvA")
    try:
        assert register(owner) == 0
        uuid = advertise(owner)
        # The id stays the owner's: another connection cannot register it as well.
        assert register(intruder) == -1
        rt.wait(r"SMGR_ServiceManagerV2: registerRuxServerProc: serverId srvA is registered already")
        mark = rt.syslog.mark()
        event = {"ruxEvent": {"serviceId": uuid, "eid": 3, "event": b"secret"}}
        intruder.send(rux_ipc.CLASS_SERVER, 7, (P + "Event", event))
        intruder.send(rux_ipc.CLASS_SERVER, 20, (P + "Block", {"ruxBlock": {"clientId": "abc:12345678",
                                                                              "serviceId": uuid}}))
        rt.syslog.wait(r"\[E\] RUXServerProcV2: server_id:srvA is not registered", mark=mark, count=2)
        # The registered connection reaches the manager; the payload is logged by its length only.
        owner.send(rux_ipc.CLASS_SERVER, 7, (P + "Event", event))
        rt.syslog.wait(r"SMGR_ServiceManagerV2: Intercept payload with size 6", mark=mark)
        assert not [l for l in rt.syslog.since(mark) if "secret" in l]
        assert len([l for l in rt.syslog.since(mark) if "Intercept payload" in l]) == 1
        # The intruder's close leaves the owner's server and service in place.
        mark = rt.syslog.mark()
        intruder.close()
        rt.syslog.wait(r"RUXServerProcV2: ~RUXServerProcV2", mark=mark)
        assert stop(owner, uuid) == 0
    finally:
        owner.close()
        intruder.close()
