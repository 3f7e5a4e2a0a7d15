"""The real ruxruntime from outside, at its default log level with a system log listener on this
namespace's /dev/log, beside a do-nothing pipe server in C (ruxruntime_pipe_floor), both started
and driven by one client in C (ruxruntime_pipe_client), so every timed step costs the client the
same on either side and no interpreter's time is added to both:
  - start: from the spawn to the first answer on the pipe (a version request; the floor echoes it),
    beside the device commands on the start's critical path (the runtime runs rvget_did and
    rvget_uid side by side, then hostname; the client runs them so, read to their end), which the
    start's goal counts apart;
  - pipe request: one request on the pipe answered, p50 and p99, in rounds that alternate between
    the runtime and the floor, both running; and the system log records and bytes the daemon wrote
    per request;
  - the same with idle connections held open to each side beside the one timed (--connections,
    0 and 500 by default: a path whose cost grows with connections shows there), each count's
    ratio to the floor and that ratio beside the one with none, round by round. The floor keeps
    its connections in one epoll set, as the runtime's loop does;
  - idle: wake-ups per second of all the daemon's threads (context switches) and its private dirty
    memory, after start-up has settled.
Each start is repeated --rounds times, beside the floor's; figures are medians over the rounds
with the lowest and highest round in brackets, ratios taken round by round. Give --runtime more
than once to measure several builds side by side. Run it in a namespace of its own with /run
private (the pid file):
  testing/nsrun --tmpfs /run env BIN_DIR=build/bin PYTHONPATH=testing /usr/bin/python3 \\
      interconnect/bench/runtime_daemon.py [--requests N] [--rounds R] [--batches B] [--idle SECONDS]
      [--connections 0,500]
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import rux_ipc
from private_mounts import in_own_namespace, own_dev_entries

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "testing")
FLOOR_PATH = "/tmp/bench-pipe-floor"
# The runtime's start-up commands: the first two side by side, then the third.
START_COMMANDS = ["rvget_did,rvget_uid", "hostname"]


class SyslogListener:
    """The namespace's system log: counts the records and bytes sent to /dev/log."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        path = "/tmp/bench-devlog"
        self.sock.bind(path)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        own_dev_entries({"log": path})
        self.records = 0
        self.bytes = 0
        self.last = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            data = self.sock.recv(65536)
            self.records += 1
            self.bytes += len(data)
            self.last = (self.last + [data])[-5:]

    def count(self):
        time.sleep(0.05)  # records already sent are read
        return self.records, self.bytes


class Client:
    """ruxruntime_pipe_client: one command a line, one answer a line (see pipe_client.c)."""

    def __init__(self, path, env):
        request = rux_ipc.frame(rux_ipc.envelope(7, rux_ipc.CLASS_BASIC_INFO, 2))
        self.proc = subprocess.Popen([path, request.hex()], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)

    def ask(self, line):
        """Sends one command; the words of each answer line until its last (by the command's kind)."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        lines = []
        while True:
            answer = self.proc.stdout.readline().split()
            if not answer or answer[0] == "error":
                raise RuntimeError("ruxruntime_pipe_client: %s: %s" % (line, " ".join(answer) or "ended"))
            lines.append(answer)
            if answer[0] != "round":
                return lines

    def start(self, name, path, argv):
        """(pid, milliseconds from the spawn to the first answer)."""
        words = self.ask(" ".join(["start", name, path] + argv))[0]
        return int(words[2]), float(words[3])

    def requests(self, rounds, count, names):
        """{name: [(p50 us, p99 us) of each round]}."""
        out = {name: [] for name in names}
        for words in self.ask("requests %d %d %s" % (rounds, count, " ".join(names)))[:-1]:
            out[words[2]].append((float(words[3]), float(words[4])))
        return out

    def commands(self, groups):
        return float(self.ask(" ".join(["commands"] + groups))[0][1])

    def hold(self, name, count):
        self.ask("hold %s %d" % (name, count))

    def stop(self, name):
        self.ask("stop " + name)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def switches(pid):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_accepted(pid, fds, timeout=30.0):
    """Waits until the server holds at least fds descriptors (the idle connections accepted)."""
    end = time.monotonic() + timeout * float(os.environ.get("TEST_TIME_SCALE", "1"))
    while open_fds(pid) < fds:
        if time.monotonic() > end:
            sys.exit("runtime_daemon.py: pid %d accepted only %d of %d descriptors" % (pid, open_fds(pid), fds))
        time.sleep(0.01)


def private_dirty_kb(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return 0


def spread(values, fmt):
    """The median of per-round values with the lowest and highest round: "m [lo-hi]"."""
    return (fmt + " [" + fmt + "-" + fmt + "]") % (statistics.median(values), min(values), max(values))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    bin_dir = os.environ.get("BIN_DIR", "build/bin")
    ap.add_argument("--runtime", action="append", help="ruxruntime to measure (repeatable)")
    ap.add_argument("--floor", default=os.path.join(bin_dir, "ruxruntime_pipe_floor"))
    ap.add_argument("--client", default=os.path.join(bin_dir, "ruxruntime_pipe_client"))
    ap.add_argument("--requests", type=int, default=2000, help="requests to each side per round")
    ap.add_argument("--rounds", type=int, default=3, help="starts of each side")
    ap.add_argument("--batches", type=int, default=10,
                    help="alternating turns the requests of a round are split into")
    ap.add_argument("--idle", type=float, default=10.0, help="seconds of idle measured per round")
    ap.add_argument("--connections", default="0,500",
                    help="idle connections held open to each side beside the timed one, a count per "
                         "measurement, comma-separated, rising (the idle figures are taken with the first)")
    args = ap.parse_args()
    counts = sorted(int(c) for c in args.connections.split(","))
    if not counts or counts[0] < 0:
        sys.exit("runtime_daemon.py: --connections takes counts of 0 or more")
    runtimes = args.runtime or [os.path.join(bin_dir, "ruxruntime")]
    if not in_own_namespace():
        sys.exit("runtime_daemon.py: run it inside testing/nsrun --tmpfs /run (it replaces /dev/log)")
    log = SyslogListener()
    stubs = tempfile.mkdtemp()
    with open(os.path.join(stubs, "rvget_did"), "w") as f:
        f.write("blt.3.1abcd9876")
    with open(os.path.join(stubs, "rvget_uid"), "w") as f:
        f.write("12345")
    env = dict(os.environ, RUX_STUB_CONTROL=stubs,
               PATH=os.path.join(TESTING, "rux_stubs") + ":" + os.environ["PATH"])
    env.pop("RUX_LOG_LEVEL", None)  # the default level
    client = Client(args.client, env)
    batches = max(1, min(args.batches, args.requests))
    per_batch = max(1, args.requests // batches)

    figures = {name: {} for name in ["floor"] + runtimes}

    def add(name, key, value):
        figures[name].setdefault(key, []).extend(value if isinstance(value, list) else [value])

    for r in range(args.rounds):
        commands_ms = client.commands(START_COMMANDS)
        add("floor", "commands ms", commands_ms)
        for runtime in runtimes:
            # Each start beside a fresh floor's, the order turned every other round.
            starts = {}
            for name, path, argv in sorted([("floor", FLOOR_PATH, [args.floor, FLOOR_PATH]),
                                            ("runtime", rux_ipc.PIPE_PATH, [runtime])], reverse=bool(r % 2)):
                starts[name] = client.start(name, path, argv)
            pid = starts["runtime"][0]
            add("floor", "start ms", starts["floor"][1])
            add(runtime, "start ms", starts["runtime"][1])
            add(runtime, "start/floor", starts["runtime"][1] / starts["floor"][1])
            add(runtime, "start less commands ms", starts["runtime"][1] - commands_ms)
            time.sleep(2)  # start-up's own work settles
            base_fds = {name: open_fds(starts[name][0]) for name in starts}
            first_ratio = []
            for k, count in enumerate(counts):
                at = "" if k == 0 else " at %d" % count
                if count:
                    for name in ("runtime", "floor"):
                        client.hold(name, count)
                        wait_accepted(starts[name][0], base_fds[name] + count)
                    time.sleep(0.5)  # the accepts' own work settles
                before = log.count()
                turns = client.requests(batches, per_batch, ["runtime", "floor"])
                after = log.count()
                for side, name in (("floor", "floor"), ("runtime", runtime)):
                    add(name, "p50 us" + at, [p50 for p50, _ in turns[side]])
                    add(name, "p99 us" + at, [p99 for _, p99 in turns[side]])
                ratio = [a[0] / b[0] for a, b in zip(turns["runtime"], turns["floor"])]
                add(runtime, "p50/floor" + at, ratio)
                if k > 0:
                    add(runtime, "ratio/first" + at, statistics.median(ratio) / statistics.median(first_ratio))
                    continue
                first_ratio = ratio
                add(runtime, "records/request", (after[0] - before[0]) / (batches * per_batch))
                add(runtime, "log bytes/request", (after[1] - before[1]) / (batches * per_batch))
                sw0, t0, rec0 = switches(pid), time.monotonic(), log.count()[0]
                time.sleep(args.idle)
                sw1, t1, rec1 = switches(pid), time.monotonic(), log.count()[0]
                add(runtime, "idle wake-ups/s", (sw1 - sw0) / (t1 - t0))
                add(runtime, "idle log records/s", (rec1 - rec0) / (t1 - t0))
                add(runtime, "private dirty KiB", private_dirty_kb(pid))
            client.stop("runtime")
            client.stop("floor")
    client.close()

    floor = figures["floor"]
    print("%d rounds: each starts both sides, then %d requests to each in %d alternating turns; median "
          "[lowest-highest] over the rounds (starts) or the turns (requests)" % (args.rounds, batches * per_batch, batches))
    print("%d idle connections held open to each side beside the timed one%s" % (
        counts[0], "".join(", then %d" % c for c in counts[1:])))
    print("%-40s start %s ms   request p50 %s us  p99 %s us" %
          ("floor (C pipe server)", spread(floor["start ms"], "%.1f"), spread(floor["p50 us"], "%.1f"),
           spread(floor["p99 us"], "%.1f")))
    print("%-40s %s ms" % ("device commands (critical path)", spread(floor["commands ms"], "%.1f")))
    for runtime in runtimes:
        m = figures[runtime]
        print("%-40s start %s ms (%sx)  request p50 %s us (%sx)  p99 %s us" %
              (runtime, spread(m["start ms"], "%.1f"), spread(m["start/floor"], "%.1f"), spread(m["p50 us"], "%.1f"),
               spread(m["p50/floor"], "%.2f"), spread(m["p99 us"], "%.1f")))
        print("%-40s start less the device commands' critical path %s ms"
              % ("", spread(m["start less commands ms"], "%.1f")))
        median = {k: statistics.median(v) for k, v in m.items()}
        print("%-40s per request %.2f log records, %.0f bytes; idle %.1f wake-ups/s, %.2f log records/s,"
              " %d KiB private dirty" % ("", median["records/request"], median["log bytes/request"],
                                         median["idle wake-ups/s"], median["idle log records/s"],
                                         median["private dirty KiB"]))
        for count in counts[1:]:
            at = " at %d" % count
            print("%-40s with %d idle connections: request p50 %s us (%sx; %sx the ratio with %d), p99 %s us;"
                  " floor p50 %s us" % ("", count, spread(m["p50 us" + at], "%.1f"), spread(m["p50/floor" + at], "%.2f"),
                                       spread(m["ratio/first" + at], "%.2f"), counts[0], spread(m["p99 us" + at], "%.1f"),
                                       spread(floor["p50 us" + at], "%.1f")))


if __name__ == "__main__":
    main()
