"""The asynchronous RPC server's DTLS port after a burst of forged ClientHellos that fills the room
it keeps for half-open handshakes: one hello, or its first fragment, from each of four ports of
twelve addresses, sent once and never followed up. libcoap keeps a session for each until it has
been silent for 30 s; from then on a newcomer (127.0.0.3) is answered, though nothing more comes
from the burst's addresses. Driven by ruxruntime_rpcasync_driver and testing/dtls_hello.py."""
import os
import time

import pytest

import dtls_hello
from line_driver import LineDriver

BIN = os.environ.get("BIN_DIR", "build/bin")
SCALE = float(os.environ.get("TEST_TIME_SCALE", "1"))
PORT = 56694
NEWCOMER = "127.0.0.3"
HELLO_LIFETIME = 30  # libcoap's, for a hello session that hears nothing more


@pytest.fixture
def server():
    d = LineDriver([os.path.join(BIN, "ruxruntime_rpcasync_driver")])
    d.send("start 1")
    assert d.wait("started ").split()[3] == str(PORT)
    yield d
    d.stop(timeout=20)


def test_a_newcomer_is_answered_once_the_bursts_hellos_have_lived_their_time(server):
    held = []
    try:
        burst = time.monotonic()
        for host in range(1, 13):
            held += dtls_hello.half_open("127.0.0.1", PORT, 2, source=f"127.0.2.{host}")
            held += dtls_hello.half_open("127.0.0.1", PORT, 2, source=f"127.0.2.{host}", first_fragment=True)
        took = dtls_hello.newcomer("127.0.0.1", PORT, (HELLO_LIFETIME + 5) * SCALE, source=NEWCOMER)
        # The burst filled the room: the newcomer's hellos were dropped until then.
        server.wait(f"log W DtlsHelloGate: DTLS hello from {NEWCOMER}:")
        assert took is not None, f"no ServerHello for a newcomer within {(HELLO_LIFETIME + 5) * SCALE} s of the burst"
        waited = time.monotonic() - burst
        print(f"newcomer answered {waited:.1f} s after the burst")
        assert waited > HELLO_LIFETIME - 1
    finally:
        for s in held:
            s.close()
