"""A host program that embeds the runtime through its exported functions."""
import os
import subprocess
import time

import pytest

import rux_ipc
from conftest import BIN_DIR, TIME_SCALE

HOST = os.path.join(BIN_DIR, "ruxruntime_host")


def _threads_named(pid, name):
    n = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                n += f.read().strip() == name
        except FileNotFoundError:
            pass
    return n


def test_start_twice_one_thread_and_stop_joins(syslog):
    mark = syslog.mark()
    p = subprocess.Popen([HOST, "start", "is_started", "start", "wait_file:" + rux_ipc.PIPE_PATH, "wait_stdin",
                          "stop", "is_started", "stop"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        syslog.wait(r"transmgr: StartServer invoked", mark)
        syslog.wait(r"rux_runtime: runtime is already running\.", mark)
        # Workers started from the runtime thread carry its name until they set their own.
        end = time.monotonic() + 5 * TIME_SCALE
        while _threads_named(p.pid, "RUXRT Thread") != 1 and time.monotonic() < end:
            time.sleep(0.05)
        assert _threads_named(p.pid, "RUXRT Thread") == 1
        c = rux_ipc.IpcClient()
        c.close()
        out, _ = p.communicate(input="", timeout=20 * TIME_SCALE)
    finally:
        if p.poll() is None:
            p.kill()
    assert p.returncode == 0
    assert out.splitlines() == ["start 0", "is_started 1", "start 0", "wait_file 1", "wait_stdin done",
                                "stop 0", "is_started 0", "stop 0"]
    syslog.wait(r"Runtime: ret:\d+, uv_run", mark)
    syslog.wait(r"Runtime: runtime thread exit", mark)
    syslog.wait(r"rux_runtime: runtime is stopped already", mark)


def test_stubs_answer(syslog):
    mark = syslog.mark()
    r = subprocess.run([HOST, "version", "pelmor", "logger_null", "crash_null", "stop"],
                       capture_output=True, text=True, timeout=20 * TIME_SCALE)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["version 2.10.57", "pelmor -1", "logger_null done", "crash_null done",
                                     "stop 0"]
    syslog.wait(r"Pelmor: Start passed", mark)
    syslog.wait(r"rux_runtime: runtime is stopped already", mark)
    assert syslog.count(r"crash: Crash dump not enabled", mark) == 0
