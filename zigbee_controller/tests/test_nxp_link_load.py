"""Black-box tests of ostrel's coordinator line under strain: the coordinator's end of the line
dying and coming back, and a flood of northbound reads while a device is switched.

The outage test runs the coordinator emulator as a program of its own (killed with SIGKILL, then
started again on the same link path, as a serial adapter comes back under its old name); the flood
test uses the in-process emulator of conftest.py.
"""
import os
import re
import signal
import subprocess
import tempfile
import time

from conftest import device_entry
from program import TIME_SCALE, wait_for

# The plug that coordinator_emulator.py plays when run as a program.
MAC = 0x00124B0001ABCDEF
SHORT = 0x1234
DID = "velk.%x" % MAC
ONOFF = "4.1.85"
LINK = "/tmp/nxp_uart"
EMULATOR = os.path.join(os.environ.get("TESTING_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "testing")),
                        "coordinator_emulator.py")
PLUG_FILES = {"device.info": {"devInfo": [device_entry(MAC, SHORT, model="velk.plug")]},
              "%x.data" % MAC: {"attributeValue": []}}


class EmulatorProcess:
    """coordinator_emulator.py run as its own process on LINK; its output lists the frames received."""

    def __init__(self):
        self.out = tempfile.NamedTemporaryFile(prefix="coord-emu-", suffix=".log", delete=False)
        self.proc = subprocess.Popen(["/usr/bin/python3", EMULATOR, "--link", LINK],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        assert wait_for(lambda: "coordinator emulator on" in self.text(), timeout=5), self.text()

    def text(self):
        with open(self.out.name, errors="replace") as f:
            return f.read()

    def wait_frame(self, msg_type, timeout=5.0):
        rx = re.compile(r"recv Frame\(0x%04x," % msg_type)
        return wait_for(lambda: rx.search(self.text()), timeout) is not None

    def kill(self):
        """Kills it, and removes its link as a vanished adapter's device node goes (a pty number
        freed here may be taken at once by another test's emulator)."""
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        if os.path.lexists(LINK):
            os.unlink(LINK)


def cpu_seconds(pid):
    """User plus system time the process has used so far, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def write_plug(north, packet_id, value):
    north.send({"cmd": "write", "id": packet_id, "did": DID, "params": [{"res_name": ONOFF, "value": value}]})
    return north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == packet_id, timeout=5 * TIME_SCALE)


def error_codes(msg):
    return [e.get("error_code") for e in msg.get("results", [])]


def test_line_lost_is_reopened_without_busy_loop_and_commands_are_refused_meanwhile(ostrel, north):
    emu = EmulatorProcess()
    ctl = ostrel(files=PLUG_FILES, conf_extra="chip:jn5169\nnxp_uart:%s\n" % LINK)
    try:
        assert emu.wait_frame(0x6FF3), ctl.log()[-3000:]
        assert error_codes(write_plug(north, 1, 1)) == [0]
        assert emu.wait_frame(0x0092), emu.text()[-2000:]

        mark = ctl.mark()
        emu.kill()
        ctl.wait_log(r"coordinator line %s lost: [^\n]+; reopening" % LINK, after=mark, timeout=5)
        cpu_before, wall_before = cpu_seconds(ctl.pid), time.monotonic()

        # While the line is down a write and a read are refused as for an unreachable device.
        assert error_codes(write_plug(north, 2, 0)) == [-5020]
        north.send({"cmd": "read", "id": 3, "did": DID, "params": [{"res_name": ONOFF}]})
        rsp = north.wait(lambda m: m.get("cmd") == "read_rsp" and m.get("id") == 3, timeout=5 * TIME_SCALE)
        assert error_codes(rsp) == [-5020]

        # Several reopen attempts fail while the peer is away; the loop sleeps meanwhile.
        ctl.wait_log(r"coordinator line %s: reopen failed" % LINK, after=mark, count=4, timeout=15)
        cpu = cpu_seconds(ctl.pid) - cpu_before
        outage = time.monotonic() - wall_before
        assert cpu < 0.5 * TIME_SCALE, "%.2f s of CPU over %.2f s of outage" % (cpu, outage)

        # The peer comes back under the same name: the line is reopened within the back-off's cap,
        # the start-up exchange runs again and the plug is switched on the new line.
        emu = EmulatorProcess()
        assert emu.wait_frame(0x6FF3, timeout=10), ctl.log()[-3000:]
        ctl.wait_log(r"coordinator line %s reopened" % LINK, after=mark, timeout=10 * TIME_SCALE)
        assert error_codes(write_plug(north, 4, 1)) == [0]
        assert emu.wait_frame(0x0092), emu.text()[-2000:]
        assert ctl.count(r"coordinator line \S+ lost", after=mark) == 1, \
            "\n".join(re.findall(r"[^\n]*coordinator line[^\n]*", ctl.log()[mark:]))
    finally:
        emu.kill()


def test_write_overtakes_a_flood_of_reads(ostrel, emu, north, broker):
    emu.add_device(SHORT, MAC)
    ctl = ostrel(emu=emu, files=PLUG_FILES)
    # A write before the flood: the one behind it replaces it, which holds a command back while
    # commands are waiting on the line (reads do not count).
    assert error_codes(write_plug(north, 6, 0)) == [0]
    assert emu.wait_frame(0x0092) is not None
    emu.clear()
    reads = 2000
    for i in range(reads):
        north.client.publish("zigbee/recv", '{"cmd":"read","id":%d,"did":"%s","params":[{"res_name":"%s"}]}'
                             % (100000 + i, DID, ONOFF), qos=0)
    north.send({"cmd": "write", "id": 7, "did": DID, "params": [{"res_name": ONOFF, "value": 1}]})
    # Measured from the moment ostrel takes the write off the broker: how fast the broker's
    # messages reach the controller is not what is looked at here.
    ctl.wait_log(r"\[BACNET\] WRITE CMD:write DID:%s PACKETID:7" % DID, timeout=120)
    taken = time.monotonic()
    frame = emu.wait_frame(0x0092, timeout=3 * TIME_SCALE)
    assert frame is not None, "no On/Off frame %.1f s after the write was taken" % (time.monotonic() - taken)
    assert error_codes(north.wait(lambda m: m.get("cmd") == "write_rsp" and m.get("id") == 7,
                                  timeout=5 * TIME_SCALE)) == [0]
    # What did not fit in the send queue was answered at once, and counted in a log line. Every
    # read is answered, unless the broker dropped part of the flood: it hands a subscriber QoS 0
    # messages only as fast as that one takes them (ostrel the reads, the test the answers), drops
    # the rest and says so in its log. Then the wait is until the answers stop.
    answers = lambda: [m for m in north.messages if m.get("cmd") == "read_rsp" and m.get("id", 0) >= 100000]
    dropped = lambda: "Outgoing messages are being dropped for client" in broker.log_text()
    deadline = time.monotonic() + 120 * TIME_SCALE
    with north.cond:
        while len(answers()) < reads and time.monotonic() < deadline:
            count = len(answers())
            if not north.cond.wait_for(lambda: len(answers()) != count, 5 * TIME_SCALE) and dropped():
                break
    answered = north.find(lambda m: m.get("cmd") == "read_rsp" and m.get("id", 0) >= 100000)
    assert len(answered) == reads or dropped(), "%d of %d reads answered" % (len(answered), reads)
    refused = [m for m in answered if error_codes(m) == [-5020]]
    assert refused
    ctl.wait_log(r"send queue full: \d+ messages? refused", timeout=10)
    assert ctl.alive()
