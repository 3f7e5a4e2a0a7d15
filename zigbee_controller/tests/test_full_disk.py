"""The data folder on a small disk of the test's own, filled to its last byte and freed again: what
ostrel was told while the disk was full is on storage once the disk has room, and survives a
kill -9 and a restart; a stop while it is still pending tries it again, and when the disk is
still full names what is not stored and exits non-zero; a network restore whose raised frame counter cannot be stored is refused, so
no counter is ever handed to the coordinator twice."""
import json
import os
import re
import signal
import struct

import pytest

from conftest import DATA
from private_mounts import FullDisk, private_tmpfs
from program import wait_for
from test_coordinator_backup import COOR_KEY, provision_key

MAC = 0x00158D00000A0B0C
SHORT = 0x5A5A


def small_data_disk():
    os.makedirs(DATA, exist_ok=True)
    private_tmpfs(DATA, size="64k")


def load(name):
    try:
        with open(os.path.join(DATA, name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def device_stored():
    info, data = load("device.info"), load("%x.data" % MAC)
    macs = [e.get("mac") for e in (info or {}).get("devInfo", [])]
    return "0x%x" % MAC in macs and data is not None and len(data.get("attributeValue", [])) > 0


def test_device_joined_on_a_full_disk_is_stored_once_there_is_room(ostrel, emu):
    small_data_disk()
    ctl = ostrel(emu=emu)
    disk = FullDisk(DATA).fill()
    try:
        dev = emu.add_device(SHORT, MAC, model="velk.lock.qx12", in_clusters=(0x0000, 0x0101))
        emu.announce(dev, rejoin=1)
        ctl.wait_log(r"device join end\[0x5a5a\]\[0x%x\]" % MAC, timeout=12)
        ctl.wait_log(r"write \[\S+device\.info\] failed.*No space left on device")
        assert not device_stored()
    finally:
        disk.free()
    assert wait_for(device_stored, timeout=8), ctl.log()[-3000:]
    assert len(ctl.log().split("device.info] failed")) == 2, "the failure is said once"
    before = (load("device.info"), load("%x.data" % MAC))
    ctl.stop(signal.SIGKILL)

    again = ostrel()
    again.wait_log(r"mac:0x%x shortId:0x%04x" % (MAC, SHORT))
    assert (load("device.info"), load("%x.data" % MAC)) == before
    assert not [n for n in os.listdir(DATA) if ".tmp" in n]


def joined_on_a_full_disk(ostrel, emu):
    """ostrel with a lock joined while /data/zigbee is full: (ostrel, the full disk)."""
    small_data_disk()
    ctl = ostrel(emu=emu)
    disk = FullDisk(DATA).fill()
    dev = emu.add_device(SHORT, MAC, model="velk.lock.qx12", in_clusters=(0x0000, 0x0101))
    emu.announce(dev, rejoin=1)
    ctl.wait_log(r"write \[\S+device\.info\] failed.*No space left on device", timeout=12)
    return ctl, disk


@pytest.mark.parametrize("freed", [False, True], ids=["still_full", "freed_before_the_stop"])
def test_stop_with_a_pending_write(ostrel, emu, freed):
    ctl, disk = joined_on_a_full_disk(ostrel, emu)
    if freed:
        disk.free()
    status = ctl.stop(signal.SIGTERM, timeout=6)
    log = ctl.log()
    disk.free()
    if freed:
        assert status == 0 and "not stored" not in log, log[-3000:]
        assert device_stored()
    else:
        assert status == 3, log[-3000:]
        assert re.search(r"stopping with \d+ file\(s\) not stored: .*device\.info \(disk full\)", log)
        assert not device_stored()

    again = ostrel()
    again.wait_log(r"mac:0x%x shortId:0x%04x" % (MAC, SHORT) if freed else r"init over")
    assert ("mac:0x%x" % MAC in again.log()) == freed
    assert not [n for n in os.listdir(DATA) if ".tmp" in n]


def restores(emu):
    """The frame counters handed to the coordinator by restores (0x0C12), in order."""
    return [struct.unpack(">I", f.payload[11:15])[0] for f in emu.frames if f.type == 0x0C12]


def test_frame_counter_is_never_handed_out_twice(ostrel, emu):
    small_data_disk()
    provision_key()
    emu.coor_key = COOR_KEY
    bak = {"sdkVer": "1.3.33", "manufacturer": "NXP", "channel": 25, "panId": "0x3c3c",
           "extPanId": "0x1111111111111111", "outFC": 5000, "mac": "0x00158d0001020304",
           "nwkKey": "00112233445566778899aabbccddeeff", "keySeqNum": 0, "keyType": 1}
    ctl = ostrel(emu=emu, files={"networkBak.info": bak})
    lost = (emu.channel, emu.pan, emu.ext_pan, emu.frame_counter)
    refused = r"restore nwk info failed: frame counter 7000 not stored \(disk full\)"
    with FullDisk(DATA):
        emu.send_startup_info()  # not the copy's network: a restore
        assert wait_for(lambda: restores(emu) or re.search(refused, ctl.log()), timeout=5), ctl.log()[-3000:]
    tried = len(restores(emu))

    # The disk has room again; the coordinator loses its network once more.
    emu.channel, emu.pan, emu.ext_pan, emu.frame_counter = lost
    emu.send_startup_info()
    assert wait_for(lambda: len(restores(emu)) > tried, timeout=8), ctl.log()[-3000:]
    handed = restores(emu)
    assert len(handed) == len(set(handed)), "counters handed out twice: %s" % handed
    assert tried == 0 and re.search(refused, ctl.log()), "a counter that is not stored is not handed out"
    assert handed[-1] > 5000 and load("networkBak.info")["outFC"] == handed[-1], handed
