"""brivel_lite's command line, its one running copy and its stop by signal."""
import os
import signal
import stat
import subprocess

import pytest

from conftest import LocalClient, write_identity
from program import TIME_SCALE, bin_path

PID_FILE = "/run/brivel_lite.pid"
USAGE = ("Usage: brivel_lite\n"
         "The central service: identity from /data/hovo, the hub at bind address 128, the local socket\n"
         "/tmp/brivel_lite.socket. SIGTERM or SIGINT ends it with status 0, or 1 when a home id\n"
         "could not be written to its file (a full disk).\n"
         "  -h, --help     print this help and exit\n"
         "  -V, --version  print the version and exit\n")


# (arguments, exit status, standard output, the end of standard error)
@pytest.mark.parametrize("args, status, out, err", [
    (["-h"], 0, USAGE, None),
    (["--help"], 0, USAGE, None),
    (["-V"], 0, "brivel_lite 0.2.1\n", None),
    (["--version"], 0, "brivel_lite 0.2.1\n", None),
    (["-x"], 2, "", "invalid option -- 'x'\n" + USAGE),
    (["--bogus"], 2, "", "unrecognized option '--bogus'\n" + USAGE),
    (["extra"], 2, "", "brivel_lite: unexpected argument 'extra'\n" + USAGE),
])
def test_command_line(private_run, args, status, out, err):
    r = subprocess.run([bin_path("brivel_lite"), *args], capture_output=True, text=True, timeout=5 * TIME_SCALE)
    assert (r.returncode, r.stdout) == (status, out)
    assert r.stderr.endswith(err) if err else r.stderr == ""
    assert not os.path.exists(PID_FILE)  # nothing started


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_second_copy_refuses_and_a_signal_stops_with_0(recorders, lite_factory, sig):
    write_identity(homeid=None)
    lite = lite_factory()
    assert open(PID_FILE).read() == f"{lite.pid}\n"
    env = dict(os.environ, PATH=recorders.path, HOVO_LOG_FILE="-")
    second = subprocess.run([bin_path("brivel_lite")], env=env, capture_output=True, text=True, timeout=5 * TIME_SCALE)
    assert second.returncode == 1
    assert second.stderr == f"brivel_lite: another copy is running (pid {lite.pid}, {PID_FILE})\n"
    # The first keeps its socket: a local program still reaches it.
    local = LocalClient()
    assert local.recv()["method"] == "local.gateway_role_change"
    local.close()
    assert lite.stop(sig, timeout=10) == 0
    assert "Bye." in lite.log()
    assert not os.path.exists(PID_FILE)


SOCKET = "/tmp/brivel_lite.socket"


# How the program ends, and whether the file at the socket path is still the one it bound.
@pytest.mark.parametrize("sig, replaced", [(signal.SIGTERM, False), (signal.SIGINT, False), (signal.SIGTERM, True)])
def test_the_local_socket_goes_with_the_program(recorders, lite_factory, sig, replaced):
    write_identity(homeid=None)
    lite = lite_factory()
    assert stat.S_ISSOCK(os.stat(SOCKET).st_mode)
    if replaced:
        # Another program's file put there since: it is theirs to keep.
        os.unlink(SOCKET)
        with open(SOCKET, "w") as f:
            f.write("theirs")
    assert lite.stop(sig, timeout=10) == 0
    if replaced:
        assert open(SOCKET).read() == "theirs"
        os.unlink(SOCKET)
    else:
        assert not os.path.exists(SOCKET)
