#!/usr/bin/python3
"""Emulator of the Silicon Labs gateway host process on the local MQTT broker, written from the
host's topics and command texts alone (it shares nothing with the controller's code).

It publishes under "gw/<EUI64>/..." (16 upper-case hexadecimal digits): heartbeat, settings,
devicejoined, deviceleft, MessageReceived (ZCL and ZDO frames as "APSPlayload" hexadecimal text,
least significant byte first), MessagePreSentCallback (the sequence number of each frame it sends
to a device, before the answer), otaEvent, upgradeNCP and FileManagement. It subscribes to
"gw/<EUI64>/commands" and records every command list it is sent (`lists`: lists of (key, text)),
and plays simple devices behind the coordinator:

  * "zcl mfg-code 0x...", then a command text, then "send 0xSHORT 1 EP" (or "send_multicast"):
    the command goes to the device at SHORT; the host keeps the last "zcl mfg-code" and, while it
    is not 0, the frame to the device and the device's answer are manufacturer-specific;
  * "zcl global read C A": a read attributes response with the device's value (status 0x86 for
    an attribute it lacks); "zcl global write C A T {hex}": the value is stored and a write
    response sent (its status alone, as a device answers when every record succeeds; 0x86 for an
    attribute it neither has nor takes); "zcl global send-me-a-report ...": a configure reporting
    response; "zcl on-off on|off|toggle": the On/Off value changes, a default response and a
    report follow; a device whose `missed` is set lets that many of these frames go unanswered
    (the host still announces each, and announces a resend under a new sequence number);
  * "zdo node|active|simple 0xSHORT": descriptor responses (profile 0);
  * "velk get-gateway-info": the host's "Info" message (versions, network, TX power).

Run by hand: silabs_host_emulator.py [--eui 000B57FFFE123456] (needs a broker on 127.0.0.1:1883).
"""

import argparse
import json
import queue
import re
import struct
import threading
import time

import paho.mqtt.client as paho

from program import TIME_SCALE


def trigger_word(source, short, seq):
    """The On/Off trigger word's value bytes (least significant first)."""
    return struct.pack("<I", source << 24 | short << 8 | seq)


class HostDevice:
    def __init__(self, short, ieee, endpoint=1, model="velk.kind", manufacturer=0x115F):
        self.short, self.ieee, self.endpoint, self.manufacturer = short, ieee, endpoint, manufacturer
        self.model = model
        # (cluster, attribute) -> (data type, value bytes least significant first)
        self.attributes = {
            (0x0000, 0x0005): (0x42, bytes((len(model),)) + model.encode()),
            (0x0000, 0x0001): (0x20, b"\x03"),
            (0x0006, 0x0000): (0x10, b"\x00"),
        }
        self.in_clusters = [0x0000, 0x0006]
        self.device_id = 0x0051  # the simple descriptor's device id (a plug)
        self.silent = False
        # Attributes that take any written value (the device stores it and answers success).
        self.writable = set()
        # ZCL frames the device misses: the host announces and sends them, no answer comes.
        self.missed = 0
        # After an On/Off command the device also reports its trigger word with this source kind
        # (attribute 0x00F5: source, the coordinator's short address, the command's sequence
        # number, as a 32-bit number). None: no trigger report.
        self.trigger_source = None
        # A device numbers its own reports: sharing the host's counter, many devices would make
        # one device repeat a recent number, which a controller rightly drops as a repeat.
        self.report_seq = (ieee * 7 + short) & 0xFF

    def next_report_seq(self):
        self.report_seq = (self.report_seq + 1) & 0xFF
        return self.report_seq

    @property
    def on(self):
        return self.attributes[(0x0006, 0x0000)][1] == b"\x01"


class HostEmulator:
    def __init__(self, eui=0x000B57FFFE123456, pan=0x1A62, channel=15, directory="/tmp/host", port=1883):
        self.eui, self.pan, self.channel, self.directory = eui, pan, channel, directory
        self.lists = []
        self.list_times = []  # when each command list came (time.monotonic), beside `lists`
        # Every attribute report sent: (time, short, cluster, attribute, value bytes).
        self.reports = []
        self._lock = threading.Lock()
        self.devices = {}
        self.seq = 0
        # The host's manufacturer code ("zcl mfg-code"): it stays until the next such command, and
        # every ZCL frame built while it is not 0 is manufacturer-specific.
        self.mfg_code = 0
        self.cond = threading.Condition()
        self.client = paho.Client(client_id="silabs-host")
        self.client.on_message = self._on_message
        self._subscribed = threading.Event()
        self.client.on_subscribe = lambda c, u, mid, qos: self._subscribed.set()
        # A restarted broker forgets the subscription: it is made again on every reconnect.
        self.client.on_connect = lambda c, u, flags, rc: c.subscribe(self.topic("commands"))
        # command lists are played on a thread of their own: the MQTT loop must stay free to send
        self._work = queue.Queue()
        self._worker = threading.Thread(target=self._work_loop, daemon=True)
        self._worker.start()
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        self.client.subscribe(self.topic("commands"))
        if not self._subscribed.wait(5 * TIME_SCALE):
            raise RuntimeError("host emulator: no subscription")

    def close(self):
        self._work.put(None)
        self._worker.join(2)
        self.client.loop_stop()
        self.client.disconnect()

    def topic(self, name):
        return "gw/%016X/%s" % (self.eui, name)

    def publish(self, name, doc):
        """True when the broker took it; while the broker is away the message is lost, as the
        host's would be."""
        text = doc if isinstance(doc, str) else json.dumps(doc)
        info = self.client.publish(self.topic(name), text)
        try:
            # Bounded: a message under way when the broker goes is never confirmed.
            info.wait_for_publish(timeout=5)
        except RuntimeError:
            return False
        return info.is_published()

    def add_device(self, short, ieee, **kw):
        dev = HostDevice(short, ieee, **kw)
        self.devices[short] = dev
        return dev

    def next_seq(self):
        self.seq = (self.seq + 1) & 0xFF
        return self.seq

    # ---- reports of the host ----
    def heartbeat(self, network_up=True):
        self.publish("heartbeat", {"networkUp": network_up, "networkPanId": "0x%04X" % self.pan,
                                   "radioTxPower": 10, "radioChannel": self.channel, "Directory": self.directory})

    def settings(self, ncp="6.10.3", host="1.0.0"):
        self.publish("settings", {"networkPanId": "0x%04X" % self.pan, "radioChannel": self.channel,
                                  "ncpVersion": ncp, "z3GatewayHostVersion": host, "Directory": self.directory})

    def info(self, ncp="6.10.3", host="1.0.0", tx_power=10, network_up=True):
        self.publish("Info", {"z3GatewayHostVersion": host, "ncpVersion": ncp, "networkUp": network_up,
                              "networkPanId": "0x%04X" % self.pan, "radioTxPower": tx_power,
                              "radioChannel": self.channel})

    def association(self, dev, parent=0x0000):
        self.publish("Info", {"MAC Message": "Association Response", "newNodeID": "0x%04X" % dev.short,
                              "newNodeEui64": "0x%016X" % dev.ieee, "parentOfNewNode": "0x%04X" % parent})

    def join(self, dev, first=True):
        doc = {"nodeId": "0x%04X" % dev.short, "deviceEndpoint": {"eui64": "0x%016X" % dev.ieee,
                                                                   "endpoint": dev.endpoint}}
        if not first:
            doc["firstjoined"] = 0
        self.publish("devicejoined", doc)

    def leave(self, dev):
        self.publish("deviceleft", {"eui64": "0x%016X" % dev.ieee})

    def received(self, dev, cluster, frame, profile=0x0104, lqi=200, rssi=-50):
        self.publish("MessageReceived", {
            "eui64": "0x%016X" % dev.ieee, "sourceAddress": "0x%04X" % dev.short, "clusterId": "0x%04X" % cluster,
            "profileId": "0x%04X" % profile, "sourceEndpoint": "%02X" % dev.endpoint,
            "APSPlayload": "0x" + bytes(frame).hex().upper(), "linkQuality": lqi, "rssi": rssi})

    def pre_sent(self, dev, cluster, frame, profile=0x0104):
        self.publish("MessagePreSentCallback", {
            "eui64": "0x%016X" % dev.ieee, "clusterId": "0x%04X" % cluster, "profileId": "0x%04X" % profile,
            "APSCounter": "%02X" % self.next_seq(), "APSPlayload": "0x" + bytes(frame).hex().upper()})

    @staticmethod
    def zcl_header(frame_control, seq, command, manufacturer=0):
        """ZCL frame header: frame control, the manufacturer code when not 0 (frame-control bit 2),
        sequence number, command."""
        if manufacturer:
            return struct.pack("<BHBB", frame_control | 0x04, manufacturer, seq, command)
        return struct.pack("<BBB", frame_control, seq, command)

    def report(self, dev, cluster, attribute, seq=None, manufacturer=0):
        dtype, value = dev.attributes[(cluster, attribute)]
        seq = dev.next_report_seq() if seq is None else seq
        with self._lock:
            self.reports.append((time.monotonic(), dev.short, cluster, attribute, bytes(value)))
        self.received(dev, cluster, self.zcl_header(0x18, seq, 0x0A, manufacturer) +
                      struct.pack("<HB", attribute, dtype) + value)
        return seq

    # ---- waiting ----
    def wait_list(self, pred, timeout=5.0):
        """The first recorded list (a list of (key, text)) for which pred is true, or None."""
        deadline = time.monotonic() + timeout * TIME_SCALE
        with self.cond:
            while True:
                for entries in self.lists:
                    if pred(entries):
                        return entries
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def wait_text(self, pattern, timeout=5.0):
        rx = re.compile(pattern)
        return self.wait_list(lambda entries: any(rx.search(t) for _, t in entries), timeout)

    # ---- commands from the controller ----
    def _on_message(self, client, userdata, msg):
        try:
            doc = json.loads(msg.payload)
            entries = []
            for e in doc["commands"]:
                key = "commandcli" if "commandcli" in e else "command"
                entries.append((key, e[key]))
        except (ValueError, KeyError, TypeError) as e:
            print("host emulator: bad command list %r: %s" % (msg.payload, e))
            return
        with self.cond:
            self.lists.append(entries)
            self.list_times.append(time.monotonic())
            self.cond.notify_all()
        self._work.put(entries)

    def _work_loop(self):
        while True:
            entries = self._work.get()
            if entries is None:
                return
            try:
                self._run(entries)
            except Exception as e:  # a command it cannot play must not stop the emulator
                print("host emulator: cannot run %r: %s" % (entries, e))

    def _run(self, entries):
        pending = []
        for _, text in entries:
            m = re.fullmatch(r"send 0x([0-9a-fA-F]{4}) 1 (\d+)", text)
            if m:
                dev = self.devices.get(int(m.group(1), 16))
                if dev is not None and not dev.silent:
                    for t, mfg in pending:
                        self._to_device(dev, t, mfg)
                pending = []
                continue
            m = re.fullmatch(r"zdo (node|active|simple) 0x([0-9a-fA-F]{4})(?: (\d+))?", text)
            if m:
                dev = self.devices.get(int(m.group(2), 16))
                if dev is not None and not dev.silent:
                    self._zdo(dev, m.group(1))
                continue
            if text == "velk get-gateway-info":
                self.info()
                continue
            m = re.fullmatch(r"zcl mfg-code 0x([0-9a-fA-F]{4})", text)
            if m:
                self.mfg_code = int(m.group(1), 16)
                continue
            pending.append((text, self.mfg_code))

    def _zdo(self, dev, what):
        seq = self.next_seq()
        if what == "node":
            body = struct.pack("<BBHHBHBHHHB", seq, 0, dev.short, 0x4001, 0x8E, dev.manufacturer, 80, 80, 0, 80, 0)
            self.received(dev, 0x8002, body, profile=0)
        elif what == "active":
            self.received(dev, 0x8005, struct.pack("<BBHBB", seq, 0, dev.short, 1, dev.endpoint), profile=0)
        else:
            ins = b"".join(struct.pack("<H", c) for c in dev.in_clusters)
            body = struct.pack("<BBHBBHHBB", seq, 0, dev.short, 8 + len(ins), dev.endpoint, 0x0104, dev.device_id, 1,
                               len(dev.in_clusters)) + ins + b"\x00"
            self.received(dev, 0x8004, body, profile=0)

    @staticmethod
    def _lost(dev):
        if dev.missed > 0:
            dev.missed -= 1
            return True
        return False

    def _to_device(self, dev, text, mfg=0):
        m = re.fullmatch(r"zcl global read 0x([0-9a-f]{4}) 0x([0-9a-f]{4})", text)
        if m:
            cluster, attr = int(m.group(1), 16), int(m.group(2), 16)
            seq = self.next_seq()
            self.pre_sent(dev, cluster, self.zcl_header(0x00, seq, 0x00, mfg) + struct.pack("<H", attr))
            if self._lost(dev):
                return
            entry = dev.attributes.get((cluster, attr))
            if entry is None:
                rec = struct.pack("<HB", attr, 0x86)
            else:
                rec = struct.pack("<HBB", attr, 0, entry[0]) + entry[1]
            self.received(dev, cluster, self.zcl_header(0x18, seq, 0x01, mfg) + rec)
            return
        m = re.fullmatch(r"zcl global write 0x([0-9a-f]{4}) 0x([0-9a-f]{4}) 0x([0-9a-f]{2}) \{([0-9a-f]*)\}", text)
        if m:
            cluster, attr, dtype = int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16)
            value = bytes.fromhex(m.group(4))
            if 0x41 <= dtype <= 0x42:
                value = bytes((len(value),)) + value
            seq = self.next_seq()
            self.pre_sent(dev, cluster, self.zcl_header(0x00, seq, 0x02, mfg) + struct.pack("<HB", attr, dtype) + value)
            if self._lost(dev):
                return
            ok = (cluster, attr) in dev.attributes or (cluster, attr) in dev.writable
            if ok:
                dev.attributes[(cluster, attr)] = (dtype, value)
            # a write response that succeeds carries only its status, no attribute id
            self.received(dev, cluster, self.zcl_header(0x18, seq, 0x04, mfg) + bytes((0 if ok else 0x86,)))
            return
        if text.startswith("zcl global send-me-a-report 0x"):
            cluster = int(text.split()[3], 16)
            seq = self.next_seq()
            self.pre_sent(dev, cluster, self.zcl_header(0x00, seq, 0x06, mfg))
            if self._lost(dev):
                return
            self.received(dev, cluster, self.zcl_header(0x18, seq, 0x07, mfg) + b"\x00")
            return
        m = re.fullmatch(r"zcl on-off (on|off|toggle)", text)
        if m:
            cmd = {"off": 0, "on": 1, "toggle": 2}[m.group(1)]
            seq = self.next_seq()
            self.pre_sent(dev, 0x0006, struct.pack("<BBB", 0x01, seq, cmd))
            if self._lost(dev):
                return
            on = dev.attributes[(0x0006, 0x0000)][1] == b"\x01"
            state = {0: 0, 1: 1, 2: 0 if on else 1}[cmd]
            dev.attributes[(0x0006, 0x0000)] = (0x10, bytes((state,)))
            self.received(dev, 0x0006, struct.pack("<BBBBB", 0x18, seq, 0x0B, cmd, 0))
            self.report(dev, 0x0006, 0x0000)
            if dev.trigger_source is not None:
                dev.attributes[(0x0006, 0x00F5)] = (0x23, trigger_word(dev.trigger_source, 0x0000, seq))
                self.report(dev, 0x0006, 0x00F5)


def main():
    ap = argparse.ArgumentParser(description="Silicon Labs gateway host emulator on the local broker")
    ap.add_argument("--eui", default="000B57FFFE123456")
    args = ap.parse_args()
    host = HostEmulator(eui=int(args.eui, 16))
    host.add_device(0x1234, 0x00124B0001ABCDEF)
    host.heartbeat()
    print("host emulator on gw/%016X (device 0x1234)" % host.eui, flush=True)
    try:
        seen = 0
        while True:
            time.sleep(0.2)
            while seen < len(host.lists):
                print("commands %r" % host.lists[seen], flush=True)
                seen += 1
    except KeyboardInterrupt:
        pass
    finally:
        host.close()


if __name__ == "__main__":
    main()
