"""A home id that arrives while /data/hovo is full: held, answered as not stored, written once the
disk has room again without a further message, so a kill -9 and a restart start on the new home."""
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
