"""Fixtures of ostrel's black-box tests: the real mosquitto broker, the NXP coordinator emulator on a
pty, and the real ostrel with a configuration and data directory of the test's own, inside the
namespace that testing/nsrun made (fixed paths /tmp/agent.pid and /data as they stand).

    def test_x(ostrel, emu, mqtt):
        ctl = ostrel(emu=emu, files={"device.info": {...}})   # starts and waits for the link
        mqtt.publish("debug/host", {...})
        emu.wait_frame(0x0100)
        ctl.wait_log(r"sZclWirelessPacket ...")
"""
import json
import os
import re
import shutil
import signal
import tempfile
import threading

import paho.mqtt.client as paho
import pytest

from broker import Broker
from coordinator_emulator import CoordinatorEmulator
from program import TIME_SCALE, Program, bin_path, wait_for
from own_namespace import own_namespace  # noqa: F401  (refused outside testing/nsrun)

OSTREL = bin_path("ostrel")
DATA = "/data/zigbee"
PID_FILE = "/tmp/agent.pid"


def compact(doc):
    return json.dumps(doc, separators=(",", ":"))


def device_entry(mac, short, model="velk.kind", **extra):
    """One "device.info" entry, as the registry writes it."""
    e = {"mac": "0x%x" % mac, "shortId": "0x%04x" % short, "manuCode": "0x115f", "model": model,
         "did": "velk.%x" % mac, "devType": 0, "appVer": 3, "hardVer": 1, "devID": 0, "status": 0,
         "model_ver": 3, "preLeave": 0, "preLevSiid": 0, "preLevPiid": 0}
    e.update(extra)
    return e


def read_data(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read().decode(errors="replace")


class Ostrel(Program):
    """One run of the real ostrel; standard output and error go to one log.

    Ostrel(conf_text=None, args=(), conf_path=None, with_conf=True): conf_text is written to a file
    of the run's own (or to conf_path), which goes to -f unless with_conf is false."""

    def __init__(self, conf_text=None, args=(), conf_path=None, with_conf=True):
        self.dir = tempfile.mkdtemp(prefix="ostrel-")
        self.conf_path = conf_path or os.path.join(self.dir, "ostrel.conf")
        if conf_text is not None:
            with open(self.conf_path, "w") as f:
                f.write(conf_text)
        super().__init__("ostrel", *((["-f", self.conf_path] if with_conf else []) + list(args)))
        self.was_alive = None  # whether it still ran when the test stopped it

    def alive(self):
        return self.running()

    def stdout(self):
        return self.log()

    def stderr(self):
        return self.log()

    def wait_for(self, pattern, timeout=10.0, stream=None, count=1):
        """Waits until the regex matches count times in the log; returns the matches (findall).
        Fails at once when ostrel has ended."""
        rx = re.compile(pattern)
        wait_for(lambda: len(rx.findall(self.log())) >= count or not self.running(), timeout)
        matches = rx.findall(self.log())
        if len(matches) < count:
            state = "ended (%s)" % self.proc.returncode if not self.running() else "running"
            raise AssertionError("no %dx /%s/ within %ss, ostrel %s; tail:\n%s"
                                 % (count, pattern, timeout, state, self.log()[-3000:]))
        return matches

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        if self.was_alive is None:
            self.was_alive = self.running()
        rc = super().stop(sig, timeout)
        if os.path.exists(PID_FILE):
            os.unlink(PID_FILE)
        return rc


@pytest.fixture
def broker():
    b = Broker().start()
    yield b
    b.close()


@pytest.fixture
def emu():
    e = CoordinatorEmulator()
    yield e
    e.close()


@pytest.fixture
def ostrel(broker):
    """ostrel(emu=None, files=None, conf_extra="", wait=True, args=()): writes the data files
    (name -> text or JSON document), starts ostrel with -d (on the emulator's pty when given) and,
    with wait, returns once it is subscribed to its topics and, with an emulator, the coordinator
    link has started. Every run is stopped after the test, which fails when one ended on its own
    or a sanitizer reported."""
    shutil.rmtree(DATA, ignore_errors=True)
    started = []

    def start(emu=None, files=None, conf_extra="", wait=True, args=()):
        os.makedirs(DATA, exist_ok=True)
        for name, content in (files or {}).items():
            with open(os.path.join(DATA, name), "w") as f:
                f.write(content if isinstance(content, str) else compact(content))
        conf = "dataPath:%s/\nlogLevel:debug\n" % DATA
        if emu is not None:
            conf = "chip:jn5169\nnxp_uart:%s\n" % emu.path + conf
        subscribed = broker.log_text().count("debug/host")
        ctl = Ostrel(conf + conf_extra, ["-d", *args])
        started.append(ctl)
        if wait:
            assert wait_for(lambda: broker.log_text().count("debug/host") > subscribed or not ctl.running(),
                            timeout=8), ctl.log()[-3000:]
            assert ctl.running(), ctl.log()[-3000:]
            if emu is not None:
                assert emu.wait_frame(0x6FF3, timeout=8) is not None, ctl.log()[-3000:]
        return ctl

    yield start
    for ctl in started:
        ctl.stop()
        log = ctl.log()
        assert ctl.was_alive, "ostrel ended on its own:\n" + log[-3000:]
        assert "Sanitizer" not in log and "runtime error" not in log, log[-3000:]
    if os.path.exists(PID_FILE):
        os.unlink(PID_FILE)
    shutil.rmtree(DATA, ignore_errors=True)


class Mqtt:
    """A plain MQTT client of the test on the broker."""

    def __init__(self):
        self.client = paho.Client(client_id="ostrel-test")
        self.client.connect("127.0.0.1", 1883)
        self.client.loop_start()

    def publish(self, topic, payload):
        text = payload if isinstance(payload, str) else compact(payload)
        self.client.publish(topic, text, qos=0).wait_for_publish()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


@pytest.fixture
def mqtt(broker):
    m = Mqtt()
    yield m
    m.close()


class North:
    """The gateway application's side: collects what ostrel publishes on "zigbee/send" and sends
    commands on "zigbee/recv"."""

    def __init__(self, client_id="north-test"):
        self.messages = []
        self.cond = threading.Condition()
        subscribed = threading.Event()
        self.client = paho.Client(client_id=client_id)
        self.client.on_message = self._on_message
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.connect("127.0.0.1", 1883)
        self.client.loop_start()
        self.client.subscribe("zigbee/send", 0)
        assert subscribed.wait(5 * TIME_SCALE), "no subscription acknowledgement"

    def _on_message(self, _client, _userdata, msg):
        try:
            doc = json.loads(msg.payload)
        except ValueError:
            return
        with self.cond:
            self.messages.append(doc)
            self.cond.notify_all()

    def send(self, doc):
        self.client.publish("zigbee/recv", json.dumps(doc), qos=0).wait_for_publish()

    def find(self, pred):
        with self.cond:
            return [m for m in self.messages if pred(m)]

    def wait(self, pred, timeout=5.0):
        with self.cond:
            ok = self.cond.wait_for(lambda: any(pred(m) for m in self.messages), timeout * TIME_SCALE)
            assert ok, "no matching message on zigbee/send; got %s" % self.messages[-10:]
            return next(m for m in self.messages if pred(m))

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


@pytest.fixture
def north(broker):
    n = North()
    yield n
    n.close()
