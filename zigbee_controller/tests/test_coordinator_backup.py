"""Network backup and restore through the real ostrel and the coordinator emulator: a backup taken on
one start restores the same network on a fresh coordinator when "networkBak.info" is the only thing
left, the child table travels whole both ways, and a damaged transfer is detected."""
import json
import os
import zlib

from conftest import DATA
from coordinator_emulator import CoordinatorEmulator
from program import wait_for

COOR_KEY = bytes(range(0x40, 0x50))  # the test's dummy of the key provisioned with the firmware
BAK = os.path.join(DATA, "networkBak.info")
CHILD = os.path.join(DATA, "childTabeBak.info")


def provision_key():
    os.makedirs(DATA, exist_ok=True)
    path = os.path.join(DATA, "coordinatorKey.conf")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, COOR_KEY.hex().encode())
    os.close(fd)


def children(n):
    """n child records of 12 bytes: index, short id, MAC, flags."""
    return b"".join(bytes((i,)) + (0x1000 + i).to_bytes(2, "big") + (0x00124B0000000100 + i).to_bytes(8, "big")
                    + bytes((0x01,)) for i in range(n))


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def test_backup_restores_the_same_network_on_a_fresh_coordinator(ostrel, emu):
    provision_key()
    emu.coor_key = COOR_KEY
    emu.child_table = children(5)
    emu.child_frame = 24
    ctl = ostrel(emu=emu)
    emu.send_network_record()
    assert wait_for(lambda: read_bytes(CHILD) == emu.child_table, timeout=5), ctl.log()[-3000:]
    bak = json.loads(read_bytes(BAK))
    assert bak["nwkKey"] == emu.network_key.hex() and bak["outFC"] == 5000, bak
    for path in (BAK, CHILD):
        assert os.stat(path).st_mode & 0o777 == 0o600, path
    ctl.stop()

    # Everything but the network copy is lost; a coordinator with factory settings starts.
    for name in os.listdir(DATA):
        if name not in ("networkBak.info", "coordinatorKey.conf"):
            os.unlink(os.path.join(DATA, name))
    fresh = CoordinatorEmulator(pan=0x2B2B, channel=20, ieee=0x00158D00FFFFFFFF)
    try:
        fresh.coor_key = COOR_KEY
        fresh.frame_counter = 0
        fresh.network_key = bytes(16)
        ctl2 = ostrel(emu=fresh)
        fresh.send_startup_info()
        assert wait_for(lambda: fresh.restored is not None, timeout=5), ctl2.log()[-3000:]
        assert fresh.restored == {"channel": emu.channel, "pan": emu.pan, "mac": emu.ieee, "fc": 7000,
                                  "ext_pan": emu.ext_pan, "key": emu.network_key, "key_seq": 0, "key_type": 1}
        assert json.loads(read_bytes(BAK))["outFC"] == 7000
        ctl2.wait_log(r"child table is null")
        logs = ctl.log() + ctl2.log()
        assert emu.network_key.hex() not in logs.lower()
        assert COOR_KEY.hex() not in logs.lower()
    finally:
        ctl2.stop()
        fresh.close()


def test_child_table_is_restored_whole_to_the_coordinator(ostrel, emu):
    provision_key()
    emu.coor_key = COOR_KEY
    table = children(38)  # 456 bytes: frames of 200, 200 and 56
    os.makedirs(DATA, exist_ok=True)
    with open(CHILD, "wb") as f:
        f.write(table)
    bak = {"sdkVer": "1.3.33", "manufacturer": "NXP", "channel": 25, "panId": "0x3c3c",
           "extPanId": "0x1111111111111111", "outFC": 100, "mac": "0x00158d0001020304",
           "nwkKey": "00112233445566778899aabbccddeeff", "keySeqNum": 0, "keyType": 1}
    ctl = ostrel(emu=emu, files={"networkBak.info": bak})
    emu.send_startup_info()  # channel 15, PAN 0x1a62: not the copy's network
    assert wait_for(lambda: emu.restored_child_table is not None, timeout=5), ctl.log()[-3000:]
    assert emu.restored_child_table == table
    assert [f.payload[12:14] for f in emu.frames if f.type == 0x0D03] == [b"\x00\xc8", b"\x00\xc8", b"\x00\x38"]
    ctl.wait_log(r"restore nwk info success")


def test_damaged_child_table_is_not_kept(ostrel, emu):
    emu.child_table = children(4)
    emu.child_frame = 12
    emu.child_damage = 2
    ctl = ostrel(emu=emu)
    emu.send_network_record()
    ctl.wait_log(r"child table crc error", timeout=5)
    assert read_bytes(CHILD) is None
    assert os.path.exists(BAK)


def test_damaged_network_copy_is_named_in_the_log_without_its_key(ostrel, emu):
    # Cut off inside the key: the parser stops there, and the log must not show the text around it.
    key = "00112233445566778899aabbccddeeff"
    damaged = '{"channel":15,"panId":"0x1a62","nwkKey":"%s' % key
    ctl = ostrel(emu=emu, files={"networkBak.info": damaged})
    ctl.wait_for(r"networkBak\.info: Error before: \[\*+ at \d+\]")
    log = ctl.log()
    assert key not in log and key[:12] not in log
    assert read_bytes(BAK) == damaged.encode()  # left for the next backup to replace
