"""Black-box tests of the app manager behind the app protocol: refused registrations, requests for
apps a connection never registered, request results, and a destroy followed at once by a new
registration, while the daemon keeps serving its other clients. The real ruxruntime runs in
testing/nsrun's namespace; requests and callbacks go through the hand-written pipe codec."""
import rux_ipc
from time_scale import plain_time

Z = "ZebAppProto."
CALLBACKS = {9: "OnAdvertisingResultResponse", 10: "OnDiscoveryResultResponse",
             13: "OnConnectionResultResponse", 14: "OnDisconnectionResponse"}


def _req(msg_type, name, **fields):
    return rux_ipc.frame(rux_ipc.envelope(1, 5, msg_type, packed_para=rux_ipc.encode(Z + name, fields)))


def register(app_id, role):
    return _req(1, "ZebAppRegisterAppRequest", app_id=app_id, app_role=role)


def start_discovery(app_id, disc_type=64):
    return _req(2, "ZebAppStartDiscoveryRequest", app_id=app_id, app_disc_type=disc_type)


def stop_discovery(app_id):
    return _req(3, "ZebAppStopDiscoveryRequest", app_id=app_id)


def destroy(app_id, role):
    return _req(8, "ZebAppDestroyRequest", app_id=app_id, app_role=role)


def callback(client):
    """The next callback as (name, fields), or None when none comes."""
    env = client.recv(timeout=5)
    if env is None:
        return None
    assert env["msg_class"] == 5, env
    name = CALLBACKS[env["msg_type"]]
    return name, rux_ipc.decode(Z + name, env["packed_para"])


def test_refused_registrations_reach_nothing_while_another_client_is_served(daemon, client):
    other = rux_ipc.IpcClient()
    try:
        client.send_raw(register(7, 2) + register(1, 3) + start_discovery(7) + register(16383, 1))
        daemon.wait(r"AppManager: registerApp: invalid appId 7")
        daemon.wait(r"AppManager: registerApp: appId 1 invalid roleType:3")
        daemon.wait(r"startDiscovery refused: appId 7 role 2 is not registered on this connection")
        daemon.wait(r"AppManager: registerApp: invalid appId 16383")

        # The other client's app runs through the App Thread and answers with the request rules.
        other.send_raw(register(2, 2) + start_discovery(2) + start_discovery(2))
        daemon.wait(r"AppManager: DoRegisterApp: add new client appId 2")
        daemon.wait(r"DiscoveryManager: StartDiscovery")
        # The repeated start is refused; the scan's own result comes from the Discovery Thread, in
        # either order: BLE has no platform on this device (-9).
        got = sorted(callback(other)[1]["app_result"] for _ in range(2))
        assert got == [-9, -6]
        other.send_raw(stop_discovery(2) + stop_discovery(2))
        assert callback(other) == ("OnDiscoveryResultResponse", {"app_id": 2, "app_result": 2})
        assert callback(other) == ("OnDiscoveryResultResponse", {"app_id": 2, "app_result": -13})
        # No peer was ever found: a connection request is answered as for an unknown endpoint, with
        # no endpoint (-1, unsigned on the pipe) as every refusal without a server is.
        other.send_raw(_req(4, "ZebAppRequestConnectionRequest", app_id=2, app_end_point_id=0x123))
        name, fields = callback(other)
        assert name == "OnConnectionResultResponse"
        assert (fields["app_end_point_id"], fields["app_result"], fields["app_end_point_info"]) == (0xFFFFFFFF, -14, "")

        # The refused client got nothing, and no app object was made for it.
        assert client.recv(timeout=plain_time(0.5)) is None
        assert daemon.syslog.count(r"DoRegisterApp: add new \w+ appId (7|1|16383)(\D|$)", daemon.mark) == 0
    finally:
        other.close()


def test_destroy_then_register_at_once_tears_down_first_and_reports_to_the_new_registration(daemon, client):
    client.send_raw(register(3, 2) + start_discovery(3))
    daemon.wait(r"LocalAppClient: startDiscovery end\. appId 3")
    assert callback(client) == ("OnDiscoveryResultResponse", {"app_id": 3, "app_result": -9})
    client.send_raw(destroy(3, 2) + register(3, 2))
    daemon.wait(r"AppManager: DoRegisterApp: add new client appId 3", count=2)
    mark = daemon.syslog.index(r"AppManager: destroy: appId 3 role 2", daemon.mark) + daemon.mark
    # Each thread keeps its own order; between the pipe's thread and the App Thread the lines may
    # interleave either way.
    pipe_side = [r"AppManager: destroy: appId 3 role 2", r"registerApp: appId=0x3, roleType=2"]
    app_thread = [r"AppManager: DoDestroy: appId 3 role 2", r"deRegisterApp: appId 3 role 2",
                  r"DoRegisterApp: add new client appId 3"]
    for order in (pipe_side, app_thread):
        at = [daemon.syslog.index(p, mark) for p in order]
        assert -1 not in at and at == sorted(at), (order, at)
    # The teardown stopped the discovery. Its result reaches the registration made meanwhile when
    # the pipe's thread filed the new callback first; otherwise the delegate drops it with a line.
    result = callback(client)
    if result is None:
        assert daemon.syslog.count(r"onDiscoveryResult, appId:3 callback is unregistered", mark) == 1
    else:
        assert result == ("OnDiscoveryResultResponse", {"app_id": 3, "app_result": 2})
    # A fresh object: a new discovery starts instead of being refused as already running.
    client.send_raw(start_discovery(3))
    daemon.wait(r"LocalAppClient: startDiscovery end\. appId 3", count=2)
    assert callback(client) == ("OnDiscoveryResultResponse", {"app_id": 3, "app_result": -9})
    assert client.recv(timeout=plain_time(0.5)) is None


def test_client_gone_destroys_its_apps_and_their_late_results_reach_nobody(daemon, client):
    gone = rux_ipc.IpcClient()
    gone.send_raw(register(4, 2) + start_discovery(4))
    daemon.wait(r"LocalAppClient: startDiscovery end\. appId 4")
    gone.close()
    daemon.wait(r"AppManager: deRegisterApp: appId 4 role 2")
    daemon.wait(r"AppManagerCallbackDelegate: onDiscoveryResult, appId:4 callback is unregistered")
    # The daemon still serves the remaining client.
    client.send_raw(register(4, 2))
    daemon.wait(r"AppManager: DoRegisterApp: add new client appId 4", count=2)
