#!/usr/bin/python3
"""Latency of a plug switched through ostrel, beside a do-nothing relay on the same hops and the
frame's own time on the serial line.

Two figures, each over N rounds (median with the lowest and highest median of ten runs of
consecutive rounds in brackets, and 99th percentile; N at least 200, rounds spaced 250 ms with
+-50 ms of jitter so they do not lock onto a timer's tick), ostrel at logLevel "error":
  * write -> frame: from just before a northbound "write" is handed to the broker on zigbee/recv to
    the On/Off frame arriving on the emulator's end of the coordinator line;
  * report -> north: from the emulator writing a plug's attribute report (with its trigger word)
    to the "report" message arriving on zigbee/send.
Each beside its floor, measured in the same run between the rounds: the C relay floor_relay
(testing/; one poll loop and libmosquitto, as ostrel) on a pty of its own, which writes the same
"write" message to its line as it came and publishes what it reads from its line as it came, so
the floor is the broker, the client library and the pty without any work of ostrel. Apart, the time
the frame bytes would take on a real line at 115200 baud, 8N1 (10 bits a byte): computed, not
measured, since a pty has no speed. Run inside the namespace runner, with BIN_DIR naming the built
programs (ostrel and floor_relay):

    testing/nsrun env BIN_DIR=build/bin PYTHONPATH=testing /usr/bin/python3 zigbee_controller/bench/plug_latency.py [N]

BENCH_QUICK=1 in the environment (it passes through `cmake --build <dir> --target
ostrel_plug_latency`) makes it a check that the road works: 5 rounds, figures that mean little.
"""
import json
import os
import random
import select
import statistics
import struct
import subprocess
import sys
import threading
import time
import tty

import paho.mqtt.client as paho

from ostrel_plug_stage import PLUG_SHORT, PlugStage
from program import bin_path

LINE_BYTES_PER_S = 115200 / 10
FLOOR_IN, FLOOR_OUT = "plug/floor/recv", "plug/floor/send"


class Floor:
    """floor_relay on a pty of its own; a client of this process on the broker, as the stage's."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        self.proc = subprocess.Popen([bin_path("floor_relay"), "line", os.ttyname(self.slave), FLOOR_IN, FLOOR_OUT],
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("floor_relay did not start")
        self.lines, self.messages = [], []  # arrival times
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        subscribed = threading.Event()
        self.client = paho.Client(client_id="plug-floor")
        self.client.on_message = lambda _c, _u, _m: self._arrived(self.messages)
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.connect("127.0.0.1", 1883)
        self.client.loop_start()
        self.client.subscribe(FLOOR_OUT, 0)
        if not subscribed.wait(5):
            raise RuntimeError("no subscription acknowledgement from the broker")

    def _arrived(self, where):
        at = time.monotonic()
        with self.cond:
            where.append(at)
            self.cond.notify_all()

    def _read(self):
        while True:
            r, _, _ = select.select([self.master], [], [], 0.05)
            if not r:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            for _ in range(data.count(b"\n")):
                self._arrived(self.lines)

    def _wait(self, where, n):
        with self.cond:
            if not self.cond.wait_for(lambda: len(where) > n, 3.0):
                sys.exit("the floor relay passed nothing on")
            return where[n]

    def write(self, text):
        """The same "write" message through the relay to its line: seconds."""
        n = len(self.lines)
        t0 = time.monotonic()
        self.client.publish(FLOOR_IN, text, qos=0).wait_for_publish()
        return self._wait(self.lines, n) - t0

    def report(self, size):
        """A line of the report frame's size through the relay to the broker: seconds."""
        n = len(self.messages)
        t0 = time.monotonic()
        os.write(self.master, b"r" * size + b"\n")
        return self._wait(self.messages, n) - t0

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()
        self.proc.kill()
        self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


def pct(samples, q):
    s = sorted(samples)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


def spread(samples, parts=10):
    """The lowest and highest median (ms) of up to `parts` runs of consecutive rounds."""
    n = min(parts, len(samples))
    medians = [1e3 * statistics.median(samples[len(samples) * k // n:len(samples) * (k + 1) // n]) for k in range(n)]
    return "[%.3f-%.3f]" % (min(medians), max(medians))


def figures(name, samples, floor, line_s):
    median, fmedian = statistics.median(samples), statistics.median(floor)
    print("%-16s median %7.3f ms %-15s p99 %7.3f ms   floor median %6.3f ms %-15s p99 %6.3f ms   x floor: "
          "median %.1f  p99 %.1f   line (computed) %6.3f ms"
          % (name, 1e3 * median, spread(samples), 1e3 * pct(samples, 0.99), 1e3 * fmedian, spread(floor),
             1e3 * pct(floor, 0.99), median / fmedian, pct(samples, 0.99) / pct(floor, 0.99), 1e3 * line_s))


def main():
    # Each round takes three ZCL sequence numbers of the emulator; more than about 80 rounds in 15 s
    # would reuse one within the repeat window of the controller, which drops such a report: the
    # spacing keeps to about 60.
    if os.environ.get("BENCH_QUICK"):
        rounds = 5
    else:
        rounds = max(int(sys.argv[1]) if len(sys.argv) > 1 else 200, 200)
    rng = random.Random(2026)
    with PlugStage(log_level="error") as st:
        floor = Floor()
        try:
            to_frame, floor_frame, frame_bytes = [], [], 0
            for i in range(rounds):
                time.sleep(rng.uniform(0.200, 0.300))
                write = {"cmd": "write", "id": 1000 + i, "did": st.did,
                         "params": [{"res_name": "4.1.85", "value": i % 2}]}
                floor_frame.append(floor.write(json.dumps(write, separators=(",", ":"))))
                time.sleep(0.02)
                st.emu.clear()
                t0 = st.command(write)
                f = st.emu.wait_frame(0x0092)
                if f is None:
                    sys.exit("no On/Off frame for round %d" % i)
                to_frame.append(f.at - t0)
                frame_bytes = len(f.raw)
                st.wait_message(lambda m, i=i: m.get("cmd") == "report" and m.get("id") == 1000 + i)
            figures("write -> frame", to_frame, floor_frame, frame_bytes / LINE_BYTES_PER_S)

            to_north, floor_north, report_bytes = [], [], 0
            for i in range(rounds):
                time.sleep(rng.uniform(0.200, 0.300))
                if report_bytes:
                    floor_north.append(floor.report(report_bytes))
                    time.sleep(0.02)
                # The device's own change: its trigger word names itself, so no command is looked for.
                st.plug.attributes[(0x0006, 0x00F5)] = (0x23, struct.pack(">BHB", 1, PLUG_SHORT, i & 0xFF))
                sent = len(st.emu.sent)
                t0 = time.monotonic()
                seq = st.emu.report(st.plug, 0x0006, 0x00F5)
                report_bytes = len(st.emu.sent[sent])
                t1, _ = st.wait_message(lambda m, seq=seq: m.get("cmd") == "report" and m.get("zseq") == seq
                                        and m.get("dev_src") == "1")
                to_north.append(t1 - t0)
            floor_north.append(floor.report(report_bytes))
            figures("report -> north", to_north, floor_north, report_bytes / LINE_BYTES_PER_S)
        finally:
            floor.close()


if __name__ == "__main__":
    main()
