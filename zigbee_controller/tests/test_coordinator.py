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
