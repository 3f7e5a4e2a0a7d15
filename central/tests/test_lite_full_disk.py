"""A home id that arrives while /data/hovo is full: held, answered as not stored, written once the
disk has room again without a further message, so a kill -9 and a restart start on the new home; a
stop while it is still held tries it again, and says it and exits 1 when the disk is still full."""
import os
import signal

import pytest

import awaiting
from conftest import write_identity
from private_mounts import FullDisk, private_tmpfs
from program import wait_for
from test_lite_startup import homeid_file

WRITE_FAILED = r"write homeid to file failed\. \(disk full\), trying again"


def answer_to(cloud, id):
    """The answer with this id; the hub's own requests (the home-id poll) carry small ids too."""
    return awaiting.answer_to(cloud, id).obj


def home_id_pushed_on_a_full_disk(online, cloud, lite_factory):
    """brivel_lite on home 2 told home 78 while /data/hovo is full: (brivel_lite, the full disk)."""
    os.makedirs("/data/hovo", exist_ok=True)
    private_tmpfs("/data/hovo", size="64k")
    write_identity()  # home 2
    disk = FullDisk("/data/hovo").fill()
    mark = online.mark()
    lite = lite_factory()
    online.wait_log(r"register key: hoVO\.update_homeid, fd", after=mark)
    cloud.send({"id": 9055, "method": "hoVO.update_homeid", "params": {"homeid": "78", "uid": "1"}})
    lite.wait_log(WRITE_FAILED, timeout=10)
    return lite, disk


@pytest.mark.parametrize("freed", [False, True], ids=["still_full", "freed_before_the_stop"])
def test_stop_with_a_home_id_pending(freed, online, clients, cloud, emulator, lite_factory):
    lite, disk = home_id_pushed_on_a_full_disk(online, cloud, lite_factory)
    if freed:
        disk.free()
    status = lite.stop(signal.SIGTERM, timeout=6)
    disk.free()
    not_written = r"\[err\] homeid 78 not written to file at the stop \(disk full\)"
    assert (status, lite.count(not_written)) == ((0, 0) if freed else (1, 1)), lite.log()[-2000:]
    assert homeid_file().strip() == ("78" if freed else "2")

    cloud.answer("_sync.get_homeroom_info", {"result": {}})  # a restart learns nothing from the cloud
    again = lite_factory()
    homeid = again.wait_log(r"did=1001, uid=1, homeid=(\d+)").group(1)
    assert homeid == ("78" if freed else "2")
    assert not [n for n in os.listdir("/data/hovo") if ".tmp" in n]


@pytest.mark.parametrize("via", ["push", "poll"])
def test_home_id_received_on_a_full_disk_is_written_once_there_is_room(via, online, clients, cloud, emulator,
                                                                       lite_factory):
    os.makedirs("/data/hovo", exist_ok=True)
    private_tmpfs("/data/hovo", size="64k")
    write_identity()  # home 2
    if via == "poll":
        cloud.answer("_sync.get_homeroom_info", {"result": {"homeid": "78", "uid": "1"}})
    disk = FullDisk("/data/hovo").fill()
    mark = online.mark()
    lite = lite_factory()
    if via == "push":
        online.wait_log(r"register key: hoVO\.update_homeid, fd", after=mark)
        cloud.send({"id": 9055, "method": "hoVO.update_homeid", "params": {"homeid": "78", "uid": "1"}})
        answered = answer_to(cloud, 9055)
    lite.wait_log(r"write homeid to file failed\.", timeout=10)  # the first poll comes after 3 s
    lite.wait_log(r"did=1001, uid=1, homeid=78", timeout=10)
    disk.free()
    wait_for(lambda: homeid_file() == "78", timeout=8)  # no further message: the retry writes it
    said = lite.count(r"write homeid to file failed")
    lite.stop(signal.SIGKILL)

    cloud.answer("_sync.get_homeroom_info", {"result": {}})  # a restart learns nothing from the cloud
    mark = online.mark()
    again = lite_factory()
    homeid = again.wait_log(r"did=1001, uid=1, homeid=(\d+)").group(1)
    assert homeid == "78", "the restart is on the old home"
    assert said == 1 and lite.count(WRITE_FAILED) == 1  # said once, with its reason
    if via == "push":  # answered as not stored; once stored, the same push is answered OK
        assert answered == {"id": 9055, "error": {"code": -1, "message": "homeid not stored: disk full"}}
        online.wait_log(r"register key: hoVO\.update_homeid, fd", after=mark)
        cloud.send({"id": 9056, "method": "hoVO.update_homeid", "params": {"homeid": "78", "uid": "1"}})
        assert answer_to(cloud, 9056) == {"id": 9056, "result": ["OK"]}
