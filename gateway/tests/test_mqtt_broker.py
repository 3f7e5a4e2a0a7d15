"""MQTT client against the real mosquitto broker: connect, subscribe, publish, receive, and
reconnect with re-subscription after the broker restarts. Runs inside its own namespace, so the
broker takes 127.0.0.1:1883 as in production."""
import re
import subprocess
import threading
import time

import paho.mqtt.client as paho
import pytest

from broker import Broker
from program import Program, wait_for


class Driver:
    """The client under test, driven through tirrow_mqtt_driver's standard input."""

    def __init__(self):
        self.prog = Program("tirrow_mqtt_driver", stdin=subprocess.PIPE)

    def cmd(self, line):
        self.prog.proc.stdin.write((line + "\n").encode())
        self.prog.proc.stdin.flush()

    def wait_loop(self, ms):
        """Returns once the driver's loop has run `ms` more milliseconds (its own timer)."""
        assert self.ask(f"after {ms}", f"after {ms}", timeout=ms / 1000 + 3) == ["EV", "after", str(ms)]

    def ask(self, line, reply, timeout=3.0):
        mark = self.prog.mark()
        self.cmd(line)
        return self.prog.wait_log(r"EV " + reply + r"[^\n]*\n", timeout, after=mark).group(0).split()

    def connect(self, client_id=None, topics=()):
        assert self.ask("init localhost 1883 60", "init") == ["EV", "init", "0"]
        if client_id:
            self.cmd("id " + client_id)
        for t in topics:
            self.cmd("autosub " + t)
        mark = self.prog.mark()
        assert self.ask("start", "start") == ["EV", "start", "1"]
        return mark

    def close(self):
        """Quits the driver; it must end cleanly (no crash, no sanitizer report)."""
        self.cmd("quit")
        status = self.prog.wait_exit(5)
        self.prog.stop()
        log = self.prog.log()
        assert "Sanitizer" not in log, log[-4000:]
        assert status == 0 and "EV bye 0" in log, log[-4000:]


class Peer:
    """An independent MQTT client (paho) on the other side of the broker."""

    def __init__(self, topics=()):
        self.messages = []
        self.lock = threading.Lock()
        self.acked = set()
        self.client = paho.Client(client_id="gnet-peer")
        self.client.on_message = self._on_message
        self.client.on_subscribe = self._on_subscribe
        self.client.connect("127.0.0.1", 1883, 60)
        self.client.loop_start()
        mids = [self.client.subscribe(t, 0)[1] for t in topics]
        # The broker's SUBACK: from here on it routes those topics to this peer.
        assert wait_for(lambda: self._acked(mids), 3)

    def _on_subscribe(self, client, userdata, mid, granted_qos):
        with self.lock:
            self.acked.add(mid)

    def _acked(self, mids):
        with self.lock:
            return self.acked.issuperset(mids)

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.messages.append((msg.topic, bytes(msg.payload)))

    def got(self, topic):
        with self.lock:
            return [p for t, p in self.messages if t == topic]

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def wait_broker_ack(broker, kind, count, client=r"\S+", after=0):
    """Waits until the broker has logged `count` acknowledgements of `kind` (SUBACK, UNSUBACK) to
    `client` (a pattern): the subscription is in place or gone at the broker."""
    pattern = re.compile(r"Sending " + kind + r" to " + client + r"\b")
    assert wait_for(lambda: len(pattern.findall(broker.log_text()[after:])) >= count, 3), broker.log_text()[after:]


@pytest.fixture
def broker():
    b = Broker(port=1883)
    yield b
    b.close()


@pytest.fixture
def driver():
    d = Driver()
    yield d
    d.close()


def test_connects_subscribes_publishes_and_receives(broker, driver):
    broker.start()
    peer = Peer(topics=["gnet/out"])
    try:
        mark = driver.connect(client_id="gnet-driver", topics=["gnet/in"])
        driver.prog.wait_log(r"EV connected", 3, after=mark)
        driver.prog.wait_log(r"EV autosub gnet/in 0", 3, after=mark)
        assert driver.ask("start", "start") == ["EV", "start", "1"]  # already connected: no second connection
        assert driver.ask("state", "state") == ["EV", "state", "3", "1"]

        assert driver.ask("pub gnet/out hello world", "pub") == ["EV", "pub", "0"]
        assert wait_for(lambda: peer.got("gnet/out") == [b"hello world"], 3)

        wait_broker_ack(broker, "SUBACK", 1, "gnet-driver")
        peer.client.publish("gnet/in", b'{"cmd":"ping"}', qos=0)
        driver.prog.wait_log(r'EV msg gnet/in 14 0 0 \{"cmd":"ping"\}', 3)

        # A payload far larger than one socket write leaves completely through the write event.
        assert driver.ask("pubbig gnet/out 3000000", "pub") == ["EV", "pub", "0"]
        assert wait_for(lambda: len(peer.got("gnet/out")) == 2, 10)
        assert peer.got("gnet/out")[1] == b"x" * 3000000

        # A marker topic stays subscribed: once its message is in, one published before it on the
        # dropped topic would have been in too.
        assert driver.ask("sub gnet/mark 0", "sub") == ["EV", "sub", "0"]
        wait_broker_ack(broker, "SUBACK", 2, "gnet-driver")
        assert driver.ask("unsub gnet/in", "unsub") == ["EV", "unsub", "0"]
        wait_broker_ack(broker, "UNSUBACK", 1, "gnet-driver")
        peer.client.publish("gnet/in", b"after unsubscribe", qos=0)
        peer.client.publish("gnet/mark", b"marker", qos=0)
        driver.prog.wait_log(r"EV msg gnet/mark 6 0 0 marker", 3)
        assert driver.prog.count(r"after unsubscribe") == 0

        log = broker.log_text()
        assert log.count("as gnet-driver") == 1
        assert driver.ask("stop", "stop") == ["EV", "stop", "1"]
        assert driver.ask("state", "state") == ["EV", "state", "1", "0"]
        assert driver.ask("pub gnet/out late", "pub") == ["EV", "pub", "102"]
        assert driver.ask("stop", "stop") == ["EV", "stop", "0"]
    finally:
        peer.close()


def test_a_throwing_message_callback_leaves_the_client_working(broker, driver):
    broker.start()
    driver.cmd("throwon gnet/boom")
    mark = driver.connect(topics=["gnet/in", "gnet/boom"])
    driver.prog.wait_log(r"EV autosub gnet/boom 0", 3, after=mark)
    wait_broker_ack(broker, "SUBACK", 2)
    peer = Peer()
    try:
        peer.client.publish("gnet/boom", b"x", qos=0)
        driver.prog.wait_log(r"Exception:bad message", 3, after=mark)
        # The library's callback lock was released: the next message still arrives.
        peer.client.publish("gnet/in", b"next", qos=0)
        driver.prog.wait_log(r"EV msg gnet/in 4 0 0 next", 3, after=mark)
    finally:
        peer.close()


def test_reconnects_and_subscribes_again_after_broker_restart(broker, driver):
    broker.start()
    mark = driver.connect(topics=["gnet/in"])
    driver.prog.wait_log(r"EV autosub gnet/in 0", 3, after=mark)

    mark = driver.prog.mark()
    broker.stop()
    driver.prog.wait_log(r"EV disconnected", 3, after=mark)
    driver.prog.wait_log(r"disconnected with broker, retry\.", 3, after=mark)
    # While the broker is away a new attempt starts about once a second.
    fails_mark = driver.prog.mark()
    driver.wait_loop(3200)
    fails = driver.prog.count(r"connect fail, ret:", after=fails_mark)
    assert 2 <= fails <= 5, driver.prog.log()[fails_mark:]
    assert driver.ask("state", "state") == ["EV", "state", "2", "0"]
    assert driver.ask("pub gnet/out x", "pub") == ["EV", "pub", "102"]

    mark = driver.prog.mark()
    log_mark = len(broker.log_text())
    broker.start()
    started = time.monotonic()  # the broker accepts from here on; the next attempt comes within a tick
    driver.prog.wait_log(r"EV connected", 3, after=mark)
    assert time.monotonic() - started < 2.5
    driver.prog.wait_log(r"EV autosub gnet/in 0", 3, after=mark)
    assert driver.prog.count(r"EV connected", after=mark) == 1

    wait_broker_ack(broker, "SUBACK", 1, after=log_mark)
    peer = Peer(topics=["gnet/out"])
    try:
        peer.client.publish("gnet/in", b"again", qos=0)
        driver.prog.wait_log(r"EV msg gnet/in 5 0 0 again", 3, after=mark)
        assert driver.ask("pub gnet/out back", "pub") == ["EV", "pub", "0"]
        assert wait_for(lambda: peer.got("gnet/out") == [b"back"], 3)
    finally:
        peer.close()


def test_retries_without_broker_until_it_appears(broker, driver):
    mark = driver.connect()  # empty client id: the library chooses one
    driver.prog.wait_log(r"connect fail, ret:", 3, after=mark)
    # The first failure is a warning naming the broker and the reason; repeats are debug lines.
    first = driver.prog.wait_log(r"\[W\][^\n]*connect fail, ret:[^\n]*", 3, after=mark).group(0)
    assert "broker localhost:1883: Connection refused; retrying every second" in first, first
    assert driver.ask("state", "state") == ["EV", "state", "2", "0"]
    assert driver.ask("sub gnet/in 0", "sub") == ["EV", "sub", "102"]
    # It keeps trying; the second failure is a debug line with the count.
    driver.prog.wait_log(r"\[D\][^\n]*connect fail, ret:[^\n]*Connection refused \(2 in a row\)", 3, after=mark)
    broker.start()
    driver.prog.wait_log(r"EV connected", 3, after=mark)
    assert driver.ask("state", "state") == ["EV", "state", "3", "1"]
    assert "New client connected" in broker.log_text()


def test_stop_while_retrying_ends_the_attempts(broker, driver):
    mark = driver.connect()
    driver.prog.wait_log(r"connect fail, ret:", 3, after=mark)
    assert driver.ask("stop", "stop") == ["EV", "stop", "1"]
    assert driver.ask("state", "state") == ["EV", "state", "1", "0"]
    quiet = driver.prog.mark()
    broker.start()
    driver.wait_loop(2200)  # two ticks of the retry timer, had it still run
    assert driver.prog.count(r"connect fail|EV connected", after=quiet) == 0
    mark = driver.prog.mark()
    assert driver.ask("start", "start") == ["EV", "start", "1"]
    driver.prog.wait_log(r"EV connected", 3, after=mark)


def test_a_refused_connection_is_logged_and_tried_again_without_the_connect_callback(driver):
    # A broker that takes no anonymous client answers the CONNECT with return code 5.
    refusing = Broker(port=1883, extra_conf="allow_anonymous false").start()
    try:
        mark = driver.connect()
        assert wait_for(lambda: driver.prog.count(r"connect fail, rc=5", after=mark) >= 2, 6), \
            driver.prog.log()[mark:]
        assert driver.prog.count(r"disconnected with broker, retry\.", after=mark) >= 1
        assert driver.prog.count(r"EV connected", after=mark) == 0
        assert driver.ask("pub gnet/out x", "pub") == ["EV", "pub", "102"]
    finally:
        refusing.close()
