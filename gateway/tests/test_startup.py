"""Black-box tests of tirrow's start-up: options, banner, directories, pid file and signals.

Runs inside the namespace that testing/nsrun makes; /var gets a tmpfs of its own here (the
checkout and the build stay reachable) so the fixed pid file path /var/tirrow.pid stays inside the
test.
"""
import os
import re
import select
import signal
import socket
import subprocess
import time

import pytest
from private_mounts import in_own_namespace, private_tmpfs

BIN = os.path.join(os.environ.get("BIN_DIR", ""), "tirrow")
PID_FILE = "/var/tirrow.pid"
CONF = "/tmp/conf"

USAGE = (
    "Usage {argv0}\n"
    " Arguments:\n"
    "    -b --background     Run as daemon, and put log to syslog.\n"
    "    -c --config-dir     Specify the path where to find the config files.(default:/etc/tirrow_conf/)\n"
    "    -d --debug          Debug mode, the same with --log-level 7(default: disable).\n"
    "    -h --help           Print this help.\n"
    "    -l --log-level      Set log level(it should between 0-7, and 7 is debug).\n"
    "    -s --storage_dir    Specify the path to store data files.(default: /data/tirrow/).\n"
    "    -v --version        Show version info.\n"
)

BANNER_RE = re.compile(
    r"\n={35}\n== tirrow\n== Revision: 4\.0\.1\.001\n== Branch  : \S.*\n== Author  : \S.*\n"
    r"== Build   : [A-Z][a-z]{2} [ 0-9]\d \d{4} \d\d:\d\d:\d\d\n={35}\n"
)


pytestmark = pytest.mark.skipif(not in_own_namespace(), reason="needs testing/nsrun's namespace")


@pytest.fixture(scope="module", autouse=True)
def private_var_and_stubs():
    private_tmpfs("/var")
    # Commands the program might run are stubs that only record their arguments.
    stubs = "/tmp/stubs"
    os.makedirs(stubs, exist_ok=True)
    for name in ("killall", "reboot"):
        path = os.path.join(stubs, name)
        with open(path, "w") as f:
            f.write('#!/bin/sh\necho "$0 $*" >> /tmp/stub_calls\n')
        os.chmod(path, 0o755)
    os.environ["PATH"] = stubs + ":" + os.environ["PATH"]
    yield


@pytest.fixture(autouse=True)
def clean():
    yield
    subprocess.run(["rm", "-rf", PID_FILE, CONF, "/data/tirrow", "/data/a", "/tmp/file"])


def start(*args, **kw):
    return subprocess.Popen([BIN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def wait_for(pred, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return False


def stop_with(p, signo):
    """Sends `signo` to a started tirrow once its loop runs; gives its whole standard output and the
    seconds from the signal to its end."""
    try:
        head = b""
        fd = p.stdout.fileno()
        end = time.monotonic() + 10
        while b"loop start" not in head and time.monotonic() < end:
            if select.select([fd], [], [], 0.1)[0]:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                head += chunk
        assert b"loop start" in head, head
        t0 = time.monotonic()
        p.send_signal(signo)
        out, _ = p.communicate(timeout=10)
        return head.decode() + out, time.monotonic() - t0
    finally:
        if p.poll() is None:
            p.kill()


def read(path):
    with open(path) as f:
        return f.read()


def test_version_prints_banner_and_version_and_creates_nothing():
    r = subprocess.run([BIN, "-v"], capture_output=True, timeout=5)  # bytes: keep the \r
    assert r.returncode == 0
    stdout = r.stdout.decode()
    m = BANNER_RE.match(stdout)
    assert m, stdout
    assert stdout[m.end():] == BIN + " Version: 4.0.1.001\r\n"
    assert r.stderr == b""
    assert not os.path.exists(PID_FILE)
    assert not os.path.exists("/data/tirrow")
    r = subprocess.run([BIN, "--version"], capture_output=True, timeout=5)
    assert r.returncode == 0 and r.stdout.endswith(b" Version: 4.0.1.001\r\n")


@pytest.mark.parametrize("args", [["-x"], ["--bogus"], ["-h"], ["--help"], ["-l", "abc"]])
def test_usage_cases_print_banner_and_usage_and_exit_0(args):
    r = subprocess.run([BIN, *args, "-c", CONF], capture_output=True, text=True, timeout=5)
    assert r.returncode == 0
    assert BANNER_RE.fullmatch(r.stdout), r.stdout
    assert r.stderr.endswith(USAGE.format(argv0=BIN))
    if args[0] in ("-x", "--bogus"):
        complaint = r.stderr[: -len(USAGE.format(argv0=BIN))]
        assert "invalid option" in complaint or "unrecognized option" in complaint
    assert not os.path.exists(PID_FILE)
    assert not os.path.exists(CONF)


def test_normal_start_second_instance_refused_and_sigterm_stops_cleanly():
    p = start("-c", CONF, "-s", "/data/a//b", "-l", "6")
    try:
        assert wait_for(lambda: os.path.exists(PID_FILE) and read(PID_FILE) == str(p.pid))
        assert os.path.isdir("/data/a/b")
        assert os.path.isdir(CONF)

        second = subprocess.run([BIN, "-c", CONF, "-s", "/data/a//b"], capture_output=True, text=True, timeout=5)
        assert second.returncode == 1
        assert second.stderr == (f"pid file {PID_FILE} is locked by a running instance, pid {p.pid}\n"
                                 "There is already a progress running, exit now!!!\n\n")
        assert read(PID_FILE) == str(p.pid)
    except BaseException:
        p.kill()
        raise
    out, _ = stop_with(p, signal.SIGTERM)
    assert p.returncode == 0
    assert not os.path.exists(PID_FILE)
    for text in ("data dir:/data/a//b", "conf dir:/tmp/conf/", "pid_file:/var/tirrow.pid", "log level:6", "Bye~"):
        assert text in out, out
    # Level 6 leaves debug lines out.
    assert "[D]" not in out
    line = next(l for l in out.splitlines() if "Bye~" in l)
    assert re.fullmatch(
        r"\[\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\] \x1b\[32m\[I\]\x1b\[0m tirrow \[%d\]: RunApplication: Bye~ \(main\.cpp:\d+\)" % p.pid,
        line,
    ), line
    assert not os.path.exists("/tmp/stub_calls")


def test_sigint_stops_after_a_second():
    p = start("-c", CONF)
    out, took = stop_with(p, signal.SIGINT)
    assert p.returncode == 0
    assert "got interrupt" in out and "Bye~" in out
    assert 0.8 <= took < 3.0
    assert not os.path.exists(PID_FILE)


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_before_application_exists_releases_pid_file(signo):
    # The signal is pending (blocked) when tirrow starts; it arrives as soon as tirrow installs
    # its handlers, long before the Application exists.
    def pend():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signo})
        os.kill(os.getpid(), signo)

    p = subprocess.Popen([BIN, "-c", CONF], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=pend)
    out, err = p.communicate(timeout=10)
    assert p.returncode == 0, err
    assert "before loop start" in out
    assert "Bye~" in out
    assert not os.path.exists(PID_FILE)


def test_config_dir_used_with_one_trailing_slash():
    out, _ = stop_with(start("-c", "/tmp/conf///"), signal.SIGTERM)
    assert "conf dir:/tmp/conf/ (" in out
    assert os.path.isdir(CONF)


def test_storage_under_regular_file_exits_255():
    with open("/tmp/file", "w") as f:
        f.write("x")
    r = subprocess.run([BIN, "-c", CONF, "-s", "/tmp/file/sub"], capture_output=True, text=True, timeout=5)
    assert r.returncode == 255
    m = BANNER_RE.match(r.stdout)
    assert r.stdout[m.end():] == "exist inode: /tmp/file, but not dir\nmake dir: /tmp/file/sub failed.\n"
    assert not os.path.exists(PID_FILE)


def test_crash_handler_logs_call_stack_and_exits_1():
    p = start("-c", CONF)
    out, _ = stop_with(p, signal.SIGSEGV)
    assert p.returncode == 1
    assert "Receive signal 11\n (" in out
    assert "-----call stack-----\n (" in out
    assert re.search(r"\[0\] .+\n \(signals\.cpp:\d+\)", out), out
