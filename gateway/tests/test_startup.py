"""Black-box tests of tirrow's start-up: options, banner, directories, configuration checks, pid
file, signals and the log's form.

Runs inside the namespace that testing/nsrun makes; /var gets a tmpfs of its own here (the
checkout and the build stay reachable) so the fixed pid file path /var/tirrow.pid stays inside the
test.
"""
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import time

import pytest
from private_mounts import in_own_namespace, open_to_other_users, private_tmpfs
from program import TIME_SCALE, wait_for

BIN = os.path.join(os.environ.get("BIN_DIR", ""), "tirrow")
PID_FILE = "/var/tirrow.pid"
CONF = "/tmp/conf"
ABSENT = "/tmp/absent"
SHIPPED_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conf")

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
    "    -V                  Show version info, as -v.\n"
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
    os.makedirs(CONF)  # an empty configuration folder: every file in it is optional
    yield
    subprocess.run(["rm", "-rf", PID_FILE, CONF, ABSENT, "/data/tirrow", "/data/a", "/tmp/file", "/tmp/store"])


def start(*args, **kw):
    return subprocess.Popen([BIN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def stop_with(p, signo):
    """Sends `signo` to a started tirrow once its loop runs; gives its whole standard output and the
    seconds from the signal to its end."""
    try:
        head = b""
        fd = p.stdout.fileno()
        end = time.monotonic() + 10 * TIME_SCALE
        while b"loop start" not in head and time.monotonic() < end:
            if select.select([fd], [], [], 0.1)[0]:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                head += chunk
        assert b"loop start" in head, head
        t0 = time.monotonic()
        p.send_signal(signo)
        out, _ = p.communicate(timeout=10 * TIME_SCALE)
        return head.decode() + out, time.monotonic() - t0
    finally:
        if p.poll() is None:
            p.kill()


def read(path):
    with open(path) as f:
        return f.read()


def test_version_prints_banner_and_version_and_creates_nothing():
    r = subprocess.run([BIN, "-v"], capture_output=True, timeout=5 * TIME_SCALE)  # bytes: keep the \r
    assert r.returncode == 0
    stdout = r.stdout.decode()
    m = BANNER_RE.match(stdout)
    assert m, stdout
    assert stdout[m.end():] == BIN + " Version: 4.0.1.001\r\n"
    assert r.stderr == b""
    assert not os.path.exists(PID_FILE)
    assert not os.path.exists("/data/tirrow")
    for option in ("--version", "-V"):
        r = subprocess.run([BIN, option], capture_output=True, timeout=5 * TIME_SCALE)
        assert r.returncode == 0 and r.stdout.endswith(b" Version: 4.0.1.001\r\n"), option


@pytest.mark.parametrize("args", [["-h"], ["--help"]])
def test_help_prints_banner_and_usage_and_exits_0(args):
    r = subprocess.run([BIN, "-c", ABSENT, *args], capture_output=True, text=True, timeout=5 * TIME_SCALE)
    assert r.returncode == 0
    assert BANNER_RE.fullmatch(r.stdout), r.stdout
    assert r.stderr == USAGE.format(argv0=BIN)
    assert not os.path.exists(PID_FILE)
    assert not os.path.exists(ABSENT)


@pytest.mark.parametrize("args,complaint", [
    (["-x"], "invalid option -- 'x'"),
    (["--bogus"], "unrecognized option '--bogus'"),
    (["-l", "abc"], "invalid log level 'abc', expected a decimal number"),
    (["-c"], "option requires an argument -- 'c'"),
    (["stray"], "unexpected argument 'stray'"),
])
def test_command_line_mistakes_print_the_reason_and_usage_to_stderr_and_exit_2(args, complaint):
    r = subprocess.run([BIN, "-c", ABSENT, *args], capture_output=True, text=True, timeout=5 * TIME_SCALE)
    assert r.returncode == 2
    assert BANNER_RE.fullmatch(r.stdout), r.stdout
    assert r.stderr.endswith(USAGE.format(argv0=BIN))
    assert complaint in r.stderr[: -len(USAGE.format(argv0=BIN))], r.stderr
    assert not os.path.exists(PID_FILE)
    assert not os.path.exists(ABSENT)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


# (options, files written into /tmp/conf, the line that must say what is wrong)
CONFIG_MISTAKES = [
    (["-c", ABSENT], {}, "configuration folder /tmp/absent/: No such file or directory; expected an existing folder (-c)"),
    # Checked before going into the background: the caller gets the line and the status.
    (["-b", "-c", ABSENT], {}, "configuration folder /tmp/absent/: No such file or directory"),
    (["-c", "/tmp/file"], {}, "configuration folder /tmp/file/: Not a directory; expected an existing folder (-c)"),
    (["-c", CONF], {"devices/plug.conf": '{"type": "plug", '},
     "configuration /tmp/conf/devices/plug.conf: not valid JSON ("),
    (["-c", CONF], {"devices/plug.conf": '{"type": "plug", "mode": "alway_wake"}'},
     "configuration /tmp/conf/devices/plug.conf: a key is missing or of the wrong kind; expected a device type's"),
    (["-c", CONF], {"type_models_map.conf": '{"plug": "velk.plug"}'},
     'configuration /tmp/conf/type_models_map.conf: "plug" is not an array of texts; expected a JSON object of'),
    (["-c", CONF], {"model_to_pid.conf": '{"velk.plug": "1001"}'},
     'configuration /tmp/conf/model_to_pid.conf: "velk.plug" is not an integer'),
    (["-c", CONF], {"log_upload_table.conf": '[{"models": ["m"]}]'},
     'configuration /tmp/conf/log_upload_table.conf: rule 0 has no array of texts "properties"'),
    (["-c", CONF], {"z30_as_z12_models.conf": "[1, 2]"},
     "configuration /tmp/conf/z30_as_z12_models.conf: not an array of texts"),
    (["-c", CONF], {"ota.conf": "# settings\nca_bundel=/etc/ca.pem\n"},
     'configuration /tmp/conf/ota.conf: line 2: unknown key "ca_bundel"'),
]


@pytest.mark.parametrize("options,files,line", CONFIG_MISTAKES)
def test_configuration_mistakes_are_one_line_at_start_and_exit_255(options, files, line):
    with open("/tmp/file", "w") as f:
        f.write("x")
    for name, text in files.items():
        write(os.path.join(CONF, name), text)
    r = subprocess.run([BIN, *options, "-s", "/data/tirrow"], capture_output=True, text=True, timeout=5 * TIME_SCALE)
    assert r.returncode == 255, r.stdout
    errors = [l for l in r.stdout.splitlines() if "[E]" in l]
    assert len(errors) == 1 and line in errors[0], r.stdout
    assert not os.path.exists(PID_FILE)
    assert not os.path.exists(ABSENT)  # never created


def test_unprivileged_run_reports_the_permission_error_only():
    open_to_other_users()  # the build may lie below a home folder of mode 0700
    os.makedirs("/tmp/store")
    os.chmod("/tmp/store", 0o777)
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BIN, "-c", CONF, "-s",
                        "/tmp/store"], capture_output=True, text=True, timeout=5 * TIME_SCALE)
    assert r.returncode == 1
    assert r.stderr == f"Err: create pid file {PID_FILE} fail. errno:13 (Permission denied)\n"


def test_shipped_configuration_starts_without_warnings_about_it():
    shutil.rmtree(CONF)
    shutil.copytree(SHIPPED_CONF, CONF)
    out, _ = stop_with(start("-c", CONF, "-l", "7"), signal.SIGTERM)
    problems = [l for l in out.splitlines() if ("[W]" in l or "[E]" in l) and CONF in l]
    assert problems == [], out


def test_normal_start_second_instance_refused_and_sigterm_stops_cleanly():
    p = start("-c", CONF, "-s", "/data/a//b", "-l", "6")
    try:
        assert wait_for(lambda: os.path.exists(PID_FILE) and read(PID_FILE) == str(p.pid), timeout=5.0)
        assert os.path.isdir("/data/a/b")

        second = subprocess.run([BIN, "-c", CONF, "-s", "/data/a//b"], capture_output=True, text=True, timeout=5 * TIME_SCALE)
        assert second.returncode == 1
        assert second.stderr == (f"pid file {PID_FILE} is locked by a running instance, pid {p.pid}\n"
                                 "There is already a progress running, exit now!!!\n\n")
        assert read(PID_FILE) == str(p.pid)
    except BaseException:
        p.kill()
        raise
    os.kill(p.pid, signal.SIGHUP)  # a closed terminal or a log rotation never ends it
    out, _ = stop_with(p, signal.SIGTERM)
    assert p.returncode == 0
    assert not os.path.exists(PID_FILE)
    for text in ("data dir:/data/a//b", "conf dir:/tmp/conf/", "pid_file:/var/tirrow.pid", "log level:6", "Bye~"):
        assert text in out, out
    # Level 6 leaves debug lines out.
    assert "[D]" not in out
    line = next(l for l in out.splitlines() if "Bye~" in l)
    # Not a terminal: no colour codes.
    assert re.fullmatch(
        r"\[\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\] \[I\] tirrow \[%d\]: RunApplication: Bye~ \(main\.cpp:\d+\)" % p.pid,
        line,
    ), line
    assert not os.path.exists("/tmp/stub_calls")


def test_log_on_a_terminal_has_coloured_level_tags():
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(BIN, [BIN, "-c", CONF])
    out = b""
    try:
        end = time.monotonic() + 10 * TIME_SCALE
        while b"loop start" not in out and time.monotonic() < end:
            if select.select([fd], [], [], 0.1)[0]:
                out += os.read(fd, 65536)
        assert b"\x1b[32m[I]\x1b[0m tirrow" in out, out
    finally:
        os.kill(pid, signal.SIGTERM)
        _, status = os.waitpid(pid, 0)
        os.close(fd)
    assert os.waitstatus_to_exitcode(status) == 0


def test_sigint_stops_after_a_second():
    p = start("-c", CONF)
    out, took = stop_with(p, signal.SIGINT)
    assert p.returncode == 0
    assert "got interrupt" in out and "Bye~" in out
    assert 0.8 <= took < 2.0 + TIME_SCALE  # the second it waits, and no hang on a busy machine
    assert not os.path.exists(PID_FILE)


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_before_application_exists_releases_pid_file(signo):
    # The signal is pending (blocked) when tirrow starts; it arrives as soon as tirrow installs
    # its handlers, long before the Application exists.
    def pend():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signo})
        os.kill(os.getpid(), signo)

    p = subprocess.Popen([BIN, "-c", CONF], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=pend)
    out, err = p.communicate(timeout=10 * TIME_SCALE)
    assert p.returncode == 0, err
    assert "before loop start" in out
    assert "Bye~" in out
    assert not os.path.exists(PID_FILE)


def test_config_dir_used_with_one_trailing_slash():
    out, _ = stop_with(start("-c", "/tmp/conf///"), signal.SIGTERM)
    assert "conf dir:/tmp/conf/ (" in out


def test_storage_under_regular_file_exits_255():
    with open("/tmp/file", "w") as f:
        f.write("x")
    r = subprocess.run([BIN, "-c", CONF, "-s", "/tmp/file/sub"], capture_output=True, text=True, timeout=5 * TIME_SCALE)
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
