"""The Zigbee message layer and its port against the real broker, with a scripted controller (paho)
on "zigbee/recv" and "zigbee/send": the form of every command, answers matched by id, time-outs,
every kind of incoming message, re-subscription after a broker restart, and secrets kept out of the
log. Runs inside its own namespace, so the broker takes 127.0.0.1:1883 as in production."""
import json
import queue
import subprocess
import time

import paho.mqtt.client as paho
import pytest

from broker import Broker
from program import Program, wait_for

INSTALL_CODE = "83FED3407A939723A5C639B26916D505C3B5"


class Driver:
    """tirrow_zb_driver: the message layer under test, driven through its standard input."""

    def __init__(self):
        self.prog = Program("tirrow_zb_driver", stdin=subprocess.PIPE)

    def cmd(self, line):
        mark = self.prog.mark()
        self.prog.proc.stdin.write((line + "\n").encode())
        self.prog.proc.stdin.flush()
        self.prog.wait_log(r"EV done ", after=mark)
        return mark

    def event(self, pattern, after=0, timeout=3.0):
        return self.prog.wait_log(r"EV " + pattern, timeout, after=after)

    def close(self):
        self.prog.proc.stdin.write(b"quit\n")
        self.prog.proc.stdin.flush()
        status = self.prog.wait_exit(5)
        self.prog.stop()
        log = self.prog.log()
        assert "Sanitizer" not in log, log[-4000:]
        assert status == 0 and "EV bye 0" in log, log[-4000:]


class Controller:
    """The Zigbee controller's side: reads commands on zigbee/recv, publishes on zigbee/send."""

    def __init__(self):
        self.commands = queue.Queue()
        self.client = paho.Client(client_id="scripted-controller")
        self.client.on_message = lambda c, u, m: self.commands.put(json.loads(m.payload))
        self.client.connect("127.0.0.1", 1883, 60)
        self.client.subscribe("zigbee/recv", 0)
        self.client.loop_start()

    def next(self, timeout=3.0):
        return self.commands.get(timeout=timeout)

    def nothing(self, timeout=0.5):
        try:
            extra = self.commands.get(timeout=timeout)
        except queue.Empty:
            return True
        raise AssertionError(f"unexpected command {extra}")

    def publish(self, obj):
        payload = obj if isinstance(obj, str) else json.dumps(obj)
        self.client.publish("zigbee/send", payload, qos=0).wait_for_publish()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


@pytest.fixture
def broker():
    b = Broker(port=1883).start()
    yield b
    b.stop()


def subscriptions(broker, client, topic):
    """How often the broker has logged `client` subscribing to `topic` (its log is appended to
    across restarts)."""
    return broker.log_text().count(f"{client} 0 {topic}")


def wait_subscribed(broker, client, topic, count):
    assert wait_for(lambda: subscriptions(broker, client, topic) >= count, 5), broker.log_text()[-3000:]


@pytest.fixture
def setup(broker):
    driver = Driver()
    mark = driver.cmd("start")
    driver.event(r"link up", after=mark)
    wait_subscribed(broker, "zigbee_gateway_device", "zigbee/send", 1)
    controller = Controller()
    wait_subscribed(broker, "scripted-controller", "zigbee/recv", 1)
    yield driver, controller
    controller.close()
    driver.close()


def expect_command(controller, cmd, did, params=None, spec=None):
    msg = controller.next()
    now_ms = time.time() * 1000
    assert isinstance(msg["time"], int) and abs(msg["time"] - now_ms) < 10000, msg
    body = {"cmd": cmd, "did": did, "source": ""}
    if params is not None:
        body["params"] = params
    if spec is not None:
        body["zeb_spec"] = spec
    assert {k: v for k, v in msg.items() if k not in ("id", "time")} == body
    return msg["id"]


# (driver command, cmd, did, params or zeb_spec)
COMMANDS = [
    ("join 60", "write", "velk.0", [{"res_name": "8.0.2109", "value": 60}]),
    ("remove velk.1a2b", "write", "velk.0", [{"res_name": "8.0.2082", "value": "velk.1a2b"}]),
    ("clean", "write", "velk.0", [{"res_name": "8.0.2145", "value": 1}]),
    ("identify velk.1a2b", "write", "velk.1a2b", [{"res_name": "8.0.2096", "value": 2}]),
    ("downgrade velk.1a2b 1", "write", "velk.1a2b", [{"res_name": "8.0.2144", "value": 1}]),
    ("channel", "read", "velk.0", [{"res_name": "8.0.2024"}]),
    ("version", "read", "velk.0", [{"res_name": "8.0.2080"}]),
    ("info", "read", "velk.0", [{"res_name": "8.0.2166"}]),
    ("read velk.1a 8.0.2022", "read", "velk.1a", [{"res_name": "8.0.2022"}]),
    ('write velk.1a 4.1.85 {"on":true}', "write", "velk.1a", [{"res_name": "4.1.85", "value": {"on": True}}]),
    ("writeval velk.1a 4.1.85 double 0.5", "write", "velk.1a", [{"res_name": "4.1.85", "value": 0.5}]),
    ("writeval velk.1a 4.1.85 string abc", "write", "velk.1a", [{"res_name": "4.1.85", "value": "abc"}]),
    ("writeval velk.1a 4.1.85 int -7", "write", "velk.1a", [{"res_name": "4.1.85", "value": -7}]),
    ("writeval velk.1a 4.1.85 bool true", "write", "velk.1a", [{"res_name": "4.1.85", "value": True}]),
    ('specread 123456 {"siid":2,"piid":1}', "read", "123456", None),
    ('specwrite 123456 [{"siid":2,"piid":1,"value":3},{"siid":2,"piid":2,"value":1}]', "write", "123456", None),
]
SPECS = {
    "specread": [{"siid": 2, "piid": 1}],
    "specwrite": [{"siid": 2, "piid": 1, "value": 3}, {"siid": 2, "piid": 2, "value": 1}],
}


def test_commands_reach_the_topic_in_their_form_with_fresh_ids(setup):
    driver, controller = setup
    ids = []
    for line, cmd, did, params in COMMANDS:
        driver.cmd(line)
        spec = SPECS.get(line.split()[0])
        ids.append(expect_command(controller, cmd, did, params=params, spec=spec))
    assert ids == list(range(2, 2 + len(COMMANDS)))  # the first command after start-up has id 2

    driver.cmd(f"icjoin {INSTALL_CODE} 60")
    first = expect_command(controller, "write", "velk.0", [{"res_name": "8.0.2085", "value": INSTALL_CODE}])
    second = expect_command(controller, "write", "velk.0", [{"res_name": "8.0.2081", "value": 60}])
    assert second == first + 1


def test_answers_by_id_time_outs_and_late_answers(setup):
    driver, controller = setup
    mark = driver.cmd("read velk.1a 8.0.2022 3")
    rid = controller.next()["id"]
    controller.publish({"cmd": "write_ack", "id": rid, "did": "velk.1a"})  # not an answer
    controller.publish({"cmd": "read_rsp", "id": rid, "did": "velk.1a", "time": 1, "zseq": 3,
                        "results": [{"res_name": "8.0.2022", "value": "1.2.3"}]})
    answer = driver.event(r"answer read (\d+) (.*)\n", after=mark)
    assert answer.group(1) == "0" and json.loads(answer.group(2))["id"] == rid
    assert driver.prog.count(r"EV answer read", after=mark) == 1

    # The channel query is never answered: code 1 and channel -1, three to four seconds later.
    mark = driver.cmd("channel")
    cid = controller.next()["id"]
    t0 = time.monotonic()
    driver.event(r"channel 1 -1\n", after=mark, timeout=6)
    assert 2.9 <= time.monotonic() - t0 <= 5.5

    # Its late answer, a version answer, becomes a report of that device.
    mark = driver.prog.mark()
    controller.publish({"cmd": "read_rsp", "id": cid, "did": "velk.77", "time": 1, "zseq": 4,
                        "results": [{"res_name": "8.0.2022", "value": "2.0.1"}]})
    driver.event(r'report velk.77 0 \[\] \{"8.0.2022":"2.0.1"\}\n', after=mark)

    # Coordinator queries answered in time.
    mark = driver.cmd("version")
    vid = controller.next()["id"]
    controller.publish({"cmd": "read_rsp", "id": vid, "did": "velk.0",
                        "results": [{"res_name": "8.0.2080", "value": "3.1.0", "error_code": 0}]})
    driver.event(r"version 0 3\.1\.0\n", after=mark)


# (message the controller publishes, event the handler gets)
MESSAGES = [
    ({"cmd": "report", "did": "velk.0", "params": [{"res_name": "8.0.2084", "value": {
        "did": "velk.1a2b", "mac": "1a2b", "model": "velk.plug.v1", "version": "12", "zb_ver": "3.0",
        "joined_type": 1}}]},
     r"join velk\.1a2b 1a2b velk\.plug\.v1 12 3\.0\n"),
    ({"cmd": "report", "did": "velk.0", "params": [{"res_name": "8.0.2082", "value": {"did": "velk.1a2b"}}]},
     r"leave velk\.1a2b\n"),
    ({"cmd": "heartbeat", "params": [{"did": "velk.9", "res_list": [{"res_name": "8.0.2008", "value": 3010}]}],
      "rssi": -55},
     r'heartbeat velk\.9 -55 \{"8\.0\.2008":3010\}\n'),
    ({"cmd": "report", "did": "velk.9", "rssi": -40, "dev_src": "0",
      "params": [{"res_name": "0.1.85", "value": 21.5}]},
     r'report velk\.9 -40 \[0\] \{"0\.1\.85":21\.5\}\n'),
    ({"cmd": "report", "did": "velk.9", "zeb_spec": [{"siid": 2, "piid": 1, "value": True}]},
     r'spec velk\.9 0 \[\{"piid":1,"siid":2,"value":true\}\]\n'),
    ({"cmd": "report", "did": "velk.0", "params": [{"res_name": "8.0.2103", "value": "velk.sensor.v1"}]},
     r"template velk\.sensor\.v1\n"),
    ({"cmd": "report", "did": "velk.0", "params": [{"res_name": "8.0.2110", "value": "00158d00012345"}]},
     r"icreq 00158d00012345\n"),
    ({"cmd": "report", "did": "velk.0", "params": [{"res_name": "8.0.2154", "value": 1}]},
     r'report velk\.0 0 \[\] \{"8\.0\.2154":1\}\n'),
]


def test_every_message_kind_reaches_its_handler_and_bad_ones_are_dropped(setup):
    driver, controller = setup
    for message, event in MESSAGES:
        mark = driver.prog.mark()
        controller.publish(message)
        driver.event(event, after=mark)
    mark = driver.prog.mark()
    for bad in ("not json", '{"cmd":"report"}', '{"did":"velk.1"}', "[" * 10000):
        controller.publish(bad)
    controller.publish(MESSAGES[1][0])
    driver.event(MESSAGES[1][1], after=mark)
    assert driver.prog.count(r"EV (join|leave|heartbeat|report|spec)", after=mark) == 1
    assert driver.prog.running()


def test_resubscribes_after_a_broker_restart_and_reports_the_link(broker, setup):
    driver, controller = setup
    controller.close()
    mark = driver.prog.mark()
    broker.restart()
    driver.event(r"link down", after=mark, timeout=5)
    driver.event(r"link up", after=mark, timeout=10)
    wait_subscribed(broker, "zigbee_gateway_device", "zigbee/send", 2)
    controller.__init__()
    wait_subscribed(broker, "scripted-controller", "zigbee/recv", 2)
    mark = driver.prog.mark()
    controller.publish(MESSAGES[1][0])
    driver.event(MESSAGES[1][1], after=mark)


def test_install_codes_never_reach_the_log(setup):
    driver, controller = setup
    mark = driver.cmd(f"ic {INSTALL_CODE}")
    rid = expect_command(controller, "write", "velk.0", [{"res_name": "8.0.2085", "value": INSTALL_CODE}])
    controller.publish({"cmd": "write_rsp", "id": rid, "did": "velk.0",
                        "results": [{"res_name": "8.0.2085", "value": INSTALL_CODE, "error_code": 0}]})
    driver.event(r"answer ic 0", after=mark)
    controller.publish({"cmd": "report", "did": "velk.0", "install_code": INSTALL_CODE,
                        "params": [{"res_name": "8.0.2111", "value": INSTALL_CODE}]})
    controller.publish('{"cmd":"report","params":[{"res_name":"8.0.2085","value":"' + INSTALL_CODE)  # cut short
    driver.cmd(f"icjoin {INSTALL_CODE} 30")
    controller.next()
    controller.next()
    # Messages are handled in order: once a later one is seen, the reports above were handled.
    mark = driver.prog.mark()
    controller.publish(MESSAGES[1][0])
    driver.event(MESSAGES[1][1], after=mark)
    # The only place the code may appear is the driver's own answer line, which prints the answer.
    lines = [l for l in driver.prog.log().splitlines() if INSTALL_CODE in l and not l.startswith("EV answer")]
    assert lines == []
