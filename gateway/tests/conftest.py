"""Fixtures of tirrow's black-box tests that run the whole road: the real hub, the real broker, the
cloud-client emulator, a scripted Zigbee controller and tirrow itself with a seeded property store,
inside the namespace that testing/nsrun made. A test module names its devices and its configuration
folder and gets (state, cloud, controller); state["tirrow"] is the running program, which a test
may stop and start again with start_tirrow(state["hub"], state["broker"])."""
import contextlib
import json
import os
import shutil
import time

import pytest

from broker import Broker
from cloud_emulator import CloudEmulator
from private_mounts import private_tmpfs
from program import TIME_SCALE, Program, plain_time, wait_for
from scripted_zigbee_controller import ScriptedController
from own_namespace import own_namespace_each_test  # noqa: F401  (refused outside testing/nsrun)

HUB_SOCKET = "/tmp/hovo_agent.socket"
STORE = "/data/tirrow/"


@pytest.fixture(scope="module")
def private_var():
    """A tmpfs over /var, so the fixed pid file stays inside the namespace."""
    private_tmpfs("/var")


def seed_store(devices, conf_dir):
    """The devices as a join leaves them in the property store, and a copy of the configuration
    folder at /tmp/conf. `devices` maps a did to its model (a Zigbee 1.2 device), or to a dict of
    its stored keys without the did prefix ("model", "version", "korvex_did", ...)."""
    shutil.rmtree(STORE, ignore_errors=True)  # a store on a disk of the test's own stays, emptied
    os.makedirs(STORE, exist_ok=True)
    with open(STORE + "device_properties.json", "w") as f:
        json.dump({"dev_list": json.dumps(sorted(devices))}, f)
    for did, entry in devices.items():
        keys = {"mac": did[5:], "version": "1.2"}
        keys.update(entry if isinstance(entry, dict) else {"model": entry})
        with open(STORE + did + ".json", "w") as f:
            json.dump({did + "." + k: v for k, v in keys.items()}, f)
    shutil.rmtree("/tmp/conf", ignore_errors=True)
    shutil.copytree(conf_dir, "/tmp/conf")


# tirrow registers its methods at the hub in one burst whose last key is this one: once the hub
# has logged it, every cloud method reaches tirrow.
LAST_REGISTRATION = "register key: set_bright_ct,"


def zigbee_subscriptions(broker):
    """How often the broker has logged tirrow subscribing to the controller's topic (its log is
    appended to across tirrow's restarts)."""
    return broker.log_text().count("zigbee_gateway_device 0 zigbee/send")


def start_tirrow(hub, broker):
    """tirrow started and ready for the test: every method registered at the hub and subscribed to
    the controller's topic at the broker. Its own "connected" log lines come before either is done,
    and a cloud call or a report that comes in between is delivered to no one."""
    registered, subscribed = hub.log().count(LAST_REGISTRATION), zigbee_subscriptions(broker)
    prog = Program("tirrow", "-c", "/tmp/conf/", "-s", STORE, "-l", "7")
    prog.wait_log(r"connected to agent server\.", timeout=5)
    prog.wait_log(r"connected to borker\.", timeout=5)
    assert wait_for(lambda: hub.log().count(LAST_REGISTRATION) > registered, timeout=5), hub.log()[-2000:]
    assert wait_for(lambda: zigbee_subscriptions(broker) > subscribed, timeout=5), broker.log_text()[-2000:]
    return prog


@contextlib.contextmanager
def tirrow_road(devices, conf_dir):
    """Starts everything. Yields (state, cloud, controller); at the end tirrow must stop cleanly."""
    seed_store(devices, conf_dir)
    broker = Broker(port=1883).start()
    cloud = CloudEmulator().start()
    hub = ctl = None
    state = {"broker": broker}
    try:
        if os.path.exists(HUB_SOCKET):
            os.unlink(HUB_SOCKET)
        hub = Program("hovo_agent", "-l", "7")
        state["hub"] = hub
        assert wait_for(lambda: os.path.exists(HUB_SOCKET)), hub.log()
        cloud.wait_connected()
        ctl = ScriptedController().start()
        state["tirrow"] = start_tirrow(hub, broker)
        yield state, cloud, ctl
        prog = state["tirrow"]
        assert prog.stop() == 0, prog.log()[-4000:]
        assert "Sanitizer" not in prog.log()
    finally:
        if "tirrow" in state:
            state["tirrow"].stop()
        if ctl is not None:
            ctl.stop()
        if hub is not None:
            hub.stop()
        cloud.stop()
        broker.stop()


def first(cloud, predicate, timeout=3.0):
    """The next cloud-side message that `predicate` takes (others are skipped), or None. The time
    is stretched in sanitizer builds, as every wait of the tests is; a wait that proves a message
    does not come gives timeout=plain_time(seconds)."""
    end = time.monotonic() + timeout * TIME_SCALE
    while time.monotonic() < end:
        try:
            item = cloud.next(timeout=plain_time(max(0.05, end - time.monotonic())))
        except Exception:
            break
        if isinstance(item.obj, dict) and predicate(item.obj):
            return item.obj
    return None


def reply_to(cloud, req_id, timeout=3.0):
    """The hub message answering request `req_id` (others are skipped)."""
    return first(cloud, lambda m: m.get("id") == req_id and ("result" in m or "error" in m), timeout)
