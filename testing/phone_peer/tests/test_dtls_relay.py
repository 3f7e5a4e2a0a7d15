"""dtls_relay against libcoap's own tools: DTLS-PSK on one side, plain CoAP on the other, both
ways, with block transfers, key changes and refused identities. The relay must pass datagrams
unchanged, accept only identities of its key table, and never log a key."""
import os
import shutil
import signal
import socket
import subprocess

import pytest

from phone_peer import coap
from program import TIME_SCALE, Program, wait_for

IDENTITY = "phone-7f2c01aa"
KEY = b"0123456789abcdef"
PLAIN, SECURE = 5683, 5684           # coap-server's plain and DTLS ports (base port + 1)
SERVE_PORT, LOCAL_PORT = 15684, 15683

pytestmark = pytest.mark.skipif(not shutil.which("coap-server-openssl"),
                                reason="libcoap3-bin is not installed")


def coap_ready(port):
    """True once a plain CoAP server answers a confirmable GET on 127.0.0.1:port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    try:
        s.sendto(coap.encode(coap.CON, coap.GET, 7, b"r", [(coap.URI_PATH, b"time")]), ("127.0.0.1", port))
        return coap.Message(s.recv(2048)).type == coap.ACK
    except OSError:
        return False
    finally:
        s.close()


@pytest.fixture
def servers():
    """coap-server plain on 5683 and DTLS-PSK (the same key) on 5684, both with a writable
    resource, so the same bytes can go up in Block1 and come back in Block2."""
    proc = subprocess.Popen(["coap-server-openssl", "-A", "127.0.0.1", "-p", str(PLAIN), "-k",
                             KEY.decode(), "-d", "10", "-v", "0"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    assert wait_for(lambda: coap_ready(PLAIN), 5)
    yield
    proc.terminate()
    proc.wait()


@pytest.fixture
def relay():
    r = Program("dtls_relay", "--serve", SERVE_PORT, f"127.0.0.1:{PLAIN}",
                "--connect", LOCAL_PORT, f"127.0.0.1:{SECURE}", "--identity", IDENTITY,
                stdin=subprocess.PIPE)
    r.wait_log("ready")
    yield r
    r.proc.stdin.close()
    r.stop()
    log = r.log()
    for secret in (KEY.decode(), KEY.hex(), "00112233445566778899aabbccddeeff"):
        assert secret not in log


def set_key(relay, line):
    mark = relay.mark()
    relay.proc.stdin.write(line.encode() + b"\n")
    relay.proc.stdin.flush()
    relay.wait_log(r"identity \"[^\"]+\" (set|removed)|ignored", after=mark)


ANSWER = b"This is a test server made with libcoap"
HANDSHAKE_GIVEN_UP = 20  # seconds: the relay's retransmissions of a handshake nobody finishes


def client(args, uri, secure_as=None, key=KEY, data_file=None, out_file=None):
    argv = ["coap-client-openssl" if secure_as else "coap-client-notls", "-B", "10"]
    if secure_as:
        argv += ["-u", secure_as, "-k", key.decode()]
    argv += args
    if data_file:
        argv += ["-f", data_file]
    if out_file:
        argv += ["-o", out_file]
    return subprocess.run(argv + [uri], capture_output=True, timeout=30 * TIME_SCALE)


@pytest.mark.parametrize("side", ["served", "connecting"])
def test_block_transfers_cross_unchanged(servers, relay, tmp_path, side):
    set_key(relay, f"{IDENTITY} {KEY.hex()}")
    body = os.urandom(5000)  # four full 1024-byte blocks and a short one
    (tmp_path / "up").write_bytes(body)
    if side == "served":
        base, secure_as = f"coaps://127.0.0.1:{SERVE_PORT}", IDENTITY
    else:
        base, secure_as = f"coap://127.0.0.1:{LOCAL_PORT}", None
    put = client(["-m", "put", "-b", "1024"], base + "/example_data", secure_as,
                 data_file=str(tmp_path / "up"))
    assert put.returncode == 0, put.stderr
    get = client(["-m", "get", "-b", "1024"], base + "/example_data", secure_as,
                 out_file=str(tmp_path / "down"))
    assert get.returncode == 0, get.stderr
    assert (tmp_path / "down").read_bytes() == body
    relay.wait_log(f"{side} session with 127.0.0.1:\\d+ up")


def test_served_side_accepts_only_identities_of_its_table(servers, relay):
    set_key(relay, f"{IDENTITY} {KEY.hex()}")
    set_key(relay, "other nothex")  # a bad line leaves the table as it was
    mark = relay.mark()
    refused = client(["-m", "get"], f"coaps://127.0.0.1:{SERVE_PORT}/", "stranger")
    assert b"unknown psk identity" in refused.stdout + refused.stderr
    relay.wait_log('refused identity "stranger"', after=mark)
    wrong = client(["-m", "get"], f"coaps://127.0.0.1:{SERVE_PORT}/", IDENTITY, key=b"f" * 16)
    assert ANSWER not in wrong.stdout
    relay.wait_log("served handshake with .* failed", after=mark)
    assert ANSWER in client(["-m", "get"], f"coaps://127.0.0.1:{SERVE_PORT}/", IDENTITY).stdout
    # Removed, the identity is refused again.
    set_key(relay, f"- {IDENTITY}")
    mark = relay.mark()
    client(["-m", "get"], f"coaps://127.0.0.1:{SERVE_PORT}/", IDENTITY)
    relay.wait_log(f'refused identity "{IDENTITY}"', after=mark)


def test_connecting_side_follows_key_changes(servers, relay):
    uri = f"coap://127.0.0.1:{LOCAL_PORT}/"
    mark = relay.mark()
    assert ANSWER not in client(["-m", "get"], uri).stdout  # no key yet: nothing goes out
    relay.wait_log(f'no key for identity "{IDENTITY}"', after=mark)
    set_key(relay, f"{IDENTITY} {KEY.hex()}")
    assert ANSWER in client(["-m", "get"], uri).stdout
    # A new pairing's key, which coap-server does not know: the open session is closed and the
    # next datagram's handshake fails.
    set_key(relay, f"{IDENTITY} 00112233445566778899aabbccddeeff")
    mark = relay.mark()
    assert ANSWER not in client(["-m", "get"], uri).stdout
    relay.wait_log("connecting handshake with .* failed", after=mark, timeout=HANDSHAKE_GIVEN_UP)
    set_key(relay, f"{IDENTITY} {KEY.hex()}")
    assert ANSWER in client(["-m", "get"], uri).stdout


def test_idle_served_sessions_are_dropped(servers):
    """A peer that goes away without closing does not hold its session for ever; the next one
    from it shakes hands anew."""
    relay = Program("dtls_relay", "--idle", 1, "--serve", SERVE_PORT, f"127.0.0.1:{PLAIN}", stdin=subprocess.PIPE)
    try:
        relay.wait_log("ready")
        set_key(relay, f"{IDENTITY} {KEY.hex()}")
        # A client stopped after its handshake keeps its socket open and says nothing more.
        proc = subprocess.Popen(["coap-client-openssl", "-B", "30", "-u", IDENTITY, "-k", KEY.decode(), "-m", "get",
                                 "-s", "30", f"coaps://127.0.0.1:{SERVE_PORT}/time"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            relay.wait_log("served session with .* up")
            proc.send_signal(signal.SIGSTOP)
            relay.wait_log("served session with .* idle, dropped", timeout=5)
        finally:
            proc.kill()
            proc.wait()
        assert ANSWER in client(["-m", "get"], f"coaps://127.0.0.1:{SERVE_PORT}/", IDENTITY).stdout
    finally:
        relay.proc.stdin.close()
        relay.stop()
