#!/usr/bin/python3
"""The coordinator line under strain, each figure beside a baseline measured in the same run:
  * write under a read flood: a plug write published on zigbee/recv right behind N reads (default
    2000) of the same plug, timed to the On/Off frame on the emulator's line, both from its
    publication and from the moment ostrel takes it off the broker (its "[BACNET] WRITE CMD" log
    line); baseline: the same write with no flood;
  * CPU over an outage: ostrel's CPU seconds (from /proc) while the coordinator emulator's end of
    the line is closed for OUTAGE s (default 5), and when a new one is there under the same name, the time until the line carries frames again;
    baseline: its CPU seconds over the same time with the line up and idle.
Run inside the namespace runner, with BIN_DIR naming the built programs:

    testing/nsrun env BIN_DIR=build/bin PYTHONPATH=testing /usr/bin/python3 zigbee_controller/bench/line_load.py [N] [OUTAGE]
"""
import json
import os
import re
import shutil
import sys
import tempfile
import time

import paho.mqtt.client as paho

from broker import Broker
from coordinator_emulator import CoordinatorEmulator
from program import Program, wait_for

DATA = "/data/zigbee"
LINK = "/tmp/nxp_uart"
MAC, SHORT = 0x00158D0001A2B3C4, 0x1234
DID = "velk.%x" % MAC
WRITE_CMD = re.compile(r"\[BACNET\] WRITE CMD:write DID:%s PACKETID:(\d+)" % DID)


def emulator():
    emu = CoordinatorEmulator(link=LINK)
    emu.add_device(SHORT, MAC)
    return emu


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def write(client, packet_id, value):
    client.publish("zigbee/recv", json.dumps({"cmd": "write", "id": packet_id, "did": DID,
                                              "params": [{"res_name": "4.1.85", "value": value}]}), qos=0)


class LogTail:
    """Reads what a program logged since the last call (the log grows to many megabytes)."""

    def __init__(self, path):
        self.f = open(path, "rb")
        self.f.seek(0, os.SEEK_END)
        self.rest = b""

    def lines(self):
        data = self.rest + self.f.read()
        cut = data.rfind(b"\n") + 1
        self.rest = data[cut:]
        return data[:cut].decode(errors="replace")


def timed_write(client, emu, ctl, packet_id, value, timeout):
    """(publication -> frame, taken -> frame) in seconds, None where it did not happen in time."""
    emu.clear()
    tail = LogTail(ctl.log_path)
    t0 = time.monotonic()
    write(client, packet_id, value)
    taken = None
    deadline = t0 + timeout
    while time.monotonic() < deadline:
        if taken is None and str(packet_id) in WRITE_CMD.findall(tail.lines()):
            taken = time.monotonic()
        frame = emu.wait_frame(0x0092, timeout=0.005)
        if frame is not None:
            if taken is None and str(packet_id) in WRITE_CMD.findall(tail.lines()):
                taken = time.monotonic()  # seen only now: an upper bound of the time it was taken
            return frame.at - t0, (frame.at - taken) if taken else None
    return None, None


def show(label, value, unit="s"):
    print("%-44s %s" % (label, "%.3f %s" % (value, unit) if value is not None else "none in time"))


def main():
    reads = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    outage = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    broker = Broker().start()
    emu = emulator()
    shutil.rmtree(DATA, ignore_errors=True)
    os.makedirs(DATA)
    entry = {"mac": "0x%x" % MAC, "shortId": "0x%04x" % SHORT, "manuCode": "0x115f", "model": "velk.plug",
             "did": DID, "devType": 1, "appVer": 3, "hardVer": 1, "devID": 0x51, "status": 0, "model_ver": 3,
             "preLeave": 0, "preLevSiid": 0, "preLevPiid": 0}
    with open(os.path.join(DATA, "device.info"), "w") as f:
        json.dump({"devInfo": [entry]}, f)
    conf = os.path.join(tempfile.mkdtemp(prefix="ostrel-bench-"), "ostrel.conf")
    with open(conf, "w") as f:
        f.write("chip:jn5169\nnxp_uart:%s\ndataPath:%s/\nlogLevel:info\n" % (LINK, DATA))
    ctl = Program("ostrel", "-f", conf)
    client = paho.Client(client_id="line-load-bench")
    answered = []  # the packet ids of ostrel's answers on zigbee/send
    client.on_message = lambda c, u, msg: answered.extend(
        int(i) for i in re.findall(rb'"id":(\d+)', msg.payload))
    client.connect("127.0.0.1", 1883)
    client.subscribe("zigbee/send")
    client.loop_start()
    try:
        if emu.wait_frame(0x6FF3, timeout=10) is None:
            sys.exit("ostrel did not start its link:\n" + ctl.log()[-3000:])
        time.sleep(1)
        base, base_taken = timed_write(client, emu, ctl, 1, 1, 10)
        for i in range(reads):
            client.publish("zigbee/recv", '{"cmd":"read","id":%d,"did":"%s","params":[{"res_name":"4.1.85"}]}'
                           % (100000 + i, DID), qos=0)
        flood, flood_taken = timed_write(client, emu, ctl, 2, 0, 300)
        print("write under a flood of %d reads" % reads)
        show("  publication -> frame, no flood (baseline)", base)
        show("  publication -> frame, behind the flood", flood)
        show("  taken off the broker -> frame, no flood", base_taken)
        show("  taken off the broker -> frame, behind flood", flood_taken)

        # Let the flood drain before the outage: the last read is answered.
        wait_for(lambda: 100000 + reads - 1 in answered, timeout=300)
        time.sleep(2)
        c0 = cpu_seconds(ctl.pid)
        time.sleep(outage)
        idle = cpu_seconds(ctl.pid) - c0
        emu.close()  # the peer's end of the line is gone, as when its process dies
        c0 = cpu_seconds(ctl.pid)
        time.sleep(outage)
        down = cpu_seconds(ctl.pid) - c0
        emu = emulator()
        back = time.monotonic()
        first = emu.wait_frame(0x0010, timeout=30)
        print("CPU over %.0f s" % outage)
        show("  line up and idle (baseline)", idle, "CPU s")
        show("  emulator killed", down, "CPU s")
        show("  peer back -> first frame on the new line", first.at - back if first else None)
    finally:
        client.loop_stop()
        ctl.stop()
        emu.close()
        broker.close()


if __name__ == "__main__":
    main()
