#!/usr/bin/python3
"""Latency of the road of one request, beside the floor of the same hops measured in the same run.

Every program real: the broker, the hub, ostrel on the NXP coordinator emulator with a joined plug
(at its deployment log level, "error"), tirrow and the cloud-client emulator. Each round the cloud
sends "set_device_prop" switching the plug, and, in random order with it, a probe through a
do-nothing chain of the same hops:

    cloud socket -> hub -> a client registered for the probe -> the same broker
                 -> a subscriber -> a pty (read by this process, as the emulator reads its line)

The client and the subscriber are two processes of the C relay floor_relay (testing/), one poll loop
and libmosquitto each as in tirrow and ostrel, that pass the bytes on and do nothing else, so the
chain is what the road costs before any program does its work. Figures over N rounds (p50 with
the lowest and highest p50 of ten runs of consecutive rounds in brackets, p99; N at least 200,
requests spaced 250 ms with +-50 ms of jitter so they do not lock onto a timer's tick):
  * cloud -> frame: the cloud emulator writing the request to the On/Off frame arriving on the
    emulator's end of the coordinator line, beside the floor (cloud -> probe on its pty);
  * of which cloud -> zigbee/recv (hub, tirrow, broker) and zigbee/recv -> frame (ostrel), split
    where the broker hands the message to a further subscriber, beside the same split of the floor
    (cloud -> the probe's topic, then on to the pty). That subscriber subscribes before ostrel and
    the floor's relay do, and the broker hands a message to its subscribers in the order they
    subscribed; its socket stamps each arrival in the kernel (SO_TIMESTAMPNS), during the broker's
    send. So the split lies before the hand-over to ostrel or to the relay, and neither part can
    come out negative. (Stamped when a thread of this process got to read it, or handed over after
    ostrel, the split came later than the frame whenever this process or the broker was slow to
    run, and the second part came out negative.) The kernel's stamp is on the system clock, taken
    onto the monotonic clock at the read;
  * cloud -> answer: the same request to its answer arriving back at the cloud emulator.
A round whose stamp does not come within 3 s (stretched) while its message did (the frame is on
the line, the monitor has no record of the write before it) is a miss; a message that never came
(no frame, no answer, a probe not on the pty) is lost, a fault of the road. Both are said with
their round and counted at the end, and the run goes on; a loss makes the exit status 1.
Each ratio to the floor at p50 is taken run by run (the median, lowest and highest of the ten
runs' ratios); the one at p99, which needs all rounds' samples, over all rounds pooled.
The frame's own transmission time at 115200 baud, 8N1, is printed apart: it is computed, not
measured (a pty has no speed), and the emulator's line adds none of it.

Before the rounds, with the road up and quiet, the idle cost of ostrel, tirrow and the hub (the
baseline) over IDLE_S seconds: wake-ups (voluntary context switches of all threads), private dirty
memory, and the bytes ostrel adds to its log at logLevel "error" (none is the goal) beside all the
bytes it wrote anywhere (the kernel's wchar: the log, syslog, sockets, files).

Run inside the namespace runner, pinned, with BIN_DIR naming the built programs (hub,
zigbee_controller, gateway and floor_relay):

    taskset -c 0,1 testing/nsrun env BIN_DIR=build/bin PYTHONPATH=testing \\
        /usr/bin/python3 gateway/bench/road_latency.py [N] [--idle S] [--settle S]

--idle S measures the idle cost over S seconds (default 10), after --settle S seconds (default 3) for
the start-up exchanges. BENCH_QUICK=1 in the environment makes it a check that the road works: 5
rounds and 1 s idle unless --idle is given, figures that mean little.
"""
import json
import os
import random
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

LINE_BYTES_PER_S = 115200 / 10
PROBE_METHOD = "road_floor_probe"
PROBE_TOPIC = "road/floor"
HUB_SOCKET = "/tmp/hovo_agent.socket"
BROKER = ("127.0.0.1", 1883)
QUICK = bool(os.environ.get("BENCH_QUICK"))
IDLE_SETTLE_S = 3
IDLE_S = 1 if QUICK else 10
# Waits for what should come stretch on a slow or loaded machine (as the tests' waits do); the
# figures are measured times, which no wait bounds.
TIME_SCALE = float(os.environ.get("TEST_TIME_SCALE", "1"))


# ---------------------------------------------------------------- a minimal MQTT 3.1.1 client

def _remaining_length(n):
    out = bytearray()
    while True:
        byte, n = n % 128, n // 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _packet(kind, body):
    return bytes((kind,)) + _remaining_length(len(body)) + body


def _text(s):
    b = s.encode()
    return struct.pack(">H", len(b)) + b


# SO_TIMESTAMPNS (and its control message) on Linux; Python's socket module does not name it.
SO_TIMESTAMPNS = 35


def realtime_lead():
    """How far the system clock is ahead of the monotonic clock, read between two monotonic reads
    close together. Read one after the other, a thread switch between the two reads (another
    thread holding the interpreter, for a few milliseconds) put a stamp that much earlier, before
    the request that caused the message."""
    best = None
    for _ in range(20):
        m1 = time.monotonic()
        real = time.clock_gettime(time.CLOCK_REALTIME)
        m2 = time.monotonic()
        if best is None or m2 - m1 < best[0]:
            best = (m2 - m1, real - (m1 + m2) / 2)
        if m2 - m1 < 20e-6:
            break
    return best[1]


class RawMqtt:
    """One connection to the broker with hand-built packets: QoS 0 publish and subscribe. With
    `stamped`, the kernel stamps what arrives, and `messages` gives the stamp of the read that
    completed each message."""

    def __init__(self, client_id, stamped=False):
        self.sock = socket.create_connection(BROKER)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.stamped = stamped
        if stamped:
            self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.buf = b""
        self.at = None  # the monotonic time the last read's bytes arrived
        self.kernel_stamp = False  # whether the kernel stamped that read
        self.unstamped = 0  # messages stamped by this process instead
        # Keep-alive 0: the chain's subscriber never sends, and a broker drops a client silent for
        # 1.5 keep-alive periods (a home run probes it for far longer than a bench round).
        self.sock.sendall(_packet(0x10, _text("MQTT") + bytes((4, 0x02)) + struct.pack(">H", 0) + _text(client_id)))
        kind, body = self.read()
        if kind != 0x20 or body[1] != 0:
            raise RuntimeError("broker refused %s" % client_id)

    def publish(self, topic, payload):
        self.sock.sendall(_packet(0x30, _text(topic) + payload))

    def subscribe(self, topic):
        self.sock.sendall(_packet(0x82, struct.pack(">H", 1) + _text(topic) + b"\x00"))
        while self.read()[0] != 0x90:
            pass

    def read(self):
        """The next packet: (type byte with flags cleared, body)."""
        while True:
            if len(self.buf) >= 2:
                n, mult, i = 0, 1, 1
                while i < len(self.buf):
                    n += (self.buf[i] & 0x7F) * mult
                    mult *= 128
                    if not self.buf[i] & 0x80:
                        break
                    i += 1
                else:
                    i = None
                if i is not None and len(self.buf) >= i + 1 + n:
                    kind, body = self.buf[0] & 0xF0, self.buf[i + 1:i + 1 + n]
                    self.buf = self.buf[i + 1 + n:]
                    return kind, body
            data, ancillary, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(16) if self.stamped else 0)
            if not data:
                raise ConnectionError("broker closed")
            self.at, self.kernel_stamp = time.monotonic(), False
            for level, kind, stamp in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(stamp) >= 16:
                    sec, nsec = struct.unpack("qq", stamp[:16])
                    self.at = sec + nsec / 1e9 - realtime_lead()
                    self.kernel_stamp = True
            self.buf += data

    def messages(self):
        """Yields (topic, payload, arrival time) of every PUBLISH received."""
        while True:
            kind, body = self.read()
            if kind == 0x30:
                self.unstamped += self.stamped and not self.kernel_stamp
                tlen = struct.unpack(">H", body[:2])[0]
                yield body[2:2 + tlen].decode(), body[2 + tlen:], self.at


# ---------------------------------------------------------------- the do-nothing chain

class Floor:
    """The chain's two relay processes and the pty's far end, read by a thread of this process."""

    def __init__(self):
        from program import bin_path

        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        self.arrived = {}  # probe id -> arrival time
        self.cond = threading.Condition()
        relay = bin_path("floor_relay")
        self.procs = []
        for args in (["hub", HUB_SOCKET, PROBE_METHOD, PROBE_TOPIC], ["line", os.ttyname(self.slave), PROBE_TOPIC]):
            p = subprocess.Popen([relay] + args, stdout=subprocess.PIPE, text=True)
            self.procs.append(p)
            if p.stdout.readline().strip() != "ready":
                raise RuntimeError("floor chain did not start: %s" % args)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = b""
        while True:
            r, _, _ = select.select([self.master], [], [], 0.05)
            if not r:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            at = time.monotonic()
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                try:
                    probe = json.loads(line)["id"]
                except (ValueError, KeyError, TypeError):
                    continue
                with self.cond:
                    self.arrived[probe] = at
                    self.cond.notify_all()

    def wait(self, probe, timeout=3.0):
        with self.cond:
            self.cond.wait_for(lambda: probe in self.arrived, timeout * TIME_SCALE)
            return self.arrived.get(probe)

    def close(self):
        for p in self.procs:
            p.kill()
            p.wait()
        os.close(self.master)
        os.close(self.slave)


class Monitor:
    """A further subscriber of zigbee/recv and of the floor's topic: when each message left the
    broker, stamped by the kernel."""

    def __init__(self):
        self.mq = RawMqtt("road-monitor", stamped=True)
        self.mq.subscribe("zigbee/recv")
        self.mq.subscribe(PROBE_TOPIC)
        self.seen = []  # (arrival time, topic, payload)
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for topic, payload, at in self.mq.messages():
                with self.cond:
                    self.seen.append((at, topic, payload))
                    self.cond.notify_all()
        except (ConnectionError, OSError):
            return

    def first_after(self, t0, topic, mark, timeout=3.0):
        """The arrival of the first message on the topic since t0 whose payload holds mark."""
        def find():
            return next((at for at, t, p in self.seen if at >= t0 and t == topic and mark in p), None)
        with self.cond:
            self.cond.wait_for(lambda: find() is not None, timeout * TIME_SCALE)
            return find()


# ---------------------------------------------------------------- the run

def pct(samples, q):
    s = sorted(samples)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


RUNS = 10


def run_p50s(samples, parts=RUNS):
    """The p50 of each of up to `parts` runs of consecutive rounds."""
    n = min(parts, len(samples))
    return [pct(samples[len(samples) * k // n:len(samples) * (k + 1) // n], 0.5) for k in range(n)]


def spread(samples):
    """The lowest and highest p50 (ms) of the runs of consecutive rounds."""
    p50s = run_p50s(samples)
    return "[%.3f-%.3f]" % (1e3 * min(p50s), 1e3 * max(p50s))


def row(name, samples, floor=None):
    if not samples:
        print("%-26s no samples" % name)
        return
    text = "%-26s p50 %7.3f ms %-15s p99 %7.3f ms" % (name, 1e3 * pct(samples, 0.5), spread(samples),
                                                     1e3 * pct(samples, 0.99))
    if floor:
        # Road and floor take turns in every round, so each run of rounds gives a ratio of its own
        # p50s; the p99 needs every round's sample, so its ratio is over all rounds pooled.
        ratios = sorted(a / b for a, b in zip(run_p50s(samples), run_p50s(floor)))
        text += "   floor p50 %6.3f ms %-15s p99 %6.3f ms   x floor: p50 %.2f [%.2f-%.2f] run by run, p99 %.1f pooled" % (
            1e3 * pct(floor, 0.5), spread(floor), 1e3 * pct(floor, 0.99),
            pct(ratios, 0.5), ratios[0], ratios[-1], pct(samples, 0.99) / pct(floor, 0.99))
    print(text)


def take_option(argv, name, default):
    """The value of "name S" in argv (taken out of it), or the default."""
    if name not in argv:
        return default
    i = argv.index(name)
    value = float(argv[i + 1])
    del argv[i:i + 2]
    return value


def idle_cost(road):
    """Wake-ups, private dirty memory and ostrel's log growth while the road is up and quiet."""
    from idle_cost import private_dirty_kib, switches

    time.sleep(IDLE_SETTLE_S)  # the start-up exchanges and their answers are over
    procs = {"ostrel": road.ostrel, "tirrow": road.tirrow, "hub (baseline)": road.hub}
    woke = {name: switches(p.pid) for name, p in procs.items()}
    log_size = os.path.getsize(road.ostrel.log_path)
    wrote = written_bytes(road.ostrel.pid)
    time.sleep(IDLE_S)
    print("idle over %g s, the road up and quiet:" % IDLE_S)
    for name, p in procs.items():
        n = switches(p.pid) - woke[name]
        print("  %-15s wake-ups %5.1f/s  private dirty %5d KiB" % (name, n / IDLE_S, private_dirty_kib(p.pid)))
    print("  ostrel at logLevel error: its log grew by %d bytes, all its writes %d bytes"
          % (os.path.getsize(road.ostrel.log_path) - log_size, written_bytes(road.ostrel.pid) - wrote))


def written_bytes(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return -1


def main():
    from private_mounts import private_tmpfs
    from test_road_with_ostrel import ON_OFF_CMD, PLUG, ZB_DATA, Road
    from program import Program, wait_for

    class QuietRoad(Road):
        """The test's road with ostrel at the log level of a deployed gateway, and the splitting
        subscriber on the broker before ostrel."""
        monitor = None

        def start_ostrel(self):
            if self.monitor is None:
                self.monitor = Monitor()
            conf = os.path.join(ZB_DATA, "..", "ostrel.conf")
            with open(conf, "w") as f:
                f.write("chip:jn5169\nnxp_uart:%s\ndataPath:%s/\nlogLevel:error\n" % (self.emu.path, ZB_DATA))
            subscribed = self.broker.log_text().count("zigbee/recv")
            prog = Program("ostrel", "-f", conf)
            assert wait_for(lambda: self.broker.log_text().count("zigbee/recv") > subscribed or not prog.running(),
                            timeout=8), prog.log()[-3000:]
            assert self.emu.wait_frame(0x6FF3, timeout=8) is not None, prog.log()[-3000:]
            return prog

    global IDLE_S, IDLE_SETTLE_S
    argv = sys.argv[1:]
    IDLE_S = take_option(argv, "--idle", IDLE_S)
    IDLE_SETTLE_S = take_option(argv, "--settle", IDLE_SETTLE_S)
    rounds = 5 if QUICK else max(int(argv[0]) if argv else 200, 200)
    private_tmpfs("/var")
    road = QuietRoad()
    monitor, floor = road.monitor, None
    try:
        idle_cost(road)
        floor = Floor()
        # Arrival time of each answer at the cloud emulator, stamped by its reading thread.
        answer_at = {}
        received = road.cloud.received
        put = received.put

        def stamped_put(item, *a, **kw):
            if isinstance(item.obj, dict) and "id" in item.obj:
                answer_at[item.obj["id"]] = time.monotonic()
            put(item, *a, **kw)
        received.put = stamped_put

        # A stamp that did not come in time (the message itself came) is a miss; a message that did
        # not come at all is lost, a fault. Either is counted, said with its round, and the run goes on.
        missed, lost = {}, {}

        def tally(counts, what, i):
            counts[what] = counts.get(what, 0) + 1
            print("round %d: %s" % (i, what), file=sys.stderr)

        to_frame, to_recv, recv_to_frame, to_answer = [], [], [], []
        floor_s, floor_to_topic, floor_topic_to_pty = [], [], []
        frame_bytes = 0
        rng = random.Random(2026)
        for i in range(rounds):
            for kind in rng.sample(("road", "floor"), 2):
                time.sleep(rng.uniform(0.100, 0.150))  # two gaps a round: 250 ms +- 50 ms
                if kind == "floor":
                    probe = 900000 + i
                    t0 = time.monotonic()
                    road.cloud.send({"id": probe, "method": PROBE_METHOD,
                                     "params": {"sid": PLUG, "channel_0": "on" if i % 2 == 0 else "off"}})
                    at = floor.wait(probe)
                    topic_at = monitor.first_after(t0, PROBE_TOPIC, b"%d" % probe)
                    if at is None:
                        tally(lost, "probe lost: it never reached the floor's pty", i)
                    elif topic_at is None:
                        tally(missed, "probe on the pty, the monitor's stamp of its topic missing", i)
                    if at is not None:
                        floor_s.append(at - t0)
                    if at is not None and topic_at is not None:
                        floor_to_topic.append(topic_at - t0)
                        floor_topic_to_pty.append(at - topic_at)
                    continue
                road.emu.clear()
                req = 10000 + i
                t0 = time.monotonic()
                road.cloud.send({"id": req, "method": "set_device_prop",
                                 "params": {"sid": PLUG, "channel_0": "on" if i % 2 == 0 else "off"}})
                frame = road.emu.wait_frame(ON_OFF_CMD)
                recv_at = monitor.first_after(t0, "zigbee/recv", b'"write"')
                answer = road.first(lambda m, req=req: m.get("id") == req and ("result" in m or "error" in m))
                if frame is None:
                    tally(lost, "write lost: no On/Off frame" + ("" if recv_at else ", nor a write on zigbee/recv"), i)
                elif recv_at is None:
                    # ostrel had it from the broker, which sends a message to its subscribers alike:
                    # the write was published, the monitor's record of it is what is missing.
                    tally(missed, "frame on the line, the monitor's stamp of the write on zigbee/recv missing", i)
                if answer is None:
                    tally(lost, "answer lost: none came back to the cloud", i)
                if frame is not None:
                    to_frame.append(frame.at - t0)
                    frame_bytes = len(frame.raw)
                if frame is not None and recv_at is not None:
                    to_recv.append(recv_at - t0)
                    recv_to_frame.append(frame.at - recv_at)
                if answer is not None:
                    to_answer.append(answer_at.pop(req) - t0)
                road.seen.clear()
            with monitor.cond:
                monitor.seen.clear()

        cpus = sorted(os.sched_getaffinity(0))
        print("%d rounds on CPUs %s, requests spaced 250 ms +- 50 ms, floor probes between them"
              % (rounds, ",".join(map(str, cpus))))
        row("cloud -> frame", to_frame, floor_s)
        row("  cloud -> zigbee/recv", to_recv, floor_to_topic)
        row("  zigbee/recv -> frame", recv_to_frame, floor_topic_to_pty)
        row("cloud -> answer", to_answer)
        if monitor.mq.unstamped:
            print("(%d messages at the splitting subscriber lacked the kernel's stamp: stamped at the read)"
                  % monitor.mq.unstamped)
        print("frame wire time (computed: %d bytes at 115200 baud, 8N1): %.3f ms"
              % (frame_bytes, 1e3 * frame_bytes / LINE_BYTES_PER_S))
        print("stamps missed: %d of %d rounds%s" % (sum(missed.values()), rounds,
                                                  "".join("; %d %s" % (n, w) for w, n in missed.items())))
        print("messages lost: %d%s" % (sum(lost.values()), "".join("; %d %s" % (n, w) for w, n in lost.items())))
    finally:
        monitor.mq.sock.close()
        if floor is not None:
            floor.close()
        road.close()
    if lost:
        sys.exit("road_latency: messages lost, a fault of the road (see the rounds above)")


if __name__ == "__main__":
    main()
