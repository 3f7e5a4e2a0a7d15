"""The controller's library on the board stand-in: every LED and buzzer request the board driver
makes, taken by the ioctl recorder, against the pattern table the unit tests use; the prompt
line on the fake GPIO tree; and daemon mode (syslog has no console to fall back on here)."""
import os
import signal
import subprocess

import pytest

from board_standin import BoardStandIn
from conftest import PID_FILE, Driver, load_patterns, row_text, run_plovix
from fake_gpio import FakeGpio
from program import TIME_SCALE, bin_path, wait_for


@pytest.fixture(scope="module", autouse=True)
def board():
    BoardStandIn().start()
    yield


@pytest.fixture
def gpio():
    with FakeGpio(unexport_first=False) as g:
        yield g


@pytest.fixture
def driver(tmp_path, gpio):
    d = Driver(str(tmp_path / "requests.txt"))
    yield d
    d.close()


def start_rows():
    return next(rows for steps, rows in load_patterns() if steps == ["start"])


def test_start_up_shows_ready_and_raises_the_prompt_line(driver, gpio):
    assert [row_text(r) for r in driver.wait_records(0, len(start_rows()))] == start_rows()
    assert gpio.wait_writes(lambda w: any(n == "gpio36/value" for _, n, _ in w))
    writes = [(n, t.rstrip("\0")) for _, n, t in gpio.writes]
    assert writes == [("export", "36"), ("gpio36/direction", "out"), ("gpio36/value", "1")]


# Scenarios that real timers can replay step for step: no clock moves or silent mode inside them,
# and no two timers due at the same moment ("tie"), whose order real timers do not fix.
REPLAYABLE = [(steps, rows) for steps, rows in load_patterns()
              if steps != ["start"] and "tie" not in steps and "!silent" not in steps
              and not any(s.startswith("@") for s in steps)]


@pytest.mark.parametrize("steps, rows", REPLAYABLE, ids=[" ".join(s) for s, _ in REPLAYABLE])
def test_recorded_requests_match_the_pattern_table(driver, steps, rows):
    ongoing = "..." in steps
    words = [s for s in steps if s != "..."]
    driver.send("restart")
    begin = driver.send(" ".join(words))
    got = driver.wait_records(begin, len(rows))
    end = driver.send("restart")
    part = [row_text(r) for r in got if r[0] < end]
    if ongoing:
        assert part[:len(rows)] == rows
    else:
        assert part == rows


def test_daemon_detaches_and_keeps_the_lock(gpio, tmp_path):
    inherited = tmp_path / "handed-down"
    with open(inherited, "w") as f:
        r = subprocess.run([bin_path("plovix"), "-b", "-d"], pass_fds=(f.fileno(),), timeout=10 * TIME_SCALE)
    assert r.returncode == 0
    assert wait_for(lambda: os.path.exists(PID_FILE) and open(PID_FILE, "rb").read().endswith(b"\0"))
    pid = int(open(PID_FILE, "rb").read().rstrip(b"\0"))
    try:
        assert os.path.exists(f"/proc/{pid}")
        # a session of its own, and not its leader (the second fork)
        assert os.getsid(pid) not in (os.getsid(0), pid)
        fds = {int(n): os.readlink(f"/proc/{pid}/fd/{n}") for n in os.listdir(f"/proc/{pid}/fd")}
        assert all(fds[n] == "/dev/null" for n in (0, 1, 2))
        # descriptors the launcher handed down are closed
        assert str(inherited) not in fds.values(), fds
        assert os.readlink(f"/proc/{pid}/cwd") == os.path.dirname(os.path.realpath(
            os.path.join(os.environ["BIN_DIR"], "plovix")))
        second = run_plovix("-d")
        assert second.returncode == 255
        assert "Plovix is running, exit now!!!" in second.stderr
        assert int(open(PID_FILE, "rb").read().rstrip(b"\0")) == pid
    finally:
        os.kill(pid, signal.SIGTERM)
        assert wait_for(lambda: not os.path.exists(f"/proc/{pid}") or
                        open(f"/proc/{pid}/stat").read().split()[2] == "Z")
