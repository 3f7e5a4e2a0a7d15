"""plovix's command line, pid lock and stop signals (no board: the devices are missing here)."""
import os
import signal

import pytest

from conftest import PID_FILE, run_plovix, wait_ready
from program import bin_path

USAGE = [
    "  Arguments:",
    "    -h --help           print this help.",
    "    -b --daemon\t\t\trun as daemon.",
    "    -d --debug          debug mode.",
    "    -s --silent         silent mode.",
    "    -V --version        print the version.",
]


# The usage asked for goes to standard output, the one after a mistake to standard error after a
# line that names the mistake; both keep the status the device's scripts have always seen.
@pytest.mark.parametrize("args, stream, why", [
    (["-h"], "stdout", []), (["--help"], "stdout", []), (["-d", "-h"], "stdout", []),
    (["-x"], "stderr", ["plovix: unknown option '-x'"]),
    (["-xd"], "stderr", ["plovix: unknown option '-x'"]),
    (["--bogus"], "stderr", ["plovix: unknown option '--bogus'"]),
    (["stray"], "stderr", ["plovix: unexpected argument 'stray'"]),
])
def test_usage_exits_255(args, stream, why):
    r = run_plovix(*args)
    assert r.returncode == 255
    assert getattr(r, stream).splitlines() == why + [f"Usage: {bin_path('plovix')}"] + USAGE
    assert (r.stdout if stream == "stderr" else r.stderr) == ""
    assert not os.path.exists(PID_FILE)


@pytest.mark.parametrize("args", [["-V"], ["--version"], ["-d", "-V"]])
def test_version(args):
    r = run_plovix(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, "plovix V1.0.0.003\n", "")
    assert not os.path.exists(PID_FILE)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGQUIT, signal.SIGTERM])
def test_each_stop_signal_ends_with_the_shutdown_line(start_plovix, sig):
    p = start_plovix("-d")
    wait_ready(p)
    assert "Plovix(ver: V1.0.0.003) firing up, built at " in p.log()
    os.kill(p.pid, signal.SIGHUP)  # a closed terminal or a log rotation never ends it
    assert p.stop(sig) == 0
    assert p.log().rstrip("\n").endswith("Plovix shutdown")
    assert not os.path.exists(PID_FILE)


def test_default_level_logs_errors_only(start_plovix):
    p = start_plovix()
    p.wait_log(r"gpio 36: export failed")  # error level: shown
    assert p.stop() == 0
    assert "firing up" not in p.log() and "Plovix shutdown" not in p.log()


def test_second_instance_refused_and_pid_file_kept(start_plovix):
    first = start_plovix("-d")
    wait_ready(first)
    with open(PID_FILE, "rb") as f:
        assert f.read() == f"{first.pid}".encode() + b"\0"
    for args in (["-d"], []):  # said at the default level too
        r = run_plovix(*args)
        assert r.returncode == 255
        assert f"Plovix is running, exit now!!! (pid {first.pid}, {PID_FILE})" in r.stderr, args
        assert "firing up" not in r.stderr
    with open(PID_FILE, "rb") as f:
        assert f.read() == f"{first.pid}".encode() + b"\0"
    assert first.running()
    assert first.stop() == 0
    assert not os.path.exists(PID_FILE)


@pytest.mark.parametrize("kind", ["symlink", "fifo", "dangling"])
def test_planted_pid_path_refused_and_target_intact(tmp_path, kind):
    target = tmp_path / "precious"
    if kind == "symlink":
        target.write_bytes(b"keep me\n")
        os.symlink(target, PID_FILE)
    elif kind == "dangling":
        os.symlink(target, PID_FILE)
    else:
        os.mkfifo(PID_FILE)
    try:
        r = run_plovix("-d")
        assert r.returncode == 1
        assert "pid file" in r.stderr
        assert "firing up" not in r.stderr
        if kind == "symlink":
            assert target.read_bytes() == b"keep me\n"
        else:
            assert not target.exists()
    finally:
        os.unlink(PID_FILE)
