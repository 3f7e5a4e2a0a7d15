#!/usr/bin/python3
"""Latency of the road of one request, beside the serial line's own transmission time.

Every program real: the broker, the hub, ostrel on the NXP coordinator emulator with a joined plug,
tirrow and the cloud-client emulator. Each round the cloud sends "set_device_prop" switching the
plug; two figures over N rounds (median and 99th percentile):
  * cloud -> frame: from the cloud emulator writing the request to the On/Off frame arriving on the
    emulator's end of the coordinator line;
  * cloud -> answer: from the same request to its answer arriving back at the cloud emulator.
The baseline is the time the bytes of that exchange on the line (the On/Off frame, the
coordinator's status answer, the plug's response and reports) take at 115200 baud, 8N1 (10 bits a byte). Run inside the namespace
runner, with BIN_DIR naming the built programs (hub, zigbee_controller and gateway):

    testing/nsrun env BIN_DIR=build/bin PYTHONPATH=testing /usr/bin/python3 gateway/bench/road_latency.py [N]
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from private_mounts import private_tmpfs  # noqa: E402
from test_road_with_ostrel import ON_OFF_CMD, PLUG, Road  # noqa: E402

LINE_BYTES_PER_S = 115200 / 10


def figures(name, samples, line_s):
    s = sorted(samples)
    p99 = s[min(len(s) - 1, int(round(0.99 * (len(s) - 1))))]
    print("%-16s median %7.3f ms  p99 %7.3f ms  line %6.3f ms  (median / line %.1f)"
          % (name, 1e3 * statistics.median(s), 1e3 * p99, 1e3 * line_s, statistics.median(s) / line_s))


def main():
    rounds = min(int(sys.argv[1]) if len(sys.argv) > 1 else 40, 60)
    private_tmpfs("/var")
    road = Road()
    try:
        to_frame, to_answer, line_bytes = [], [], 0
        for i in range(rounds):
            road.emu.clear()
            sent_before = len(road.emu.sent)
            req = 10000 + i
            t0 = time.monotonic()
            road.cloud.send({"id": req, "method": "set_device_prop",
                             "params": {"sid": PLUG, "channel_0": "on" if i % 2 == 0 else "off"}})
            frame = road.emu.wait_frame(ON_OFF_CMD)
            if frame is None:
                sys.exit("no On/Off frame for round %d" % i)
            if road.reply_to(req) is None:
                sys.exit("no answer for round %d" % i)
            t1 = time.monotonic()
            to_frame.append(frame.at - t0)
            to_answer.append(t1 - t0)
            # Everything on the line in the round: the frame, and the coordinator's status answer,
            # the plug's default response and reports.
            line_bytes = len(frame.raw) + sum(len(b) for b in road.emu.sent[sent_before:])
            road.seen.clear()
        line_s = line_bytes / LINE_BYTES_PER_S
        figures("cloud -> frame", to_frame, line_s)
        figures("cloud -> answer", to_answer, line_s)
    finally:
        road.close()


if __name__ == "__main__":
    main()
