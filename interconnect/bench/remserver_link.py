#!/usr/bin/python3
"""AUTO connection set-up between two runtimes in two network namespaces joined by a veth pair,
beside one plain CoAP round trip between the same namespaces in the same run.

One runtime advertises app 6 (a server process on its pipe, then a legacy app of the same id that
takes its reports) in the far namespace; the other connects to it through a legacy client app in
this namespace, with mounts of its own. Each round the client app requests an AUTO connection and
both apps accept as soon as they hear of it; the set-up time runs from the request written to the
pipe to the connected result read from it. Figures (median and slowest, milliseconds):
  * first time: pairing and authentication (the connecting runtime starts afresh, without a
    stored key, for each of these rounds);
  * with the stored key: authentication only (connect, disconnect, connect again);
  * baseline: one CoAP request and its answer from this namespace to the advertising runtime's
    governor (a read of its id hash), the floor of every exchange the set-up makes.

Run inside the namespace runner, with BIN_DIR naming the built ruxruntime:

    testing/nsrun env BIN_DIR=build/bin PYTHONPATH=testing /usr/bin/python3 interconnect/bench/remserver_link.py [N]

N rounds with the stored key (default 20), a third of them (at least one) first times; the
baseline takes 10 N round trips.
"""
import os
import socket
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from private_mounts import in_own_namespace, own_dev_entries, private_tmpfs
from veth_pair import VethPair
from conftest import Syslog
from app_runtimes import (DISCONNECTION, FOUND, INITIATED, RESULT, FarDaemon, LegacyApp, NearDaemon,
                          ServerApp)
from phone_peer.attributes import Phone, coap_message

NEAR, FAR = "10.231.17.1", "10.231.17.2"
APP = 6


def ms(seconds):
    return seconds * 1000.0


def row(label, samples):
    values = sorted(ms(s) for s in samples)
    print("%-58s median %8.2f ms   slowest %8.2f ms   (%d)" % (label, statistics.median(values), values[-1],
                                                               len(values)), flush=True)


def connect(srv, cli):
    """One AUTO set-up, both apps accepting at once: the seconds from the request to CONNECTED."""
    start = time.monotonic()
    cli.request(cli.ep)
    cli.next(INITIATED)
    other = srv.next(INITIATED)
    srv.accept(other["app_end_point_id"])
    cli.accept(cli.ep)
    assert cli.next(RESULT).get("app_result", 0) == 0
    took = time.monotonic() - start
    assert srv.next(RESULT).get("app_result", 0) == 0
    return took, other["app_end_point_id"]


def disconnect(srv, cli, near_id):
    cli.disconnect(cli.ep)
    assert cli.next(DISCONNECTION)["app_end_point_id"] == cli.ep
    assert srv.next(DISCONNECTION)["app_end_point_id"] == near_id


def start_connecting(syslog, work):
    """A connecting runtime without stored keys and its client app, once it found the other."""
    near = NearDaemon(syslog, tempfile.mkdtemp(dir=work))
    near.wait_listening()
    near.app = LegacyApp(APP, path=near.pipe)
    near.app.ep = near.app.next(FOUND, timeout=60)["app_end_point_id"]
    return near


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    if not in_own_namespace():
        sys.exit("run it inside testing/nsrun (see the comment at the top)")
    private_tmpfs("/run")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind("/tmp/devlog")
    open("/tmp/console", "w").close()
    own_dev_entries({"log": "/tmp/devlog", "console": "/tmp/console"})
    syslog = Syslog(sock)
    work = tempfile.mkdtemp(prefix="remserver-link")
    with open(os.path.join(work, "rvget_did"), "w") as f:
        f.write("blt.3.1abcd9876")
    with open(os.path.join(work, "rvget_uid"), "w") as f:
        f.write("12345")
    testing = os.path.join(HERE, "..", "..", "testing")
    os.environ["PATH"] = os.path.join(testing, "rux_stubs") + ":" + os.environ["PATH"]
    os.environ["RUX_STUB_CONTROL"] = work

    with VethPair(near=NEAR, far=FAR, name="rsb") as pair:
        far = FarDaemon(syslog, pair.run)
        near = None
        try:
            far.wait_listening()
            server = ServerApp()
            srv = LegacyApp(APP, role=1)
            far.wait(r"AppManager: DoRegisterApp: updated server appId 6")

            coap = Phone(FAR, 56666)
            trips = []
            for _ in range(10 * rounds):
                start = time.monotonic()
                answer, _ = coap.batch(coap_message(0, 4))
                trips.append(time.monotonic() - start)
                assert answer.status in (204, 205), answer.status
            coap.close()

            first, stored = [], []
            for _ in range(max(1, rounds // 3)):
                if near is not None:
                    near.app.close()
                    near.stop()
                near = start_connecting(syslog, work)
                took, near_id = connect(srv, near.app)
                first.append(took)
                disconnect(srv, near.app, near_id)
            for _ in range(rounds):
                took, near_id = connect(srv, near.app)
                stored.append(took)
                disconnect(srv, near.app, near_id)

            row("baseline, one CoAP round trip between the namespaces:", trips)
            row("AUTO set-up, first time (pairing + authentication):", first)
            row("AUTO set-up, with the stored key (authentication only):", stored)
            srv.close()
            server.close()
        finally:
            if near is not None:
                near.stop()
            far.stop()


if __name__ == "__main__":
    main()
