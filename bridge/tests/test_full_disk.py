"""The run data on a full disk: an arming set while /data/pemmis is full is saved once the disk
has room again, without a further change, so a kill -9 and a restart find it; a stop while the disk
is still full says that the run data is not saved."""
import json
import os
import signal

from awaiting import next_matching
from conftest import REGISTERED
from private_mounts import FullDisk, private_tmpfs
from program import wait_for
from test_gateway import CLOUD_ID, DID, RUN_DATA, get, set_

DATA_DIR = os.path.dirname(RUN_DATA)


def stored_arming():
    try:
        with open(RUN_DATA) as f:
            return json.load(f)["props"].get("3.1")
    except (OSError, ValueError):
        return None


def armed_on_a_full_disk(online, start_pemmis, cloud):
    """pemmis started on a full /data/pemmis and armed by the cloud: (pemmis, the full disk)."""
    os.makedirs(DATA_DIR, exist_ok=True)
    private_tmpfs(DATA_DIR, size="64k")
    disk = FullDisk(DATA_DIR).fill()
    p = start_pemmis(DID)
    online.wait_log(REGISTERED)
    set_(cloud, 1, 3, 1, 1)  # 3.12 is 0: armed at once
    next_matching(cloud.next, lambda r: r.obj.get("id") == CLOUD_ID + 1, what="answer to the arming")
    return p, disk


def test_arming_set_on_a_full_disk_is_saved_once_there_is_room(online, start_pemmis, cloud):
    p, disk = armed_on_a_full_disk(online, start_pemmis, cloud)
    p.wait_log(r"ERROR pemmis delaySaveData\(\) can't open file /data/pemmis/gw_devices\.data", timeout=6)
    disk.free()
    wait_for(lambda: stored_arming() == "1", timeout=8)  # no further change: the retry writes it
    said = (p.count(r"can't open file /data/pemmis/gw_devices\.data \(disk full\), trying again"),
            p.count(r"can't open file"))
    p.stop(9)

    start_pemmis(DID)
    online.wait_log(REGISTERED, count=2)
    get(cloud, 2, (3, 1))
    m = next_matching(cloud.next, lambda r: r.obj.get("id") == CLOUD_ID + 2 and "result" in r.obj,
                      what="answer to the get").obj
    assert m["result"][0]["value"] == 1, "the arming came back disarmed"
    assert said == (1, 1)  # the failure is said once


def test_sigterm_on_a_full_disk_says_the_run_data_is_not_saved_and_exits_1(online, start_pemmis, cloud):
    p, _ = armed_on_a_full_disk(online, start_pemmis, cloud)
    assert p.stop(signal.SIGTERM, timeout=6) == 1
    log = p.log()
    assert "Terminated received, run data not saved, exiting" in log
    assert "run data saved" not in log
    assert p.count(r"can't open file /data/pemmis/gw_devices\.data \(disk full\), trying again") == 1
    assert stored_arming() is None


def test_a_save_that_fails_on_a_full_disk_leaves_the_file_before_it_whole(online, start_pemmis, cloud):
    os.makedirs(DATA_DIR, exist_ok=True)
    private_tmpfs(DATA_DIR, size="64k")
    p = start_pemmis(DID)
    online.wait_log(REGISTERED)
    set_(cloud, 1, 3, 1, 1)
    next_matching(cloud.next, lambda r: r.obj.get("id") == CLOUD_ID + 1, what="answer to the arming")
    wait_for(lambda: stored_arming() == "1", timeout=8)
    disk = FullDisk(DATA_DIR).fill()
    set_(cloud, 2, 3, 1, 0)
    next_matching(cloud.next, lambda r: r.obj.get("id") == CLOUD_ID + 2, what="answer to the disarming")
    p.wait_log(r"can't open file /data/pemmis/gw_devices\.data \(disk full\), trying again", timeout=6)
    assert stored_arming() == "1"  # not cut short by the failed write
    assert sorted(os.listdir(DATA_DIR)) == [".filler", "gw_devices.data"]  # no half-written leftover
    disk.free()
    p.stop(9)
