"""Black-box tests of ostrel's NXP coordinator link, through the coordinator emulator on a pty.

Runs inside the test's own mount and network namespace (testing/nsrun): /tmp and /data are
fresh, the sysfs GPIO tree is a fake of the test's own, MQTT goes to a broker on loopback (the
fixtures of conftest.py).
"""

import time

import pytest

from coordinator_emulator import build_frame, checksum
from fake_gpio import FakeGpio
from program import TIME_SCALE

ACK_7 = bytes([0x01, 0xFF, 0xF1, 0x02, 0x10, 0x02, 0x10, 0x02, 0x19, 0x04, 0x02, 0x17, 0x03])


@pytest.fixture
def ctl(ostrel, emu):
    """ostrel on the emulator's pty, started without waiting for anything."""
    return ostrel(emu=emu, wait=False)


def started(emu, ctl):
    """Waits until the start-up exchange is over (the coordinator-start acknowledgement)."""
    assert emu.wait_frame(0x6FF3, timeout=5) is not None, ctl.log()[-2000:]
    emu.clear()


def test_first_frames_in_order_with_exact_bytes(emu, ctl):
    assert emu.wait_frame(0x6FF3, timeout=5) is not None, ctl.log()[-2000:]
    # First transmissions in order (a resend on a badly loaded machine would only repeat one);
    # that each waits for the answer to the one before is shown by the withheld-answer test.
    first = {}
    for f in emu.frames:
        first.setdefault(f.type, f)
    assert list(first) == [0x0010, 0x001A, 0x0049, 0x6FF3], ctl.log()[-2000:]
    assert first[0x0010].raw == bytes([0x01, 0x02, 0x10, 0x10, 0x02, 0x10, 0x02, 0x10, 0x10, 0x03])
    assert first[0x001A].raw == bytes([0x01, 0x02, 0x10, 0x1A, 0x02, 0x10, 0x02, 0x10, 0x1A, 0x03])
    assert first[0x0049].raw == bytes([0x01, 0x02, 0x10, 0x49, 0x02, 0x10, 0x02, 0x14, 0x4D,
                                       0x02, 0x10, 0x02, 0x10, 0x02, 0x10, 0x02, 0x10, 0x03])
    assert first[0x6FF3].raw == bytes([0x01, 0x6F, 0xF3, 0x02, 0x10, 0x02, 0x10, 0x9C, 0x03])


def test_missing_answer_resends_then_drops(ostrel, emu):
    emu.withhold = {0x001A}
    c = ostrel(emu=emu, wait=False)
    try:
        first = emu.wait_frame(0x001A, timeout=5)
        again = emu.wait_frame(0x001A, timeout=5, count=2)
        nxt = emu.wait_frame(0x0049, timeout=5)
        assert first and again and nxt, c.log()[-2000:]
        assert [f.type for f in emu.frames if f.type in (0x001A, 0x0049)][:3] == [0x001A, 0x001A, 0x0049], \
            ([(hex(f.type), round(f.at, 3)) for f in emu.frames], c.log()[-2000:])
        # 0x001A could only go out once the version request's answer (written at `answered`)
        # had come in; it is resent 200 ms after its first transmission and dropped 400 ms after
        # the resend, and then the next message goes out at once. The emulator reads frames at or
        # after the moment they were written, so these lower bounds hold however loaded the
        # machine is; the upper bounds are loose for the same reason.
        answered = emu.answered_at[0x0010]
        assert again.at - answered >= 0.2
        assert nxt.at - answered >= 0.6
        assert again.at - first.at < 3.0 and nxt.at - again.at < 3.0
        assert c.wait_log("NXP Uart Resent")
    finally:
        c.stop()


def test_sequence_trailer_is_acknowledged_at_once(emu, ctl):
    started(emu, ctl)
    emu.send(0x8001, b"hello", seq=7)
    ack = emu.wait_frame(0xFFF1, timeout=2)
    assert ack is not None
    assert ack.raw == ACK_7
    assert ack.seq == 7


def acks_until(emu, seq, timeout=5.0):
    """Sequence bytes of the acknowledgements received, once the one for `seq` came (the
    controller handles the line in order, so all that was written before it is handled too)."""
    deadline = time.monotonic() + timeout * TIME_SCALE
    with emu.cond:
        while True:
            acks = [f.seq for f in emu.frames if f.type == 0xFFF1]
            if seq in acks or time.monotonic() >= deadline:
                return acks
            emu.cond.wait(0.1)


def test_bad_checksum_gets_no_ack_and_the_crc_log_line(emu, ctl):
    started(emu, ctl)
    emu.send(0x8001, b"abc", seq=9, crc=checksum(0x8001, b"abc", 9) ^ 0x5A)
    emu.send(0x8001, b"abc", seq=0x0A)  # the link keeps working: the next good frame is acknowledged
    assert acks_until(emu, 0x0A) == [0x0A]
    assert ctl.wait_log(r"\[ZNXP_vRecvDataHandle\]: \d+ CRC Error")


def test_over_long_declared_length_is_ignored(emu, ctl):
    started(emu, ctl)
    emu.send(0x8001, bytes(range(0x20, 0x40)), seq=5, declared_len=300)
    # A declared length that does not match the bytes received is dropped too.
    emu.send(0x8001, b"abcd", seq=6, declared_len=6)
    emu.send(0x8001, b"x", seq=8)
    assert acks_until(emu, 8) == [8]
    assert ctl.wait_log("length is 300, type:32769")
    assert ctl.wait_log("declared length does not match")


def test_permit_join_status_0x80_starts_the_network(ostrel, emu):
    emu.status_for[0x0049] = 0x80
    c = ostrel(emu=emu, wait=False)
    try:
        pj = emu.wait_frame(0x0049, timeout=5)
        start = emu.wait_frame(0x0024, timeout=3)
        assert pj is not None and start is not None, c.log()[-2000:]
        assert start.at > pj.at
        assert start.raw == bytes([0x01, 0x02, 0x10, 0x24, 0x02, 0x10, 0x02, 0x10, 0x24, 0x03])
    finally:
        c.stop()


def test_corrupt_and_short_frames_do_not_stop_the_link(emu, ctl):
    started(emu, ctl)
    emu.write(bytes([0x03, 0x55, 0x01, 0x80, 0x03]))          # stray end byte, cut frame
    emu.send(0x8000, b"\x00\x00")                              # status answer two bytes long
    emu.write(bytes([0x01]) + bytes([0x02]) * 40 + bytes([0x03]))  # run of escapes
    emu.write(build_frame(0x8001, b"\x00" * 200)[:-1])        # frame cut off, restarted by the next
    emu.send(0x8001, b"ok", seq=0x0B)
    ack = emu.wait_frame(0xFFF1, timeout=2)
    assert ack is not None and ack.seq == 0x0B
    assert ctl.wait_log("frame 0x8000 dropped")
    assert ctl.proc.poll() is None


def test_reset_requests_pulse_the_reset_line(ostrel, emu):
    with FakeGpio() as gpio:
        c = ostrel(emu=emu, wait=False)
        try:
            started(emu, c)
            emu.send(0x9F81, b"")
            assert gpio.wait_writes(lambda w: [x for x in w if x[1] == "gpio18/value"][1:]), c.log()[-2000:]
            isp = gpio.values(33)
            rst = gpio.values(18)
            assert [v for _, v in isp] == ["1"]             # ISP not asserted (configured low)
            assert [v for _, v in rst] == ["1", "0"]
            # held 400 ms (the exact pulse is unit-tested; here a late read of the first write
            # by the helper may shorten what it sees)
            assert rst[1][0] - rst[0][0] >= 0.2
            assert isp[0][0] <= rst[0][0]
            assert [v for _, v in gpio.values(18, "direction")] == ["out"]
            names = [n for _, n, _ in gpio.writes]
            assert names.index("unexport") < names.index("export")

            # The coordinator announcing its start is acknowledged, then reset.
            emu.clear()
            n = len(gpio.writes)
            emu.send(0x6FF2, b"")
            assert emu.wait_frame(0x6FF3, timeout=2) is not None
            assert gpio.wait_writes(lambda w: len([x for x in w[n:] if x[1] == "gpio18/value"]) == 2)
        finally:
            c.stop()


def test_reset_line_settings_and_reset_at_start(ostrel, emu):
    with FakeGpio() as gpio:
        c = ostrel(emu=emu, wait=False, args=("-r",), conf_extra="pinReset:20,low,out\npinIsp:21,high,out\n")
        try:
            assert gpio.wait_writes(lambda w: len([x for x in w if x[1] == "gpio20/value"]) == 2), c.log()[-2000:]
            assert [v for _, v in gpio.values(20)] == ["0", "1"]   # asserted low
            assert [v for _, v in gpio.values(21)] == ["0"]        # ISP high: not asserted is 0
            assert c.wait_log("reset coordinator")
        finally:
            c.stop()
