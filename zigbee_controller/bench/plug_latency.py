#!/usr/bin/python3
"""Latency of a plug switched through ostrel, beside the frame's own time on the serial line.

Two figures, each over N rounds (median and 99th percentile; N at least 200, rounds spaced 250 ms
with +-50 ms of jitter so they do not lock onto a timer's tick), ostrel at logLevel "error":
  * write -> frame: from just before a northbound "write" is handed to the broker on zigbee/recv to
    the On/Off frame arriving on the emulator's end of the coordinator line;
  * report -> north: from the emulator writing a plug's attribute report (with its trigger word)
    to the "report" message arriving on zigbee/send.
Beside them, the time the same frame bytes would take on a real line at 115200 baud, 8N1 (10 bits
a byte): computed, not measured, since the emulator's pty has no speed. Run inside the namespace
runner, with BIN_DIR naming the built programs:

    testing/nsrun env BIN_DIR=build/bin PYTHONPATH=testing /usr/bin/python3 zigbee_controller/bench/plug_latency.py [N]

BENCH_QUICK=1 in the environment (it passes through `cmake --build <dir> --target
ostrel_plug_latency`) makes it a check that the road works: 5 rounds, figures that mean little.
"""
import os
import random
import statistics
import struct
import sys
import time

from ostrel_plug_stage import PLUG_SHORT, PlugStage

LINE_BYTES_PER_S = 115200 / 10


def figures(name, samples, line_s):
    s = sorted(samples)
    p99 = s[min(len(s) - 1, int(round(0.99 * (len(s) - 1))))]
    print("%-16s median %7.3f ms  p99 %7.3f ms  line (computed) %6.3f ms  (median - line %+.3f ms)"
          % (name, 1e3 * statistics.median(s), 1e3 * p99, 1e3 * line_s, 1e3 * (statistics.median(s) - line_s)))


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
        to_frame, frame_bytes = [], 0
        for i in range(rounds):
            time.sleep(rng.uniform(0.200, 0.300))
            st.emu.clear()
            t0 = st.command({"cmd": "write", "id": 1000 + i, "did": st.did,
                             "params": [{"res_name": "4.1.85", "value": i % 2}]})
            f = st.emu.wait_frame(0x0092)
            if f is None:
                sys.exit("no On/Off frame for round %d" % i)
            to_frame.append(f.at - t0)
            frame_bytes = len(f.raw)
            st.wait_message(lambda m, i=i: m.get("cmd") == "report" and m.get("id") == 1000 + i)
        figures("write -> frame", to_frame, frame_bytes / LINE_BYTES_PER_S)

        to_north, report_bytes = [], 0
        for i in range(rounds):
            time.sleep(rng.uniform(0.200, 0.300))
            # The device's own change: its trigger word names itself, so no command is looked for.
            st.plug.attributes[(0x0006, 0x00F5)] = (0x23, struct.pack(">BHB", 1, PLUG_SHORT, i & 0xFF))
            sent = len(st.emu.sent)
            t0 = time.monotonic()
            seq = st.emu.report(st.plug, 0x0006, 0x00F5)
            report_bytes = len(st.emu.sent[sent])
            t1, _ = st.wait_message(lambda m, seq=seq: m.get("cmd") == "report" and m.get("zseq") == seq
                                    and m.get("dev_src") == "1")
            to_north.append(t1 - t0)
        figures("report -> north", to_north, report_bytes / LINE_BYTES_PER_S)


if __name__ == "__main__":
    main()
