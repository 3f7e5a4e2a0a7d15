"""ostrel's MQTT client against the real mosquitto broker: connection, subscriptions, broker ping,
reconnection, and malformed payloads."""
import json
import queue
import re
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from broker import Broker
from conftest import Ostrel
from program import TIME_SCALE, wait_for

CONF = "chip:efr32mg\ndataPath:/data/zigbee\nlogLevel:debug\n"
TOPICS = ["zigbee/recv", "ioctl/recv", "broker/ping", "debug/host"]


class Listener:
    """A plain paho client that records what it receives."""

    def __init__(self, topics):
        self.q = queue.Queue()
        self.acked = threading.Semaphore(0)
        self.c = mqtt.Client(client_id="listener")
        self.c.on_message = lambda c, u, m: self.q.put((m.topic, m.payload))
        self.c.on_subscribe = lambda c, u, mid, qos: self.acked.release()
        self.c.connect("127.0.0.1", 1883)
        self.c.loop_start()
        for t in topics:
            self.c.subscribe(t)
        for t in topics:  # subscribed once the broker acknowledged each
            assert self.acked.acquire(timeout=5), t

    def get(self, timeout):
        return self.q.get(timeout=timeout)

    def publish(self, topic, payload):
        self.c.publish(topic, payload).wait_for_publish()

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


def subscriptions(log):
    """Topics the broker logged for ZigbeeClient's SUBSCRIBE packets, in order."""
    out = []
    lines = log.splitlines()
    for i, line in enumerate(lines):
        if "Received SUBSCRIBE from ZigbeeClient" in line:
            for nxt in lines[i + 1:]:
                m = re.search(r"\t(\S+) \(QoS (\d)\)", nxt)
                if not m:
                    break
                out.append(m.group(1))
    return out


@pytest.fixture
def ctl(broker):
    p = Ostrel(conf_text=CONF, args=["-d"])
    p.wait_for(r"msoquitto connet result:0")
    yield p
    p.stop()
    assert p.proc.returncode in (0, -15), p.stderr()[-2000:]


def wait_log(broker, pattern, timeout=10, count=1):
    if not wait_for(lambda: len(re.findall(pattern, broker.log_text())) >= count, timeout):
        raise AssertionError(f"broker log lacks {count}x {pattern}:\n{broker.log_text()[-3000:]}")


def test_connects_as_zigbee_client_and_subscribes_in_order(broker, ctl):
    wait_log(broker, r"New client connected from 127\.0\.0\.1:\d+ as ZigbeeClient \(p\d, c1, k30\)")
    wait_log(broker, r"\tdebug/host \(QoS 0\)")
    # with this chip the host link's topics follow the northbound ones
    assert subscriptions(broker.log_text())[:len(TOPICS)] == TOPICS
    ctl.wait_for(r"Subscribed \(mid: \d+\): 0", stream="stdout", count=4)


def test_late_broker_gets_subscriptions_ping_echo_and_reconnect_after_restart():
    """The broker comes up after the controller: the client connects once, subscribes in order and
    starts its 20 s self-test with that first connection; its own ping comes back as the echo.
    After a broker restart it connects and subscribes again. (Rising ids and the 20 s interval of
    the following pings are checked by test_ping_loss.py, which waits for them anyway.)"""
    p = Ostrel(conf_text=CONF, args=["-d"])
    broker = Broker()
    try:
        p.wait_for(r"Mosquitto Failed to connect faild")
        started = time.monotonic()
        p.wait_for(r"loop error: 4", count=3)
        # One reconnect attempt about every second, not one per 10 ms poll; at error level the
        # broker's address and the reason once.
        lines = len(re.findall(r"loop error: 4", p.stderr()))
        assert lines <= 2 + (time.monotonic() - started) * 1.5, lines
        assert len(re.findall(r"broker 127\.0\.0\.1:1883: Connection refused; reconnecting once a second",
                              p.stderr())) == 1
        broker.start()
        p.wait_for(r"msoquitto connet result:0", timeout=10)
        p.wait_for(r"broker 127\.0\.0\.1:1883 back after \d+ failed attempts")
        connected = time.monotonic()
        wait_log(broker, r"\tdebug/host \(QoS 0\)")
        assert subscriptions(broker.log_text())[:len(TOPICS)] == TOPICS

        seen = Listener(["broker/ping"])
        try:
            topic, payload = seen.get(timeout=20 + 5 * TIME_SCALE)
            elapsed = time.monotonic() - connected
        finally:
            seen.close()
        ping = json.loads(payload)
        assert list(ping) == ["cmd", "id", "did", "dev_src", "time"]
        assert ping["cmd"] == "ping" and ping["did"] == "velk.0" and ping["dev_src"] == "0"
        assert ping["id"] == 1
        assert isinstance(ping["time"], int) and abs(ping["time"] / 1000 - time.time()) < 60
        assert 18 <= elapsed <= 20 + 3 * TIME_SCALE, elapsed  # a ping every 20 s, late only by load
        p.wait_for(r"broker pong packetId:1")  # the echo of our own ping clears the missed count
        assert len(re.findall(r"as ZigbeeClient", broker.log_text())) == 1

        since = len(broker.log_text())  # the broker appends to its log across the restart
        broker.restart()
        p.wait_for(r"mqtt disconnected, result:\d+")
        p.wait_for(r"msoquitto connet result:0", count=2, timeout=10)
        wait_log(broker, r"\tdebug/host \(QoS 0\)", count=2)
        assert subscriptions(broker.log_text()[since:])[:len(TOPICS)] == TOPICS
        with open("/data/zigbee/mqttDisconnect.log") as f:
            text = f.read()
        assert re.fullmatch(r"time:\d+-\d+-\d+ \d+:\d+:\d+\.\d+,mqtt disconnected, result:\d+ ", text), text
        # The subscriptions are live again: a debug command reaches the controller.
        cli = Listener([])
        try:
            cli.publish("debug/host", json.dumps({"object": "group", "method": "add",
                                                  "param": {"address": "0x1234", "endpoint": "1", "groupid": "5"}}))
            p.wait_for(r"object:group method:add address:4660 endpoint:1")
            p.wait_for(r"group add")
        finally:
            cli.close()
    finally:
        p.stop()
        broker.close()


BAD = [
    ("zigbee/recv", b"not json"),
    ("zigbee/recv", b'{"cmd":'),
    ("zigbee/recv", b'{"id":1}'),
    ("zigbee/recv", b'{"cmd":17,"id":"x"}'),
    ("zigbee/recv", b'{"cmd":"read","id":1e999,"did":[],"params":{}}'),
    ("zigbee/recv", b'{"cmd":"write","id":99999999999999999999999}'),
    ("zigbee/recv", b'[' * 5000),
    ("zigbee/recv", b'{"cmd":"' + b"r" * 200000 + b'"}'),
    ("zigbee/recv", b"\x00\xff\xfe"),
    ("ioctl/recv", b'{"ver":"1","type":5}'),
    ("broker/ping", b"{"),
    ("debug/host", b"nope"),
    ("debug/host", b'{"object":"scene"}'),
    ("debug/host", b'{"object":1,"method":[],"param":"x"}'),
    ("debug/host", b'{"object":"scene","method":"add","param":{"data":"0x' + b"ab" * 600 + b'"}}'),
    ("debug/host", b'{"object":"scene","method":"recall","param":{"address":"0","seq":"0x1ff"}}'),
    ("zigbee/recvX", b'{"cmd":"read"}'),
    ("zigbee/recv", b""),
]


def test_malformed_payloads_are_logged_and_dropped(broker, ctl):
    cli = Listener([])
    try:
        for topic, payload in BAD:
            cli.publish(topic, payload)
        ctl.wait_for(r"Error before: \[", count=3)
        ctl.wait_for(r"parse debug cmd error")
        ctl.wait_for(r"parse error", count=2)
        ctl.wait_for(r"seq 255")  # recall to address 0: low byte of seq
        ctl.wait_for(r"message without cmd text, dropped", count=2)
        assert ctl.alive()
        # still serving: a ping echo is handled
        cli.publish("broker/ping", json.dumps({"cmd": "ping", "id": 4294967295}))
        ctl.wait_for(r"broker pong packetId:4294967295")
    finally:
        cli.close()
    assert ctl.alive()


def test_key_material_is_masked_in_logs(broker, ctl):
    cli = Listener([])
    try:
        code = "83FED3407A939723A5C639B26916D505C3B5"
        cli.publish("zigbee/recv", json.dumps({"cmd": "write", "id": 7, "did": "velk.0",
                                               "params": [{"res_name": "8.0.2085", "value": code + "_00158d0001"}]}))
        cli.publish("zigbee/recv", json.dumps({"cmd": "write", "id": 8, "did": "velk.0", "params": [
            {"res_name": "8.0.2111", "value": {"mac": "1", "install_code": "CLOUDCODE99", "code": 0}}]}))
        ctl.wait_for(r'Topic\[zigbee/recv\],Message\[.*"id":8', timeout=5)
        # A damaged command cannot be masked member by member: none of it is logged.
        cli.publish("zigbee/recv", '{"cmd":"write" "params":[{"res_name":"8.0.2085","value":"DAMAGED' + code + '"}]}')
        ctl.wait_for(r"Error before: \[\*\*\*\*\*\*", timeout=5)
    finally:
        cli.close()
    err = ctl.stderr()
    assert code not in err and "CLOUDCODE99" not in err and "DAMAGED" not in err
    assert "8.0.2085" in err and "******" in err
