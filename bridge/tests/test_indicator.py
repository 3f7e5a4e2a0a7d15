"""pemmis with the real indicator controller (plovix) on the real hub: the alarm words pemmis
sends end as recorded buzzer requests of the board stand-in, and a key click on the board stops
a sounding alarm through pemmis. Skipped where plovix is not built."""
import os
import struct
import time

import pytest

from awaiting import next_matching
from board_standin import BoardStandIn, read_records
from conftest import REGISTERED
from fake_gpio import FakeGpio
from program import Program, bin_path, wait_for

DID = "123456"
BUZZER_OFF = ("buzzer", "0x1600", "0x0,0x0,0x0")

pytestmark = pytest.mark.skipif(not (os.path.exists(bin_path("plovix")) and os.path.exists(bin_path("ioctl_recorder"))),
                                reason="plovix is not built here")


@pytest.fixture(scope="module", autouse=True)
def board():
    BoardStandIn().start()
    yield


@pytest.fixture
def gpio():
    g = FakeGpio(unexport_first=False).start()
    yield g
    g.stop()


def key_record(value):
    """One input event of this machine's layout: time, type 1 (key), code 0x100, value."""
    now = time.time()
    return struct.pack("@qqHHi", int(now), int((now % 1) * 1e6), 1, 0x100, value)


def buzzer_rows(path):
    return [(r[1], r[2], r[3]) for r in read_records(path) if r[1] == "buzzer"]


def test_alarm_words_reach_the_buzzer_and_a_click_stops_the_alarm(online, cloud, start_pemmis, gpio, tmp_path):
    records = str(tmp_path / "requests.txt")
    plovix = Program("ioctl_recorder", records, bin_path("plovix"), "-d")
    try:
        online.wait_log(r"bind addr: 00000001, fd: \d+", timeout=5)
        bridge = start_pemmis(DID)
        online.wait_log(REGISTERED)
        # Out of the start-up scene, so that key clicks are reported.
        cloud.send({"id": 9000, "method": "local.status", "params": "wifi_connected"})
        plovix.wait_log(r"state was switched to 0/3")

        # Cloud ids far above the hub's own: the hub takes a cloud message with the id of one of
        # its pending requests (plovix polls its status) as the answer to it.
        cloud.send({"id": 9100, "method": "set_properties",
                    "params": [{"did": DID, "siid": 3, "piid": 22, "value": 1}]})
        assert wait_for(lambda: len(buzzer_rows(records)) >= 2, 5), plovix.log()[-3000:]
        assert any(row != BUZZER_OFF for row in buzzer_rows(records))  # sounding

        key = os.open("/dev/input/event0", os.O_WRONLY)
        try:
            mark = bridge.mark()
            # Press and release at once: plovix times the click by when it reads them, so a late
            # wake-up of this process between the two cannot turn the click into a hold.
            os.write(key, key_record(0) + key_record(1))
            bridge.wait_log(r'parse_msg local\.report, \{"button":"click"\}', after=mark, timeout=5)
        finally:
            os.close(key)

        def alarm_cleared(r):
            m = r.obj
            return m.get("method") == "properties_changed" and m["params"][0]["piid"] == 22 \
                and m["params"][0]["value"] == 0
        next_matching(cloud.next, alarm_cleared, timeout=5, what="report of the alarm cleared (22 = 0)")
        assert wait_for(lambda: buzzer_rows(records)[-1] == BUZZER_OFF, 5), buzzer_rows(records)
    finally:
        plovix.stop()
