"""The pipe client of testing/rux_ipc.py, which every black-box test of the runtime speaks
through, against a scripted peer on the pipe path: its frames and envelopes match the bytes
written out here by hand, and a request waits for the response whose sync_id is its msg_id,
keeping the callbacks that arrive before it."""
import os
import socket
import threading

import pytest

import rux_ipc


@pytest.fixture
def peer():
    """A stand-in for the runtime on the pipe path: records what arrives, sends what it is told."""
    if os.path.exists(rux_ipc.PIPE_PATH):
        os.unlink(rux_ipc.PIPE_PATH)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(rux_ipc.PIPE_PATH)
    server.listen(1)
    state = {"received": bytearray(), "conn": None, "cond": threading.Condition()}
    accepted = threading.Event()

    def serve():
        conn, _ = server.accept()
        state["conn"] = conn
        accepted.set()
        while True:
            data = conn.recv(65536)
            if not data:
                return
            with state["cond"]:
                state["received"] += data
                state["cond"].notify_all()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    yield state, accepted
    server.close()
    os.unlink(rux_ipc.PIPE_PATH)


def test_request_bytes_and_pairing(peer):
    state, accepted = peer
    client = rux_ipc.IpcClient(client_id="srv1")
    assert accepted.wait(5)
    client.send(rux_ipc.CLASS_SERVER, 1, ("IPCParam.RegisterProc", {"sdkVersion": 2001999}))
    # 91 91, length 19, then msg_id 1, client_id "srv1", msg_type 1, class 2, mode 1, para.
    body = bytes.fromhex("0801 1204 73727631 1801 2002 2801 7a04 78cf987a".replace(" ", ""))
    want = b"\x91\x91" + len(body).to_bytes(4, "little") + body
    with state["cond"]:
        state["cond"].wait_for(lambda: len(state["received"]) >= len(want), 5 * rux_ipc.TIME_SCALE)
    assert bytes(state["received"]) == want

    # Callbacks and a response to another id arrive first, the awaited response split in two.
    callback = rux_ipc.envelope(5, rux_ipc.CLASS_SERVER, 15, "srv1", rux_ipc.MODE_NO_ANSWER,
                                packed_para=rux_ipc.encode("IPCParam.OnAdvertisingResult",
                                                           {"advertisingCode": -1, "serviceId": "s"}))
    other = rux_ipc.envelope(6, rux_ipc.CLASS_SERVER, 3, "srv1", rux_ipc.MODE_RESPONSE, sync_id=9,
                             packed_para=b"\x08\x01")
    # A StringValue, not a response (mode 0), with the awaited sync_id: not taken as the answer.
    lookalike = rux_ipc.envelope(7, rux_ipc.CLASS_SERVER, 3, "srv1", rux_ipc.MODE_NO_ANSWER, sync_id=2,
                                 packed_para=b"\x0a\x01x")
    answer = rux_ipc.envelope(8, rux_ipc.CLASS_SERVER, 3, "srv1", rux_ipc.MODE_RESPONSE, sync_id=2,
                              packed_para=bytes.fromhex("08ffffffffffffffffff01"))
    stream = b"".join(rux_ipc.frame(e) for e in (callback, other, lookalike, answer))
    state["conn"].sendall(stream[:-5])

    def finish():  # the rest once the request is out, so the client is waiting mid-frame
        with state["cond"]:
            state["cond"].wait_for(lambda: len(state["received"]) > len(want), 5 * rux_ipc.TIME_SCALE)
        state["conn"].sendall(stream[-5:])

    threading.Thread(target=finish, daemon=True).start()
    resp = client.request(rux_ipc.CLASS_SERVER, 3, ("IPCParam.StartAdvertisingRUX", {"discType": 2}))
    assert resp is not None and resp["msg_id"] == 8
    assert rux_ipc.decode("rux.runtime.ipc.IntValue", resp["packed_para"])["value"] == -1
    # What came before stays queued, in order.
    got = [client.recv(1) for _ in range(3)]
    assert [e["msg_id"] for e in got] == [5, 6, 7]
    assert rux_ipc.decode(rux_ipc.param_type(2, got[0]["msg_type"]), got[0]["packed_para"]) == {
        "advertisingCode": -1, "serviceId": "s"}
    client.close()


def test_framing_errors_and_limits():
    reader = rux_ipc.FrameReader()
    assert reader.feed(b"\x91\x91\x01\x00") == []
    assert reader.feed(b"\x00\x00a\x91") == [b"a"]
    with pytest.raises(rux_ipc.FramingError):
        rux_ipc.FrameReader().feed(b"\x91\x91" + (rux_ipc.MAX_BODY + 1).to_bytes(4, "little"))
    with pytest.raises(rux_ipc.DecodeError):
        rux_ipc.decode("IPCParam.DisconnectService", b"\x0a\x02\xc3\x28")
    with pytest.raises(ValueError):
        rux_ipc.encode("IPCParam.ConnectService", {"connLevel": 2**31})
    assert rux_ipc.param_type(3, 1) is None
    assert rux_ipc.param_type(5, 16) == "ZebAppProto.OnPayloadReceivedResponse"
