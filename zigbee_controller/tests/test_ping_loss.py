"""A broker that stops echoing the controller's pings makes it force a new connection after the
fourth silent ping tick (about 80 s), recorded in mqttReconnect.log. The three pings sent on the way
show the ping message, its rising ids and its 20 s interval."""
import json
import re
import time

from broker import Broker
from conftest import Ostrel
from program import TIME_SCALE, wait_for

# Anonymous clients may publish pings but never receive them: every echo is lost.
ACL = "topic readwrite zigbee/#\ntopic readwrite ioctl/#\ntopic readwrite debug/#\ntopic write broker/ping\n"


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def test_lost_ping_echo_forces_reconnect_and_log_line():
    with Broker(acl=ACL) as broker:
        p = Ostrel(conf_text="chip:efr32mg\ndataPath:/data/zigbee\n", args=["-d"])
        try:
            p.wait_for(r"msoquitto connet result:0")
            t0 = time.monotonic()
            # The gaps are measured on the test's monotonic clock as the pings appear: the messages'
            # own time field is wall-clock time, which the machine may step while the test runs.
            seen = []
            for n in (1, 2, 3):
                p.wait_for(r"Topic\[broker/ping\],Qoc\[0\],Message\[\{\"cmd\":\"ping\",\"id\":%d," % n, timeout=30)
                seen.append(time.monotonic())
            assert "broker pong" not in p.stderr()
            pings = [json.loads(m) for m in re.findall(r"Topic\[broker/ping\],Qoc\[0\],Message\[(\{.*?\})\]", p.stderr())]
            assert [m["id"] for m in pings] == [1, 2, 3]
            for m in pings:
                assert list(m) == ["cmd", "id", "did", "dev_src", "time"]
                assert (m["cmd"], m["did"], m["dev_src"]) == ("ping", "velk.0", "0")
                assert isinstance(m["time"], int)
            gaps = [b - a for a, b in zip(seen, seen[1:])]
            # Never early; late only by what a loaded machine delays the daemon's timer.
            assert all(19 <= g <= 20 + 5 * TIME_SCALE for g in gaps), gaps
            line = p.wait_for(r"time:[\d\- :.]+,mosquitto reconnect ,reconnetCount:1 ", timeout=30)[0]
            elapsed = time.monotonic() - t0
            assert 75 <= elapsed <= 80 + 10 * TIME_SCALE, elapsed
            # The line is logged just before the file is written.
            assert wait_for(lambda: read_text("/data/zigbee/mqttReconnect.log") == line, timeout=5), \
                read_text("/data/zigbee/mqttReconnect.log")
            # The forced disconnect is followed by a new connection with fresh subscriptions.
            p.wait_for(r"msoquitto connet result:0", count=2, timeout=10)
            assert wait_for(lambda: len(re.findall(r"as ZigbeeClient", broker.log_text())) >= 2, timeout=10)
            assert p.alive()
        finally:
            p.stop()
