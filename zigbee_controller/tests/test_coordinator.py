"""The coordinator record through the real ostrel and the coordinator emulator: a fresh start writes
"coordinator.info" from the coordinator's version and network answers, with the members in their
order; a restart takes the record back from the file."""
import json
import os

from conftest import DATA, read_data
from program import wait_for

INFO = os.path.join(DATA, "coordinator.info")


def info():
    try:
        return json.loads(read_data("coordinator.info"))
    except (OSError, ValueError):
        return None


def test_fresh_start_writes_coordinator_info(ostrel, emu):
    ctl = ostrel(emu=emu)
    assert wait_for(lambda: (info() or {}).get("coorVer") == emu.version and (info() or {}).get("channel") == 15,
                    timeout=5), ctl.log()[-3000:]
    doc = info()
    assert list(doc) == ["sdkVer", "manufacturer", "mac", "channel", "panId", "cloudLink", "timeZone", "coorVer",
                         "preLeave", "debugStatus", "gw_did"]
    assert doc == {"sdkVer": "1.3.33", "manufacturer": "NXP", "mac": "0x00158d0001020304", "channel": 15,
                   "panId": "0x1a62", "cloudLink": 0, "timeZone": "GMT+08:00", "coorVer": emu.version,
                   "preLeave": 0, "debugStatus": 0, "gw_did": ""}
    assert os.stat(INFO).st_mode & 0o777 == 0o644  # the gateway application reads it


def test_restart_takes_the_record_from_the_file(ostrel, emu):
    stored = {"sdkVer": "1.0.0", "manufacturer": "NXP", "manuCode": "0x115f", "mac": "0x00158d0001020304",
              "channel": 15, "panId": "0x1a62", "cloudLink": 1, "coorVer": emu.version, "preLeave": 2,
              "debugStatus": 0, "gw_did": "1234"}
    ctl = ostrel(emu=emu, files={"coordinator.info": stored})
    # An older file is rewritten at once with this version; without "timeZone" the default holds.
    assert wait_for(lambda: (info() or {}).get("sdkVer") == "1.3.33", timeout=5), ctl.log()[-3000:]
    emu.wait_frame(0x001A)
    ctl.wait_log(r"SAVE COORDINATOR CHANNEL:15")
    doc = info()
    assert doc["cloudLink"] == 1 and doc["gw_did"] == "1234" and doc["preLeave"] == 2
    assert doc["timeZone"] == "GMT+08:00"


def test_coordinator_without_network_forms_one(ostrel, emu):
    emu.formed = False
    ctl = ostrel(emu=emu)
    # The close request at start finds no network: the controller starts one, and once it is up
    # asks for its parameters and starts its tasks again (the time goes to the chip).
    assert emu.wait_frame(0x0024) is not None, ctl.log()[-3000:]
    ctl.wait_log(r"coordinator net formed info,u8FormJoin:0 u16ShortId:0x0000 u64MacAddr:0x158d0001020304 "
                 r"u8Channel:15")
    assert emu.wait_frame(0x001A, count=2) is not None
    assert emu.wait_frame(0x9F06) is not None
    assert wait_for(lambda: (info() or {}).get("channel") == 15, timeout=5), ctl.log()[-3000:]
    assert info()["panId"] == "0x1a62" and info()["mac"] == "0x00158d0001020304"


def test_restart_resumes_the_network_without_forming_it(ostrel, emu):
    stored = {"sdkVer": "1.3.33", "manufacturer": "NXP", "mac": "0x00158d0001020304", "channel": 15,
              "panId": "0x1a62", "cloudLink": 0, "timeZone": "GMT+08:00", "coorVer": emu.version,
              "preLeave": 0, "debugStatus": 0, "gw_did": ""}
    ctl = ostrel(emu=emu, files={"coordinator.info": stored})
    # The module's tasks run from the start: the time reaches the chip after the queued start-up
    # requests, the close request among them, have all been answered.
    assert emu.wait_frame(0x9F06) is not None, ctl.log()[-3000:]
    assert emu.wait_frame(0x0049, timeout=0.1) is not None
    assert all(f.type != 0x0024 for f in emu.frames)
    assert info() == stored


def test_manufacturer_code_report_without_a_configured_code_keeps_the_network(ostrel, emu):
    ctl = ostrel(emu=emu, files={"networkBak.info": "{}"})
    emu.send(0x6FF4, bytes((0x10, 0x37)))
    ctl.wait_log(r"coordinator manufacturer code 0x1037 kept: no second manufacturer code is set")
    emu.send(0x6FF4, bytes((0x10,)))  # cut: dropped
    ctl.wait_log(r"frame 0x6ff4 dropped: 1 bytes, needs 2")
    assert all(f.type not in (0x0012, 0x6FF1) for f in emu.frames)
    assert os.path.exists(os.path.join(DATA, "networkBak.info"))
