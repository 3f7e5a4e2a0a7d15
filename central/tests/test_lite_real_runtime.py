"""brivel_lite against the real ruxruntime, which has no account and so no certificates: every
discovery the client starts fails at once, and the client's stop before each retry comes back as
"not discovering". Ten failed cycles in a row kill the runtime (recorded here, not done)."""
import os
import socket
import subprocess

import rux_ipc
from conftest import bound, write_identity
from program import Program, bin_path, wait_for, wait_for_unix_socket

STUBS = os.path.join(os.environ.get("TESTING_DIR", "testing"), "rux_stubs")
KILL = "pkill -9 -x ruxruntime"


def test_ten_failed_discoveries_kill_the_runtime(online, clients, recorders, tmp_path):
    control = tmp_path / "control"
    control.mkdir()
    (control / "rvget_did").write_text("blt.3.1abcd9876")
    env = dict(os.environ, PATH=f"{recorders.folder}:{STUBS}:{os.environ['PATH']}", RUX_STUB_CONTROL=str(control),
               HOVO_LOG_FILE="-")
    runtime = subprocess.Popen([bin_path("ruxruntime")], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    lite = None
    try:
        wait_for_unix_socket(rux_ipc.PIPE_PATH, kind=socket.SOCK_STREAM, timeout=10)
        write_identity()
        bound(online, clients, 4)
        lite = Program("brivel_lite", env=env)
        lite.wait_log(r"discovery failed: -9", timeout=15)
        # Ten cycles, each the 3 s pause after a discovery error and its failed start.
        lite.wait_log(r"discovery, kill ruxruntime 0", timeout=45)
        assert wait_for(lambda: KILL in recorders.calls())
        assert recorders.calls().count(KILL) == 1, recorders.calls()
    finally:
        if lite:
            lite.stop(timeout=10)
        runtime.kill()
        runtime.wait()
