"""Figures of the phone's CoAP leg between two namespaces joined by a veth pair: the phone's own
codec (phone_peer.coap) against libcoap's coap-server, the baseline that the phone road through
the runtime is read against. Measured, plain and over dtls_relay's DTLS-PSK:
  - one confirmable round trip (GET of a short resource): p50 and p99;
  - the same bytes up in 1024-byte Block1 pieces (PUT) and back in Block2 pieces (GET): MB/s,
    checked by digest.
Then the phone road itself (road_bench.py over the road test's fixtures: the real ruxruntime,
brivel_lite and the client program, the phone across the same kind of veth pair with its link
under DTLS-PSK): the phone's device-list round trip to brivel_lite beside the plain and DTLS
round trips, and blocks between the client program and the phone beside the Block1/Block2
figures, as ratios to the DTLS baseline. Run through scripts/bench_phone.sh, which makes the
namespace and builds the programs."""
import argparse
import hashlib
import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from phone_peer import coap  # noqa: E402
from program import bin_path, wait_for  # noqa: E402
from veth_pair import VethPair  # noqa: E402

KEY = os.urandom(16)  # this run's PSK, handed to coap-server and the relay, printed nowhere
IDENTITY = "bench-phone"
RELAY_LOCAL = 15683
SZX = 6
SIZE = 1 << (SZX + 4)
RESOURCE = b"example_data"


class Client:
    """Confirmable exchanges with retransmission; one token per transfer."""

    def __init__(self, addr, timeout=1.0, tries=6):
        self.addr, self.timeout, self.tries = addr, timeout, tries
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.mid = 0x2000
        self.token = 0

    def exchange(self, code, opts, payload=b"", token=b"t"):
        self.mid = (self.mid + 1) & 0xFFFF
        raw = coap.encode(coap.CON, code, self.mid, token, opts, payload)
        for _ in range(self.tries):
            self.sock.sendto(raw, self.addr)
            self.sock.settimeout(self.timeout)
            try:
                while True:
                    m = coap.Message(self.sock.recvfrom(4096)[0])
                    if m.mid == self.mid and m.type == coap.ACK:
                        return m
            except socket.timeout:
                continue
        raise TimeoutError(f"no answer from {self.addr}")

    def next_token(self):
        self.token += 1
        return self.token.to_bytes(4, "big")

    def put(self, body):
        token = self.next_token()
        num = 0
        while True:
            more = (num + 1) * SIZE < len(body)
            opts = [(coap.URI_PATH, RESOURCE), (coap.BLOCK1, coap.block(num, more, SZX))]
            if num == 0:
                opts.append((coap.SIZE1, coap.uint(len(body))))
            m = self.exchange(coap.PUT, opts, body[num * SIZE:(num + 1) * SIZE], token)
            if m.status // 100 != 2:
                raise RuntimeError(f"PUT block {num}: {m.status}")
            if not more:
                return
            num += 1

    def get(self):
        token = self.next_token()
        out = bytearray()
        num = 0
        while True:
            m = self.exchange(coap.GET, [(coap.URI_PATH, RESOURCE), (coap.BLOCK2, coap.block(num, False, SZX))],
                              token=token)
            if m.status != 205:
                raise RuntimeError(f"GET block {num}: {m.status}")
            out += m.payload
            b2 = m.opt(coap.BLOCK2)
            if b2 is None or not coap.read_block(b2)[1]:
                return bytes(out)
            num += 1


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def measure(host, port, rounds, sizes):
    """Runs in the phone's namespace; prints one JSON line of figures."""
    c = Client((host, port))
    for _ in range(5):  # warm-up (and the DTLS handshake through the relay)
        c.exchange(coap.GET, [(coap.URI_PATH, b"time")])
    rtts = []
    for _ in range(rounds):
        t = time.perf_counter_ns()
        c.exchange(coap.GET, [(coap.URI_PATH, b"time")])
        rtts.append((time.perf_counter_ns() - t) / 1000)
    out = {"p50_us": percentile(rtts, 50), "p99_us": percentile(rtts, 99), "blocks": {}}
    for size in sizes:
        body = os.urandom(size)
        t = time.perf_counter()
        c.put(body)
        up = time.perf_counter() - t
        t = time.perf_counter()
        back = c.get()
        down = time.perf_counter() - t
        if hashlib.sha256(back).digest() != hashlib.sha256(body).digest():
            raise RuntimeError(f"{size} bytes came back changed")
        out["blocks"][size] = [size / up / 1e6, size / down / 1e6]
    print(json.dumps(out), flush=True)


def run_measure(pair, host, port, rounds, sizes):
    argv = pair.run([sys.executable, os.path.abspath(__file__), "--measure", host, str(port),
                     "--rounds", str(rounds), "--sizes", ",".join(map(str, sizes))])
    done = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def coap_answers(host, port):
    try:
        c = Client((host, port), timeout=0.2, tries=1)
        return c.exchange(coap.GET, [(coap.URI_PATH, b"time")]).type == coap.ACK
    except (OSError, TimeoutError):
        return False


def size_name(n):
    return f"{n >> 20} MiB" if n >= 1 << 20 else f"{n >> 10} KiB"


def road_figures(rounds, sizes):
    """The phone road's figures, from road_bench.py run by pytest in this namespace."""
    env = dict(os.environ, ROAD_BENCH_ROUNDS=str(rounds), ROAD_BENCH_SIZES=",".join(map(str, sizes)),
               TESTING_DIR=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider",
                           os.path.join(os.path.dirname(os.path.abspath(__file__)), "road_bench.py")],
                          capture_output=True, text=True, timeout=1800, env=env)
    for line in done.stdout.splitlines():
        if line.startswith("road figures "):
            return json.loads(line[len("road figures "):])
    raise RuntimeError("phone road bench failed:\n" + done.stdout[-3000:] + done.stderr[-2000:])


def main():
    p = argparse.ArgumentParser(description="phone leg figures: plain CoAP baseline")
    p.add_argument("--rounds", type=int, default=1000, help="confirmable round trips timed")
    p.add_argument("--sizes", default=f"{64 << 10},{1 << 20},{8 << 20}", help="transfer sizes, bytes")
    p.add_argument("--quick", action="store_true", help="100 round trips, 64 KiB only")
    p.add_argument("--measure", nargs=2, metavar=("HOST", "PORT"), help=argparse.SUPPRESS)
    a = p.parse_args()
    sizes = [int(s) for s in a.sizes.split(",")]
    if a.quick:
        a.rounds, sizes = 100, [64 << 10]
    if a.measure:
        measure(a.measure[0], int(a.measure[1]), a.rounds, sizes)
        return
    with VethPair(name="bph") as pair:
        server = subprocess.Popen(["coap-server-openssl", "-A", pair.near, "-p", "5683", "-k", KEY.hex(),
                                   "-v", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        relay = subprocess.Popen(pair.run([bin_path("dtls_relay"), "--connect", str(RELAY_LOCAL),
                                           f"{pair.near}:5684", "--identity", IDENTITY]),
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # coap-server's PSK is the hex text of KEY, so the relay gets that text's bytes.
            relay.stdin.write(f"{IDENTITY} {KEY.hex().encode().hex()}\n".encode())
            relay.stdin.flush()
            if not wait_for(lambda: coap_answers(pair.near, 5683), 10):
                sys.exit("coap-server does not answer")
            plain = run_measure(pair, pair.near, 5683, a.rounds, sizes)
            dtls = run_measure(pair, "127.0.0.1", RELAY_LOCAL, a.rounds, sizes)
        finally:
            relay.stdin.close()
            relay.terminate()
            server.terminate()
            relay.wait()
            server.wait()
    print(f"phone leg, the phone's CoAP codec against coap-server across a veth pair "
          f"({a.rounds} round trips, {SIZE}-byte blocks)")
    print(f"{'':28}{'plain':>12}{'DTLS-PSK':>12}{'ratio':>8}")
    for key, name in (("p50_us", "round trip p50 (us)"), ("p99_us", "round trip p99 (us)")):
        print(f"{name:28}{plain[key]:12.0f}{dtls[key]:12.0f}{dtls[key] / plain[key]:8.2f}")
    for size in sizes:
        for i, way in enumerate(("Block1 up", "Block2 down")):
            pv, dv = plain["blocks"][str(size)][i], dtls["blocks"][str(size)][i]
            print(f"{way + ' ' + size_name(size) + ' (MB/s)':28}{pv:12.2f}{dv:12.2f}{dv / pv:8.2f}")
    road = road_figures(min(a.rounds, 500), sizes)
    print(f"phone road through ruxruntime, brivel_lite and the client program "
          f"({min(a.rounds, 500)} device-list requests; ratio to the DTLS-PSK baseline)")
    print(f"{'':28}{'road':>12}{'ratio':>8}")
    for key, name in (("p50_us", "device list p50 (us)"), ("p99_us", "device list p99 (us)")):
        print(f"{name:28}{road[key]:12.0f}{road[key] / dtls[key]:8.2f}")
    for size in sizes:
        for i, way in enumerate(("blocks up", "blocks down")):
            rv, dv = road["blocks"][str(size)][i], dtls["blocks"][str(size)][i]
            print(f"{way + ' ' + size_name(size) + ' (MB/s)':28}{rv:12.2f}{rv / dv:8.2f}")


if __name__ == "__main__":
    main()
