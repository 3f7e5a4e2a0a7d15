"""Black-box tests of the real ruxruntime's RMI server (CoAP on UDP 55683) as a stranger on the
LAN reaches it: subscriptions, first-version requests, blocks and out-of-range commands from a
peer without a link are answered -1 and never reach the server app, the payload bytes never reach
the log, and the daemon keeps serving its pipe. The daemon runs in testing/nsrun's namespace with
the stub identity commands first on PATH."""
import base64

import rux_ipc
from phone_peer import coap
from phone_peer.peer import Client
from test_client_agent import App, HUB_TYPE, client, identity, rt  # noqa: F401 (fixtures)
from time_scale import plain_time

P = "IPCParam."


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def field(number, value):
    if isinstance(value, int):
        return varint(number << 3) + varint(value)
    return varint(number << 3 | 2) + varint(len(value)) + value


def test_strangers_messages_are_refused(rt, identity):
    s = App(rux_ipc.CLASS_SERVER, "srvA")
    assert s.value(1, (P + "RegisterProc", {"sdkVersion": 2002000})) == 0
    svc = {"serviceId": "x", "type": HUB_TYPE, "name": "hub", "appData": b"\x01"}
    assert s.value(3, (P + "StartAdvertisingRUX", {"ruxService": svc, "discType": 1, "commType": 4}),
                   kind="StringValue")
    real = (identity + "6").encode()
    rt.wait(r"SMGR_IpCoapController: Coap server listen on port 55683")
    peer = Client("127.0.0.1", 55683)
    try:
        mark = rt.syslog.mark()
        event = field(1, real) + field(2, 3) + field(3, 1) + field(15, b"secret-event")
        request = field(1, real) + field(4, b"cli00009") + field(5, b"127.0.0.1") + field(6, 40000) + \
            field(15, b"secret-request")
        block = field(1, b"zzz:cli00009") + field(2, real) + field(15, b"secret-block")
        calls = [(4, b"zzz:cli00009" + event), (0, base64.b64encode(request)), (9, block), (11, b"x")]
        for cmd, data in calls:
            answer, _, body = peer.call(coap.rpc_request(cmd, data))
            assert coap.rpc_response_code(body) == -1, cmd
        rt.syslog.wait(r"SMGR_BaseController: cmd 4: payload of \d+ bytes could not be decrypted, dropped", mark=mark)
        rt.syslog.wait(r"SMGR_RmiHandlers: localServiceServer is not found!", mark=mark)
        rt.syslog.wait(r"SMGR_RmiHandlers: handleSendBlockFromClient: client zzz:cli00009 is not connected", mark=mark)
        rt.syslog.wait(r"SMGR_BaseController: cmd 11 is out_of_range, ignore!", mark=mark)
        assert s.callback(9, timeout=plain_time(0.5)) is None and s.callback(8, timeout=plain_time(0.1)) is None
        assert not [l for l in rt.syslog.since(mark) if "secret" in l]
        # The pipe is still served.
        c = client("cli00001")
        c.close()
    finally:
        peer.close()
        s.close()
