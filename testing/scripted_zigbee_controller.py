"""A scripted stand-in for the Zigbee controller on the local broker, for tests of the gateway
application: it takes the commands published on "zigbee/recv", keeps them, and answers each as the
test tells it; it publishes reports, heartbeats and answers on "zigbee/send".

Written from the Zigbee message shapes alone (cmd, id, did, time, params / results, res_name,
value, error_code); it shares nothing with the gateway application's code.

    ctl = ScriptedController().start()
    ctl.on_write = lambda cmd: [{"res_name": ..., "error_code": 0}]   # results, or None: silent
    cmd = ctl.wait_command("write")
    ctl.report("velk.1a", [{"res_name": "4.1.85", "value": 1}])
"""
import json
import queue
import threading
import time

import paho.mqtt.client as paho

from program import TIME_SCALE

RECV = "zigbee/recv"
SEND = "zigbee/send"


class ScriptedController:
    def __init__(self, host="127.0.0.1", port=1883, client_id="scripted-zigbee-controller"):
        self.addr = (host, port)
        self.client = paho.Client(client_id=client_id)
        self.commands = queue.Queue()
        self.seen = []
        self._subscribed = threading.Event()
        # Callables(command) -> list of results, or None to stay silent.
        self.on_write = lambda cmd: [{"res_name": p["res_name"], "error_code": 0} for p in cmd.get("params", [])]
        self.on_read = lambda cmd: None
        self.client.on_connect = self._on_connect
        self.client.on_subscribe = lambda *a: self._subscribed.set()
        self.client.on_message = self._on_message

    def start(self, timeout=3.0):
        self.client.connect(*self.addr, 60)
        self.client.loop_start()
        assert self._subscribed.wait(timeout * TIME_SCALE), "no subscription to zigbee/recv"
        return self

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()

    def _on_connect(self, client, userdata, flags, rc):
        client.subscribe(RECV, qos=0)

    def _on_message(self, client, userdata, message):
        try:
            cmd = json.loads(message.payload)
        except ValueError:
            return
        self.seen.append(cmd)
        self.commands.put(cmd)
        kind = cmd.get("cmd")
        results = None
        if kind == "write":
            results = self.on_write(cmd)
        elif kind == "read":
            results = self.on_read(cmd)
        if results is not None:
            # From the client's own network thread: queue the answer, never wait for it here.
            self._send({"cmd": kind + "_rsp", "id": cmd.get("id"), "did": cmd.get("did"),
                          "time": int(time.time() * 1000), "results": results})

    def _send(self, msg):
        return self.client.publish(SEND, json.dumps(msg), qos=0)

    def publish(self, msg):
        self._send(msg).wait_for_publish()

    def report(self, did, params, **extra):
        self.publish({"cmd": "report", "id": 2000000001, "did": did, "time": int(time.time() * 1000),
                      "params": params, **extra})

    def wait_command(self, kind, timeout=3.0, did=None):
        """The next command of this kind (others are skipped), or None."""
        end = time.monotonic() + timeout * TIME_SCALE
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                cmd = self.commands.get(timeout=left)
            except queue.Empty:
                return None
            if cmd.get("cmd") == kind and (did is None or cmd.get("did") == did):
                return cmd
