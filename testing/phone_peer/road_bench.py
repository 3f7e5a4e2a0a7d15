"""Figures of the phone road through the real programs, set up by the road test's own fixtures
(tests/test_phone_road.py): the phone's device-list round trip to brivel_lite (p50, p99) and
blocks between the client program and the phone at the given sizes, each way, in MB/s. Run by
bench.py (scripts/bench_phone.sh) as a pytest module; ROAD_BENCH_ROUNDS and ROAD_BENCH_SIZES
steer it, and the figures are one JSON line starting with "road figures "."""
import hashlib
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "tests"))

from line_driver import LineDriver  # noqa: E402
from phone_peer import central  # noqa: E402
from program import bin_path  # noqa: E402
from test_phone_road import (  # noqa: E402,F401 (fixtures)
    brivel_lite, ca, cloud, connect_brivel_lite, first_event, gateway_ns, hub, pattern, phone_account, phone_ns,
    runtime, start_hub, stubs)

ROUNDS = int(os.environ.get("ROAD_BENCH_ROUNDS", "200"))
SIZES = [int(s) for s in os.environ.get("ROAD_BENCH_SIZES", f"{64 << 10},{1 << 20},{8 << 20}").split(",")]


def device_list_round_trip(runtime, stubs, phone_ns):
    with brivel_lite(stubs) as (gw_app, _, local):
        connect_brivel_lite(phone_ns, local)
        _, peer = first_event(phone_ns, gw_app)
        phone_ns.send(f"devlist {ROUNDS} {peer.replace('/', ' ')}")
        line = phone_ns.wait("devlist ", 600)
        fields = dict(w.split("=") for w in line.split()[1:])
        return float(fields["p50_us"]), float(fields["p99_us"])


def blocks_both_ways(phone_ns, tmp_path):
    files = [tmp_path / "warm"]
    files[0].write_bytes(b"warm-up")
    for n in SIZES:
        (tmp_path / f"b{n}").write_bytes(os.urandom(n))
        files.append(tmp_path / f"b{n}")
    argv = [bin_path("ruxclient_road_client"), "--type", central.TEST_SERVICE_TYPE, "--timeout", "900"]
    for f in files:
        argv += ["--send", str(f)]
    for n in SIZES:
        argv += ["--expect", hashlib.sha256(pattern(n)).hexdigest()]
    client = LineDriver(argv)
    try:
        client.wait("connect_status 0 ", 60)
        # Up: each block is sent once the one before has its result, so a block's time runs from
        # the previous block being whole at the phone to this one being whole (this process waits
        # on each line as it comes).
        whole, times = [], []
        for _ in files:
            whole.append(phone_ns.wait("block from=", 600))
            times.append(time.perf_counter())
        up = [n / (times[i + 1] - times[i]) / 1e6 for i, n in enumerate(SIZES)]
        peer = whole[0].split()[1][len("from="):]
        down = []
        for n in SIZES:
            t = time.perf_counter()
            phone_ns.send(f"block d{n} 10 {peer.replace('/', ' ')} {n}")
            got = client.wait("received ", 600)
            down.append(n / (time.perf_counter() - t) / 1e6)
            assert got.endswith(" expected"), got
        assert client.wait("done ", 60) == "done ok"
        return up, down
    finally:
        if client.proc.poll() is None:
            client.proc.kill()
            client.proc.wait()


def test_road_figures(runtime, stubs, phone_ns, tmp_path):
    up, down = blocks_both_ways(phone_ns, tmp_path)
    p50, p99 = device_list_round_trip(runtime, stubs, phone_ns)
    print("road figures " + json.dumps({"p50_us": p50, "p99_us": p99,
                                        "blocks": {str(n): [u, d] for n, u, d in zip(SIZES, up, down)}}))
