"""The asynchronous RPC server's DTLS port under half-open handshakes: a LAN peer (127.0.0.2 here)
that sends ClientHellos from many ports and never finishes them must not keep a newcomer
(127.0.0.3) from shaking hands. Driven by ruxruntime_rpcasync_driver, against the hand-written
first flight of testing/dtls_hello.py and openssl s_client."""
import os
import subprocess
import time

import pytest

import dtls_hello
from line_driver import LineDriver

BIN = os.environ.get("BIN_DIR", "build/bin")
SCALE = float(os.environ.get("TEST_TIME_SCALE", "1"))
COMM = "linkCommunicationId42"
IDENTITY = "linmunicationId42"
LTK = bytes(range(0x40, 0x60))
PORT = 56694
ATTACKER = "127.0.0.2"
NEWCOMER = "127.0.0.3"


@pytest.fixture
def server():
    d = LineDriver([os.path.join(BIN, "ruxruntime_rpcasync_driver")])
    d.send("start 1")
    assert d.wait("started ").split()[3] == str(PORT)
    d.send(f"link 1 {COMM} {LTK.hex()} {NEWCOMER}")
    d.wait("linked")
    yield d
    d.stop(timeout=20)


def answered_within(seconds):
    took = dtls_hello.newcomer("127.0.0.1", PORT, seconds * SCALE, source=NEWCOMER)
    assert took is not None, f"no ServerHello for a newcomer within {seconds * SCALE} s"
    return took


def test_newcomers_answered_during_and_after_a_half_open_flood(server):
    held = []
    try:
        # Sixteen hosts that each leave four handshakes half-way (they return the cookie and stop):
        # more than the server keeps in all, so the oldest are closed for newcomers.
        for host in range(1, 17):
            held += dtls_hello.cookie_returning("127.0.0.1", PORT, 4, source=f"127.0.1.{host}")
        answered_within(2)
        # One host that does the same from 20 ports, then the flood of the report: one ClientHello
        # from each of 50 ports, never followed up.
        held += dtls_hello.cookie_returning("127.0.0.1", PORT, 20, source=ATTACKER)
        held += dtls_hello.half_open("127.0.0.1", PORT, 50, source=ATTACKER)
        answered_within(2)
        # A real peer completes the whole PSK handshake beside it.
        s_client = subprocess.run(["openssl", "s_client", "-dtls1_2", "-bind", f"{NEWCOMER}:0", "-connect",
                                   f"127.0.0.1:{PORT}", "-psk_identity", IDENTITY, "-psk", LTK[:16].hex(),
                                   "-cipher", "PSK-AES128-CCM8"], input=b"", capture_output=True,
                                  timeout=20 * SCALE)
        assert b"Cipher is PSK-AES128-CCM8" in s_client.stdout, s_client.stdout[-2000:]
        # Afterwards: what the flood leaves (at most a few half-open sessions per address) only
        # goes as time passes (libcoap's hello sessions after 30 s), so newcomers served for a few
        # seconds while the flood is renewed every second stand for the 30 s after one flood.
        # (Not stretched: the lines below are said once a minute at most.)
        end = time.monotonic() + 5
        while time.monotonic() < end:
            held += dtls_hello.half_open("127.0.0.1", PORT, 50, source=ATTACKER)
            held += dtls_hello.cookie_returning("127.0.0.1", PORT, 5, source=ATTACKER, timeout=0.2)
            answered_within(2)
    finally:
        for s in held:
            s.close()
    # Closings and refusals are said once, then counted.
    server.wait("log W DtlsHelloGate: half-open DTLS handshake of 127.0.1.")
    server.wait("log W DtlsHelloGate: DTLS hello from 127.0.0.2:")
    assert server.count("DTLS hello from ") == 1
    assert server.count("half-open DTLS handshake of ") == 1
