"""What the accessory tests (test_accessory_*.py) share: one device of several families through
every real part (the hub, the broker and tirrow, with the cloud-client emulator on one side and a
scripted Zigbee controller reporting for the devices on the other), started by the `road` fixture,
and the waits for what reaches the cloud and the local programs. The fixture configurations and
model lists are in tests/fixtures/accessories. Each test file runs inside its own namespace; /var
gets a tmpfs so the fixed pid file stays inside. The families' tests are split by concern into
files that CTest runs side by side."""
import os
import time

import pytest

from conftest import first, tirrow_road
from program import TIME_SCALE, plain_time

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "accessories")
PLUG = "velk.a1"
DOOR = "velk.a2"
MOTION = "velk.a3"
CURTAIN = "velk.a4"
LIGHT = "velk.a5"
CUBE = "velk.a6"
SWITCH = "velk.a7"
GAS = "velk.a8"
SMOKE = "velk.a9"
CLIMATE = "velk.aa"
LOCK = "velk.ab"
DEVICES = {
    PLUG: "velk.plug.t1",
    DOOR: "velk.sensor_magnet.t1",
    MOTION: "velk.sensor_motion.t1",
    CURTAIN: "velk.curtain.t1",
    LIGHT: "velk.light.t1",
    CUBE: "velk.cube.t1",
    SWITCH: "velk.ctrl_neutral.t1",
    GAS: "velk.sensor_natgas.t1",
    SMOKE: "velk.sensor_smoke.t1",
    CLIMATE: "velk.sensor_ht.t1",
    LOCK: "velk.lock.t1",
}
SELF_CHECK = 50397184


@pytest.fixture
def road(private_var):
    """(state, cloud, controller) of a road started for the test (conftest.tirrow_road)."""
    with tirrow_road(DEVICES, FIXTURES) as r:
        yield r


def event(cloud, did, name, timeout=3.0):
    return first(cloud, lambda m: m.get("method") == "event." + name and m.get("sid") == did, timeout)


def local_wait(client, predicate, timeout=3.0):
    end = time.monotonic() + timeout * TIME_SCALE
    while time.monotonic() < end:
        try:
            msg = client.recv(timeout=plain_time(max(0.05, end - time.monotonic())))
        except Exception:
            return None
        if isinstance(msg, dict) and predicate(msg):
            return msg
    return None


def drain_until_reply(cloud, req_id, timeout=3.0):
    """Every cloud-side message up to the answer of `req_id`; None when that answer never came."""
    seen = []
    end = time.monotonic() + timeout * TIME_SCALE
    while time.monotonic() < end:
        try:
            item = cloud.next(timeout=plain_time(max(0.05, end - time.monotonic())))
        except Exception:
            break
        if not isinstance(item.obj, dict):
            continue
        if item.obj.get("id") == req_id and ("result" in item.obj or "error" in item.obj):
            return seen
        seen.append(item.obj)
    return None


def uploads_of(messages, did):
    """The (name, value) of each property and the (event name, arguments) of each event of `did`."""
    props, events = [], []
    for m in messages:
        if m.get("sid") != did:
            continue
        if m.get("method") == "props":
            props.extend(m.get("params", {}).items())
        elif str(m.get("method", "")).startswith("event."):
            events.append((m["method"][len("event."):], m.get("params")))
    return props, events
