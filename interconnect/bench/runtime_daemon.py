"""The real ruxruntime from outside, at its default log level with a system log listener on this
namespace's /dev/log, beside a do-nothing pipe server in C (ruxruntime_pipe_floor) driven by the
same client code in the same run:
  - start: from the spawn to the first answer on the pipe (a version request; the floor echoes it),
    beside the device commands' own time (the runtime runs each once: rvget_did, rvget_uid and
    hostname, here run one after another from the bench), which the start's goal counts apart;
  - pipe request: one request on the pipe answered (p50, p99) and the system log records and bytes
    the daemon wrote per request;
  - idle: wake-ups per second of all the daemon's threads (context switches) and its private dirty
    memory, after start-up has settled.
Each start is repeated --rounds times, alternating with the floor; medians are printed. Give
--runtime more than once to measure several builds side by side. Run it in a namespace of its
own with /run private (the pid file):
  testing/nsrun --tmpfs /run env BIN_DIR=build/bin PYTHONPATH=testing /usr/bin/python3 \\
      interconnect/bench/runtime_daemon.py [--requests N] [--rounds R] [--idle SECONDS]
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


def version_request(msg_id):
    return rux_ipc.frame(rux_ipc.envelope(msg_id, rux_ipc.CLASS_BASIC_INFO, 2))


def round_trip(sock, data):
    sock.sendall(data)
    reader = rux_ipc.FrameReader()
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("the pipe closed")
        if reader.feed(chunk):
            return


def connect_when_ready(proc, deadline):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s ended with %d" % (proc.args[0], proc.returncode))
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(rux_ipc.PIPE_PATH)
            return s
        except OSError:
            s.close()
            time.sleep(0.0005)
    raise RuntimeError("%s never listened" % proc.args[0])


def start(argv, env):
    """The process and the milliseconds from its spawn to the first answer on the pipe."""
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sock = connect_when_ready(proc, t0 + 30)
    round_trip(sock, version_request(1))
    return proc, sock, (time.monotonic() - t0) * 1000


def device_commands_ms(env):
    """The device commands the runtime runs at start, once each, one after another."""
    t0 = time.monotonic()
    for command in ("rvget_did", "rvget_uid", "hostname"):
        subprocess.run([command], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.monotonic() - t0) * 1000


def requests(sock, count):
    data = version_request(7)
    us = []
    for _ in range(count):
        t0 = time.perf_counter()
        round_trip(sock, data)
        us.append((time.perf_counter() - t0) * 1e6)
    us.sort()
    return us[len(us) // 2], us[len(us) * 99 // 100]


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


def private_dirty_kb(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return 0


def stop(proc, sock):
    sock.close()
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    bin_dir = os.environ.get("BIN_DIR", "build/bin")
    ap.add_argument("--runtime", action="append", help="ruxruntime to measure (repeatable)")
    ap.add_argument("--floor", default=os.path.join(bin_dir, "ruxruntime_pipe_floor"))
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--idle", type=float, default=10.0, help="seconds of idle measured per round")
    args = ap.parse_args()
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

    figures = {name: {} for name in ["floor"] + runtimes}

    def add(name, key, value):
        figures[name].setdefault(key, []).append(value)

    for _ in range(args.rounds):
        proc, sock, ms = start([args.floor, rux_ipc.PIPE_PATH], env)
        add("floor", "start ms", ms)
        p50, p99 = requests(sock, args.requests)
        add("floor", "p50 us", p50)
        add("floor", "p99 us", p99)
        stop(proc, sock)
        add("floor", "commands ms", device_commands_ms(env))
        for runtime in runtimes:
            proc, sock, ms = start([runtime], env)
            add(runtime, "start ms", ms)
            time.sleep(2)  # start-up's own work settles
            before = log.count()
            p50, p99 = requests(sock, args.requests)
            after = log.count()
            add(runtime, "p50 us", p50)
            add(runtime, "p99 us", p99)
            add(runtime, "records/request", (after[0] - before[0]) / args.requests)
            add(runtime, "log bytes/request", (after[1] - before[1]) / args.requests)
            sw0, t0, rec0 = switches(proc.pid), time.monotonic(), log.count()[0]
            time.sleep(args.idle)
            sw1, t1, rec1 = switches(proc.pid), time.monotonic(), log.count()[0]
            add(runtime, "idle wake-ups/s", (sw1 - sw0) / (t1 - t0))
            add(runtime, "idle log records/s", (rec1 - rec0) / (t1 - t0))
            add(runtime, "private dirty KiB", private_dirty_kb(proc.pid))
            stop(proc, sock)

    floor = {k: statistics.median(v) for k, v in figures["floor"].items()}
    print("medians of %d rounds, %d requests each" % (args.rounds, args.requests))
    print("%-40s start %8.1f ms   request p50 %7.1f us  p99 %7.1f us" %
          ("floor (C pipe server)", floor["start ms"], floor["p50 us"], floor["p99 us"]))
    print("%-40s %8.1f ms" % ("device commands (once each)", floor["commands ms"]))
    for runtime in runtimes:
        m = {k: statistics.median(v) for k, v in figures[runtime].items()}
        print("%-40s start %8.1f ms (%5.1fx)  request p50 %7.1f us (%5.1fx)  p99 %7.1f us" %
              (runtime, m["start ms"], m["start ms"] / floor["start ms"], m["p50 us"],
               m["p50 us"] / floor["p50 us"], m["p99 us"]))
        print("%-40s start less the device commands %.1f ms" % ("", m["start ms"] - floor["commands ms"]))
        print("%-40s per request %.2f log records, %.0f bytes; idle %.1f wake-ups/s, %.2f log records/s,"
              " %d KiB private dirty" % ("", m["records/request"], m["log bytes/request"], m["idle wake-ups/s"],
                                         m["idle log records/s"], m["private dirty KiB"]))


if __name__ == "__main__":
    main()
