"""Command line, log, start-up and signals of hovo_agent."""
import os
import re
import signal
import socket
import subprocess

import pytest

from hub_client import HUB_SOCKET
from hub_fixtures import hub_in_loop
from program import TIME_SCALE, bin_path, wait_for

PID_FILE = "/tmp/hovo_agent.pid"


def run(*args):
    return subprocess.run([bin_path("hovo_agent"), *args], capture_output=True, text=True, timeout=5 * TIME_SCALE)


# The linked JSON library's own version, as pkg-config knows the one built against.
VERSION_TEXT = "json-c " + subprocess.run(["pkg-config", "--modversion", "json-c"], capture_output=True, text=True,
                                          check=True).stdout.strip()
USAGE_HEAD = "hovo agent - HOVO rpc messages agent protocol implementation"
OPTION_LINES = [
    "\t[-D --daemonize]",
    "\t[-l --loglevel=<level>] set loglevel (0-4), bigger = more verbose",
    "\t[-L --logfile=file] output log into file instead of stdout",
    "\t[-O --offline] local msg forward without brek",
    "\t[-h --help]",
    "\t[-v] print the version text above and exit with status 1",
    "\t[-V --version] print the hub's own version and exit",
]


def assert_usage(text):
    lines = text.splitlines()
    usage = lines[lines.index(USAGE_HEAD):]
    assert usage[1] == "Version: " + VERSION_TEXT
    assert re.fullmatch(r"Build time: \d\d:\d\d:\d\d \w{3} [ \d]\d \d{4}", usage[2])
    assert usage[3] == ""
    assert usage[4] == f"Usage: {bin_path('hovo_agent')}"
    assert usage[5:] == OPTION_LINES  # every option the hub takes


def sigterm_run():
    """The hub started offline and ended by SIGTERM: what it printed and what it left behind."""
    if os.path.exists(HUB_SOCKET):
        os.unlink(HUB_SOCKET)
    hub = subprocess.Popen([bin_path("hovo_agent"), "-O"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert wait_for(lambda: os.path.exists(HUB_SOCKET) and os.path.exists(PID_FILE))
    assert wait_for(lambda: hub_in_loop(hub.pid))
    with open(PID_FILE) as f:
        assert f.read() == f"{hub.pid}\n"
    # SIGHUP (a closed terminal, a log rotation) never ends it: the SIGTERM after it still does.
    hub.send_signal(signal.SIGHUP)
    hub.send_signal(signal.SIGTERM)
    out, err = hub.communicate(timeout=5 * TIME_SCALE)
    left = [p for p in (HUB_SOCKET, PID_FILE) if os.path.exists(p)]
    return subprocess.CompletedProcess(hub.args, hub.returncode, out + "left:" + ",".join(left), err)


# (arguments, exit status, what standard output must be, what standard error must hold)
COMMAND_LINE = [
    (["-h"], 1, "", ""),
    (["--help"], 1, "", ""),
    (["-x"], 1, "", "invalid option -- 'x'"),
    (["--bogus"], 1, "", "unrecognized option '--bogus'"),
    (["-l"], 1, "", "option requires an argument -- 'l'"),
    (["-O", "extra"], 2, "", "unexpected argument 'extra'"),
    (["-V"], 0, "hovo_agent 1.1.0\n", ""),
    (["--version"], 0, "hovo_agent 1.1.0\n", ""),
    (["-v"], 1, VERSION_TEXT + "\n", ""),  # the version text, with the status it always had
    ("SIGTERM", 0, "Bye.\nleft:", ""),  # socket and pid file removed
]


@pytest.mark.parametrize("args, status, stdout, stderr", COMMAND_LINE,
                         ids=[" ".join(c[0]) if isinstance(c[0], list) else c[0] for c in COMMAND_LINE])
def test_command_line_table(args, status, stdout, stderr):
    r = sigterm_run() if args == "SIGTERM" else run(*args)
    assert r.returncode == status, r
    if args == "SIGTERM":
        assert r.stdout.endswith(stdout)
    else:
        assert r.stdout == stdout
    if args != "SIGTERM" and args[0] not in ("-v", "-V", "--version"):
        assert stderr in r.stderr
        assert_usage(r.stderr)  # help and usage errors show how to call the hub, on standard error
    else:
        assert r.stderr == stderr


@pytest.mark.parametrize("value, level", [("0", 0), ("3", 3), ("4", 4), ("7", 4), ("-1", 4), ("abc", 0)])
def test_log_level_option(start_hub, value, level):
    hub = start_hub("-O", "-l", value)
    log = hub.log()
    if level >= 2:
        assert f"Set log level to: {level}\n" in log
        assert "local server started at /tmp/hovo_agent.socket.\n" in log
    else:
        assert "Set log level to" not in log
        assert "local server started" not in log
    assert hub.stop() == 0
    assert ("Bye." in hub.log()) == (level >= 2)


def test_plain_stdout_log_has_no_stamp_and_tag(start_hub):
    hub = start_hub("-O")
    hub.stop()
    lines = hub.log().splitlines()
    assert lines[0].startswith("Version: json-c ")
    assert lines[1] == "local server started at /tmp/hovo_agent.socket."
    assert lines[-1] == "Bye."


def test_log_file_lines_carry_stamp_and_tag_in_option_order(start_hub, tmp_path):
    path = tmp_path / "hub.log"
    path.write_text("earlier line\n")
    hub = start_hub("-O", "-L", str(path), "-l", "3")
    assert hub.stop() == 0
    assert hub.log() == ""  # nothing on standard output
    lines = path.read_text().splitlines()
    assert lines[0] == "earlier line"  # appended
    stamp = r"\[\d{8} \d\d:\d\d:\d\d\] "
    assert re.fullmatch(stamp + r"\[INFO\] Set log level to: 3", lines[1])
    assert re.fullmatch(stamp + r"\[INFO\] Version: json-c .*", lines[2])
    assert re.fullmatch(stamp + r"\[INFO\] local server started at /tmp/hovo_agent.socket\.", lines[3])
    assert re.fullmatch(stamp + r"\[INFO\] Bye\.", lines[-1])


def test_log_file_that_cannot_be_opened_exits_1():
    r = run("-L", "/nonexistent-dir/hub.log")
    assert r.returncode == 1
    assert r.stderr == "can't open log file\n/nonexistent-dir/hub.log: No such file or directory\n"


def test_stale_socket_file_is_replaced(start_hub, clients):
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    stale.bind(HUB_SOCKET)
    stale.close()
    hub = start_hub("-O", "-l", "3", wait=False)
    hub.wait_log(r"local server started")
    a, b = clients(), clients()
    a.bind(1)
    b.bind(2)
    hub.wait_log(r"bind addr: 00000002", timeout=3)
    a.send({"_to": 2, "x": 1})
    assert b.recv() == {"x": 1, "_from": 1}


def test_offline_makes_no_cloud_attempt(cloud, start_hub):
    hub = start_hub("-O", "-l", "4")
    assert cloud.nothing(0.5)
    assert cloud.connections == 0
    assert "ot connecting" not in hub.log()


def test_sigpipe_is_logged_and_hub_keeps_running(start_hub, clients):
    hub = start_hub("-O", "-l", "3")
    os.kill(hub.pid, signal.SIGPIPE)
    hub.wait_log(rf"sig {int(signal.SIGPIPE)}\n")
    assert hub.running()
    a = clients()
    a.bind(1)
    a.send({"_to": 3, "n": 1})  # the sender gets it back: its bit plus another
    assert a.recv() == {"n": 1, "_from": 1}


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_sigterm_and_sigint_end_with_bye_and_status_0(start_hub, clients, sig):
    hub = start_hub("-O")
    c = clients()
    c.bind(1)
    assert hub.stop(sig) == 0
    assert hub.log().endswith("Bye.\n")
    assert c.closed_by_hub()


def test_hub_started_with_stdin_closed_serves(cloud, start_hub, clients):
    hub = start_hub("-l", "3", close_stdin=True)
    assert os.readlink(f"/proc/{hub.pid}/fd/0").startswith(("anon_inode:", "socket:", PID_FILE))  # the hub's own
    cloud.wait_connected()
    cloud.answer("get", {"result": "ok"})
    a = clients()
    a.bind(1)
    a.register("push")
    a.request("get", 9)
    assert a.recv_raw() == b'{"result":"ok","id":9}'
    cloud.send({"method": "push", "v": 1})
    assert a.recv() == {"method": "push", "v": 1}
    assert hub.running()


def test_daemonize_keeps_serving(tmp_path, clients):
    marker = f"HUB_DAEMON_TEST={os.getpid()}"
    env = dict(os.environ, HUB_DAEMON_TEST=str(os.getpid()))
    log = tmp_path / "d.log"
    if os.path.exists(HUB_SOCKET):
        os.unlink(HUB_SOCKET)
    r = subprocess.run([bin_path("hovo_agent"), "-D", "-O", "-L", str(log), "-l", "3"], env=env, timeout=5 * TIME_SCALE)
    assert r.returncode == 0  # the launching process returns once the daemon runs
    pid = None
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if marker.encode() in f.read().split(b"\0"):
                        pid = int(entry)
            except OSError:
                pass
    assert pid is not None
    try:
        a = clients()
        a.bind(1)
        a.send({"_to": 3, "n": 2})
        assert a.recv() == {"n": 2, "_from": 1}
    finally:
        os.kill(pid, signal.SIGTERM)
    assert wait_for(lambda: "Bye." in log.read_text())
