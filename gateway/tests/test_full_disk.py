"""tirrow's property store on a small disk of the test's own, filled to its last byte and freed
again: a synchronous write made while the disk is full lands once the disk has room and survives a
kill -9 and a restart. Here a plug is switched on (its run data then waits in the low-priority
write-behind cache, flushed every two hours) and goes offline, which stores its run data at once.
A stop while that write still waits tries it again; with the disk still full it names the file
and exits 3, and the restart finds the state from before."""
import json
import os
import signal

import pytest

from conftest import STORE, first, start_tirrow, tirrow_road
from private_mounts import FullDisk, private_tmpfs
from program import wait_for

CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conf")
PLUG = "velk.158d0001a2b3c4"
ONLINE_STATE = "8.0.2102"
ON_OFF = "4.1.85"

pytestmark = pytest.mark.usefixtures("private_var")


@pytest.fixture
def road():
    os.makedirs(STORE, exist_ok=True)
    private_tmpfs(STORE, size="64k")
    with tirrow_road({PLUG: "velk.plug.v1"}, CONF) as r:
        yield r


def stored_switch():
    try:
        with open(STORE + PLUG + ".json") as f:
            return json.loads(json.load(f).get(PLUG + ".prop", "{}")).get("props", {}).get("channel_0")
    except (OSError, ValueError, AttributeError):
        return None


def switched_on_and_offline(cloud, ctl):
    ctl.report(PLUG, [{"res_name": ON_OFF, "value": 1}])
    assert first(cloud, lambda m: m.get("method") == "props" and "channel_0" in m.get("params", {}))
    ctl.report(PLUG, [{"res_name": ONLINE_STATE, "value": json.dumps({"status": "offline", "time": 1})}])


def test_state_stored_on_a_full_disk_lands_once_there_is_room(road):
    state, cloud, ctl = road
    tirrow = state["tirrow"]
    mark = tirrow.mark()
    with FullDisk(STORE):
        switched_on_and_offline(cloud, ctl)
        # Said by the offline save itself, or, where a write-behind flush of the file failed first,
        # by that flush: the offline save then waits behind it without a try of its own.
        tirrow.wait_log(r"write (properties:%s\.prop|\d+ properties) to file:\S+%s\.json failed" % (PLUG, PLUG),
                        after=mark)
        # The first tick of the write-behind caches flushes the low one too: it fails, and its
        # entry waits for the next low flush, two hours later.
        tirrow.wait_log(r"write 1 properties to file:\S+ failed", after=mark)
        assert stored_switch() != "on"
    assert wait_for(lambda: stored_switch() == "on", timeout=5), tirrow.log()[mark:][-3000:]
    said = tirrow.log()[mark:].count("write properties:%s.prop to file" % PLUG)
    assert said <= 1, "the failure is said once, not %d times" % said

    tirrow.stop(signal.SIGKILL)
    state["tirrow"] = start_tirrow(state["hub"], state["broker"])
    assert stored_switch() == "on"
    assert not [n for n in os.listdir(STORE) if n.endswith(".tmp")]


@pytest.mark.parametrize("freed", [False, True], ids=["still_full", "freed_before_the_stop"])
def test_stop_with_a_write_waiting(road, freed):
    state, cloud, ctl = road
    tirrow = state["tirrow"]
    before = stored_switch()
    mark = tirrow.mark()
    disk = FullDisk(STORE).fill()
    switched_on_and_offline(cloud, ctl)
    tirrow.wait_log(r"write (properties:%s\.prop|\d+ properties) to file:\S+%s\.json failed" % (PLUG, PLUG),
                    after=mark)
    if freed:
        disk.free()
    status = tirrow.stop(signal.SIGTERM, timeout=8)
    disk.free()
    not_written = r"\[E\].*stopping with changes not written to \S*%s\.json.* \(disk full\)" % PLUG
    assert (status, tirrow.count(not_written, after=mark)) == ((0, 0) if freed else (3, 1)), tirrow.log()[-3000:]
    assert stored_switch() == ("on" if freed else before)

    state["tirrow"] = start_tirrow(state["hub"], state["broker"])
    assert stored_switch() == ("on" if freed else before)
    assert not [n for n in os.listdir(STORE) if n.endswith(".tmp")]
