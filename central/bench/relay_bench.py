"""brivel_lite's relay from the hub to the primary, beside the hub's own forwarding, in one run.

    BIN_DIR=build/bin testing/nsrun --pid --tmpfs /dev/shm /usr/bin/python3 central/bench/relay_bench.py

It starts the real hovo_agent (offline) and brivel_lite, with testing/runtime_emulator.py on the
runtime's pipe playing the runtime and a primary that brivel_lite connects to. A hub client at
address 4 sends device reports with _to 128; the time from its send to the moment the emulator has
read the block's fragment off the pipe is the relay latency. The baseline is the hub alone: the
same packet with _to 16 to a second hub client (one way, and the round trip back). Then a burst of
--messages reports with at most --window in flight gives the sustained rates of both roads.
Figures vary with the machine's load: compare the ratio, not the numbers.
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import rux_ipc  # noqa: E402
from private_mounts import private_tmpfs  # noqa: E402
from conftest import Primary, write_identity  # noqa: E402
from hub_client import HubClient  # noqa: E402
from private_mounts import in_own_namespace  # noqa: E402
from program import Program, wait_for, wait_for_unix_socket  # noqa: E402
from runtime_emulator import CLIENT_BLOCK, RuntimeEmulator, split_fragment  # noqa: E402


class TimedEmulator(RuntimeEmulator):
    """Notes when each block fragment was read off the pipe, by the report's sequence number."""

    def __init__(self):
        super().__init__()
        self.arrived = {}
        self.arrival = threading.Condition()
        self.keep = True  # recorded frames kept until connected

    def _answer(self, rec):
        now = time.perf_counter()
        if rec.msg_class == rux_ipc.CLASS_CLIENT and rec.msg_type == CLIENT_BLOCK and rec.params:
            header, body = split_fragment(rec.params["ruxBlock"]["data"])
            if header["offset"] == 0 and header["total_len"] == len(body):
                pub = rux_ipc.decode("brivel.PbMipsPub", rux_ipc.decode("brivel.PbLinkData", body)["data"])
                seq = json.loads(pub["payload"])["params"][0]["seq"]
                with self.arrival:
                    self.arrived[seq] = now
                    self.arrival.notify_all()
        if not self.keep:
            with self.cond:  # the recorded frames are not needed any more: keep memory flat
                self.received.clear()
        super()._answer(rec)


def report(seq, to):
    return json.dumps({"_to": to, "id": seq + 1, "method": "properties_changed",
                       "params": [{"did": "velk.158d000112", "siid": 2, "piid": 1, "value": seq % 100,
                                   "seq": seq}]}, separators=(",", ":")).encode()


def latencies(send, wait, count):
    out = []
    for seq in range(count):
        t0 = time.perf_counter()
        send(seq)
        out.append((wait(seq) - t0) * 1e6)
    return out


def summary(values):
    values = sorted(values)
    return "mean %7.1f  p50 %7.1f  p99 %7.1f us" % (statistics.mean(values), values[len(values) // 2],
                                                     values[int(len(values) * 0.99)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=2000, help="latency samples per road")
    parser.add_argument("--messages", type=int, default=20000, help="reports in each burst")
    parser.add_argument("--window", type=int, default=64, help="reports in flight at most")
    args = parser.parse_args()
    if not in_own_namespace():
        sys.exit("run it inside testing/nsrun --pid --tmpfs /dev/shm (fixed socket paths)")
    os.environ.setdefault("BIN_DIR", "build/bin")
    env = dict(os.environ, HOVO_LOG_FILE="/tmp/brivel_lite.log", HOVO_LOG_LEVEL="info",
               PATH="/tmp/bench-bin:" + os.environ["PATH"])
    os.makedirs("/tmp/bench-bin", exist_ok=True)
    for name in ("killall", "ruxipd.sh", "pkill"):
        with open("/tmp/bench-bin/" + name, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod("/tmp/bench-bin/" + name, 0o755)

    private_tmpfs("/run")  # the program's pid file, apart from the machine's
    hub = Program("hovo_agent", "-O")
    wait_for_unix_socket("/tmp/hovo_agent.socket")
    emu = TimedEmulator().start()
    write_identity()
    lite = Program("brivel_lite", env=env)
    gw, peer = HubClient(), HubClient()
    gw.bind(4)
    peer.bind(16)
    primary = Primary(emu)
    primary.connect()
    assert wait_for(lambda: "connected to the primary" in open("/tmp/brivel_lite.log").read(), 10)
    emu.keep = False
    while True:  # the subscription request and the device list request
        try:
            gw.recv(timeout=0.5)
        except TimeoutError:
            break

    def hub_wait(seq):
        while True:
            msg = json.loads(peer.recv_raw())
            if msg["params"][0]["seq"] == seq:
                return time.perf_counter()

    def relay_wait(seq):
        with emu.arrival:
            emu.arrival.wait_for(lambda: seq in emu.arrived, 10)
            return emu.arrived[seq]

    def hub_round_trip(seq):
        gw.send_raw(report(seq, 16))
        peer.send_raw(peer.recv_raw().replace(b'"_from":4', b'"_to":4'))
        gw.recv_raw()
        return time.perf_counter()

    n = args.rounds
    hub_one = latencies(lambda s: gw.send_raw(report(s, 16)), hub_wait, n)
    hub_rt = latencies(lambda s: None, hub_round_trip, n)
    relay = latencies(lambda s: gw.send_raw(report(s, 128)), relay_wait, n)
    print("latency, %d samples each" % n)
    print("  hub alone, 4 -> 16 one way     %s" % summary(hub_one))
    print("  hub alone, 4 -> 16 -> 4        %s" % summary(hub_rt))
    print("  hub -> brivel_lite -> pipe     %s" % summary(relay))
    print("  ratio relay / hub one way      %.2f (mean)" % (statistics.mean(relay) / statistics.mean(hub_one)))

    def burst(to, received):
        base = n + (0 if to == 16 else args.messages + 1)
        t0 = time.perf_counter()
        for i in range(args.messages):
            while i - received() >= args.window:
                time.sleep(0.0002)
            gw.send_raw(report(base + i, to))
        while received() < args.messages:
            time.sleep(0.001)
        return args.messages / (time.perf_counter() - t0)

    got = [0]

    def drain():
        while got[0] < args.messages:
            peer.recv_raw()
            got[0] += 1
    t = threading.Thread(target=drain, daemon=True)
    t.start()
    hub_rate = burst(16, lambda: got[0])
    first = len(emu.arrived)
    relay_rate = burst(128, lambda: len(emu.arrived) - first)
    print("sustained rate, %d reports, window %d" % (args.messages, args.window))
    print("  hub alone, 4 -> 16             %8.0f msg/s" % hub_rate)
    print("  hub -> brivel_lite -> pipe     %8.0f msg/s" % relay_rate)
    print("  ratio relay / hub              %.2f" % (relay_rate / hub_rate))

    for c in (gw, peer):
        c.close()
    lite.stop(timeout=10)
    emu.stop()
    hub.stop()


if __name__ == "__main__":
    main()
