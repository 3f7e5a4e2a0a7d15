"""A stage for ostrel with one plug: the real broker, the coordinator emulator with a plug already
joined (in the controller's device list and on the emulated network), the real ostrel on the
emulator's line, and a client on the broker that speaks for the gateway application (commands on
"zigbee/recv", answers and reports from "zigbee/send"). Used by the local run and the latency
benchmark; run it inside testing/nsrun (fixed paths in /tmp, port 1883). Its data folder is a
temporary one of its own, removed at close.

    with PlugStage() as s:
        s.command({"cmd": "write", "id": 1, "did": s.did, "params": [...]})
        frame = s.emu.wait_frame(0x0092)
        msg = s.wait_message(lambda m: m.get("id") == 1)
"""
import json
import os
import shutil
import socket
import tempfile
import threading
import time

import paho.mqtt.client as paho

from broker import Broker
from coordinator_emulator import CoordinatorEmulator
from program import Program, wait_for

PID_FILE = "/tmp/agent.pid"
PLUG_MAC = 0x00158D0001A2B3C4
PLUG_SHORT = 0x1234


class PlugStage:
    def __init__(self, trigger_source=5, log_level="info"):
        self.did = "velk.%x" % PLUG_MAC
        # Its own broker on the fixed port: one already there would take ostrel's subscriptions
        # and the stage would wait in vain, so that is said first.
        probe = socket.socket()
        try:
            taken = probe.connect_ex(("127.0.0.1", 1883)) == 0
        finally:
            probe.close()
        if taken:
            raise RuntimeError("port 1883 is taken (another broker runs): PlugStage starts its own; stop that one first")
        self.broker = Broker().start()
        self.emu = self.ostrel = self.client = None
        self.conf_dir = None
        # What is started is stopped again when a later step fails: nothing is left running.
        try:
            self.emu = CoordinatorEmulator()
            self.plug = self.emu.add_device(PLUG_SHORT, PLUG_MAC)
            self.plug.trigger_source = trigger_source
            # A data folder of its own: a /data/zigbee written by hand stays as it is.
            self.conf_dir = tempfile.mkdtemp(prefix="ostrel-stage-")
            self.data = os.path.join(self.conf_dir, "zigbee")
            os.makedirs(self.data)
            entry = {"mac": "0x%x" % PLUG_MAC, "shortId": "0x%04x" % PLUG_SHORT, "manuCode": "0x115f",
                     "model": "velk.plug", "did": self.did, "devType": 1, "appVer": 3, "hardVer": 1, "devID": 0x51,
                     "status": 0, "model_ver": 3, "preLeave": 0, "preLevSiid": 0, "preLevPiid": 0}
            with open(os.path.join(self.data, "device.info"), "w") as f:
                json.dump({"devInfo": [entry]}, f)
            with open(os.path.join(self.data, "158d0001a2b3c4.data"), "w") as f:
                json.dump({"attributeValue": []}, f)
            conf = os.path.join(self.conf_dir, "ostrel.conf")
            with open(conf, "w") as f:
                f.write("chip:jn5169\nnxp_uart:%s\ndataPath:%s/\n" % (self.emu.path, self.data))
                if log_level is not None:  # None: the controller's default level
                    f.write("logLevel:%s\n" % log_level)
            subscribed = self.broker.log_text().count("debug/host")
            self.ostrel = Program("ostrel", "-f", conf)
            if not wait_for(lambda: self.broker.log_text().count("debug/host") > subscribed, timeout=8):
                raise RuntimeError("ostrel did not subscribe:\n" + self.ostrel.log()[-3000:])
            if self.emu.wait_frame(0x6FF3, timeout=8) is None:
                raise RuntimeError("ostrel did not start its link:\n" + self.ostrel.log()[-3000:])
            self.messages = []  # (arrival time, message)
            self.cond = threading.Condition()
            done = threading.Event()
            self.client = paho.Client(client_id="gateway-application")
            self.client.on_message = self._on_message
            self.client.on_subscribe = lambda *a: done.set()
            self.client.connect("127.0.0.1", 1883)
            self.client.loop_start()
            self.client.subscribe("zigbee/send", 0)
            if not done.wait(5):
                raise RuntimeError("no subscription acknowledgement from the broker")
        except BaseException:
            self.close()
            raise

    def _on_message(self, _c, _u, msg):
        at = time.monotonic()
        with self.cond:
            self.messages.append((at, json.loads(msg.payload)))
            self.cond.notify_all()

    def command(self, doc):
        """Publishes a command on zigbee/recv; returns the time taken just before it was handed to
        the client, so a latency measured from it includes the publish itself."""
        text = json.dumps(doc, separators=(",", ":"))
        t0 = time.monotonic()
        info = self.client.publish("zigbee/recv", text, qos=0)
        info.wait_for_publish()
        return t0

    def wait_message(self, pred, timeout=5.0):
        """The first message on zigbee/send that matches, with its arrival time: (time, message)."""
        with self.cond:
            if not self.cond.wait_for(lambda: any(pred(m) for _, m in self.messages), timeout):
                raise TimeoutError("no matching message on zigbee/send")
            return next((t, m) for t, m in self.messages if pred(m))

    def close(self):
        if self.client is not None:
            self.client.loop_stop()
            self.client.disconnect()
        if self.ostrel is not None:
            self.ostrel.stop()
        if os.path.exists(PID_FILE):
            os.unlink(PID_FILE)
        if self.emu is not None:
            self.emu.close()
        self.broker.close()
        if self.conf_dir is not None:
            shutil.rmtree(self.conf_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
