"""The operator's side of pemmis: help, version and unknown options, one copy at a time, SIGTERM
ending it cleanly with the run data saved and the pid file gone, one log stream without colour
codes when it is no terminal, and the hub's path and the reason when it cannot connect."""
import json
import os
import re
import signal
import subprocess

import pytest

from conftest import CONNECT_WARNING, REGISTERED
from program import TIME_SCALE, bin_path

PID_FILE = "/run/pemmis.pid"
DATA_FILE = "/data/pemmis/gw_devices.data"


def run(*args):
    return subprocess.run([bin_path("pemmis"), *args], capture_output=True, text=True, timeout=10 * TIME_SCALE)


@pytest.mark.parametrize("args, status, out, err", [
    (["-h"], 0, r"^Usage: pemmis \[OPTION\] \[DID\]\n", r"^$"),
    (["--help"], 0, r"^Usage: pemmis", r"^$"),
    (["123456", "--help"], 0, r"^Usage: pemmis", r"^$"),  # never taken for a did
    (["-V"], 0, r"^pemmis 1\.0\.7\n$", r"^$"),
    (["--version"], 0, r"^pemmis 1\.0\.7\n$", r"^$"),
    (["--bogus"], 2, r"^$", r"^pemmis: unknown option '--bogus'\nUsage: pemmis"),
    (["123456", "-x"], 2, r"^$", r"^pemmis: unknown option '-x'\n"),
])
def test_options(args, status, out, err):
    r = run(*args)
    assert r.returncode == status, (r.stdout, r.stderr)
    assert re.search(out, r.stdout), r.stdout
    assert re.search(err, r.stderr), r.stderr
    assert not os.path.exists(PID_FILE) and not os.path.exists(DATA_FILE)


def test_help_lists_every_option():
    text = run("-h").stdout
    for option in ("-h, --help", "-V, --version", "DID"):
        assert option in text


def test_a_second_copy_refuses_and_names_the_first(start_pemmis):
    first = start_pemmis("123456")
    first.wait_log(r"=============did=123456=============")
    assert open(PID_FILE).read() == f"{first.pid}\n"
    second = run("777")
    assert second.returncode == 1
    assert second.stderr == f"pemmis: another copy is running (pid {first.pid}, {PID_FILE})\n"
    assert "Nubra Pemmis" not in second.stdout  # refused before anything else
    assert first.running() and open(PID_FILE).read() == f"{first.pid}\n"


def test_sigterm_saves_pending_run_data_removes_the_pid_file_and_exits_0(online, start_pemmis, cloud):
    p = start_pemmis("123456")
    online.wait_log(REGISTERED)
    # A change is saved a few seconds later; SIGTERM before then still writes it, whole.
    cloud.send({"id": 9001, "method": "set_properties",
                "params": [{"did": "123456", "siid": 6, "piid": 6, "value": 0}]})
    p.wait_log(r"setProperties params = 6 6 0")
    os.kill(p.pid, signal.SIGHUP)  # a closed terminal or a log rotation never ends it
    assert p.stop(signal.SIGTERM) == 0
    assert not os.path.exists(PID_FILE)
    assert json.loads(open(DATA_FILE).read())["props"]["6.6"] == "0"
    assert "Terminated received, run data saved, exiting" in p.log()
    # The next copy starts at once: nothing was left behind.
    again = start_pemmis("123456")
    again.wait_log(r"=============did=123456=============")
    assert again.stop(signal.SIGINT) == 0


def test_log_is_one_stream_without_colour_codes_and_names_the_hub_and_reason(start_pemmis):
    p = start_pemmis("1")
    p.wait_log(CONNECT_WARNING + r": No such file or directory -- message_handler:")
    assert "\x1b[" not in p.log()
    assert p.stop(signal.SIGTERM) == 0
