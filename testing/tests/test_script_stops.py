"""The README's run and home commands own what they start: started from a script with `&` (SIGINT
ignored, as a non-interactive shell starts its background jobs) and sent SIGINT or SIGTERM in their
package check, their build or their run, each ends everything that run started, says so in one
line and exits 128 + the signal. Nothing of the run is left, by its session and by the PID
namespaces its processes were seen in (the home's programs each have a session of their own).
A wrong option or an unusable folder is refused in one line before anything is checked or built.

The package check and the build are held by stubs first on PATH (dpkg-query, cmake) that hang with
a child of their own, as a slow check or a compiler would; elsewhere they pass at once, and the
programs come from the build under test."""
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from program import TIME_SCALE, bin_path, wait_for
from readme_blocks import CHECKOUT

# Each stub writes its call into STUB_CALLS; with HANG naming it (for cmake, its build, not its
# configure step) it waits on a child, as a compiler holds a build. Otherwise dpkg-query says every
# package is installed and cmake does nothing: the programs are the build's under test.
STUB = """#!/bin/sh
echo "$(basename "$0") $*" >> "$STUB_CALLS"
case "$HANG:$(basename "$0"):$*" in
  dpkg-query:dpkg-query:*|cmake:cmake:--build*) sleep 1000 & wait ;;
esac
if [ "$(basename "$0")" = dpkg-query ]; then
  for p in "$@"; do case $p in -*) ;; *) echo "$p install ok installed" ;; esac; done
fi
"""

# The moment each case is signalled: the package check and the build once their stub holds them,
# the run once the script says it has started it.
STUB_CALLED = {"the package check": "dpkg-query ", "the build": "cmake --build"}
RUN_LINES = {"run.sh": "hub hovo_agent listening", "home.sh": "home.sh: pid "}
HANG = {"the package check": "dpkg-query", "the build": "cmake", "the run": ""}


@pytest.fixture
def world():
    """A throwaway folder beside the build under test (outside /tmp, which the run's namespace
    covers): the stubs, the log folder and the scripts' output."""
    build = os.path.dirname(os.path.realpath(os.path.dirname(bin_path("x"))))
    top = os.path.join(build, f"stops-test-{os.getpid()}")
    os.makedirs(os.path.join(top, "stubs"))
    for name in ("dpkg-query", "cmake"):
        path = os.path.join(top, "stubs", name)
        with open(path, "w") as f:
            f.write(STUB)
        os.chmod(path, 0o755)
    env = dict(os.environ, BUILD_DIR=build, LOG_DIR=os.path.join(top, "logs"), STUB_CALLS=os.path.join(top, "calls"),
               PATH=os.path.join(top, "stubs") + ":" + os.environ["PATH"])
    yield top, env
    shutil.rmtree(top, ignore_errors=True)


def processes(keep):
    found = []
    for p in os.listdir("/proc"):
        try:
            if p.isdigit() and keep(int(p)):
                found.append(int(p))
        except OSError:
            pass
    return found


def in_session(sid):
    return processes(lambda p: os.getsid(p) == sid)


def pid_namespace(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/pid")
    except OSError:
        return None


CASES = [(script, stage, sig) for script in ("run.sh", "home.sh")
         for stage in ("the package check", "the build", "the run")
         for sig in (signal.SIGINT, signal.SIGTERM)]


@pytest.mark.parametrize("script,stage,sig", CASES, ids=[f"{c[0]}-{c[1][4:].replace(' ', '_')}-{c[2].name}" for c in CASES])
def test_a_stop_at_any_stage_ends_all_the_run_started(world, script, stage, sig):
    top, env = world
    env["HANG"] = HANG[stage]
    out = os.path.join(top, "out")
    own_ns = pid_namespace(os.getpid())
    starter = subprocess.Popen(["bash", "-c", '"$0" > "$1" 2>&1 & echo $!; wait $!',
                                os.path.join(CHECKOUT, "scripts", script), out],
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=env,
                               start_new_session=True)
    sid = starter.pid
    pid = int(starter.stdout.readline())
    text = lambda: open(out).read() if os.path.exists(out) else ""
    namespaces = set()
    try:
        if stage in STUB_CALLED:
            calls = lambda: open(env["STUB_CALLS"]).read() if os.path.exists(env["STUB_CALLS"]) else ""
            reached = lambda: STUB_CALLED[stage] in calls()
        else:
            reached = lambda: RUN_LINES[script] in text()
        assert wait_for(lambda: reached() or starter.poll() is not None, timeout=60) and starter.poll() is None, \
            text()[-3000:]
        os.kill(pid, sig)
        signalled = time.monotonic()

        def ended():
            namespaces.update(n for n in map(pid_namespace, in_session(sid)) if n and n != own_ns)
            return starter.poll() is not None

        assert wait_for(ended, timeout=30), text()[-3000:]
        took = time.monotonic() - signalled
    finally:
        if starter.poll() is None:
            os.killpg(sid, signal.SIGKILL)
            starter.wait()
    rc = starter.returncode
    print(f"{script} {stage} {sig.name}: exit {rc} after {took:.2f} s")
    # Nothing of the run is left: not in its session, not in a PID namespace it made.
    assert wait_for(lambda: not in_session(sid), timeout=5), [open(f"/proc/{p}/cmdline").read() for p in in_session(sid)]
    for ns in namespaces:
        assert wait_for(lambda: not processes(lambda p: pid_namespace(p) == ns), timeout=5), ns
    output = text()
    assert "Traceback" not in output, output[-3000:]
    if script == "home.sh" and stage == "the run":
        # Stopped in the runner's start-up: it says what it had started and stopped.
        said = r"stopped by {0} while starting: .*|nsrun: stopped by {0} before it started anything"
    else:
        said = rf"{script}: stopped by {{0}} during {stage}; ended .+"
    lines = [line for line in output.splitlines() if re.fullmatch(said.format(sig.name), line)]
    assert len(lines) == 1, output[-3000:]
    assert rc == 128 + sig, output[-3000:]


def test_a_wrong_option_or_folder_is_refused_before_anything(world):
    """Nothing checked or built, the earlier home's logs intact, one line naming the mistake."""
    top, env = world
    logs = env["LOG_DIR"]
    os.makedirs(logs)
    with open(os.path.join(logs, "tirrow-earlier.log"), "w") as f:
        f.write("an earlier home\n")
    afile = os.path.join(top, "afile")
    open(afile, "w").close()
    cases = [("home.sh", ["-x"], {}, "home.sh: unrecognized arguments: -x (try -h)"),
             ("home.sh", ["--devices", "many"], {}, "home.sh: argument --devices: invalid int value: 'many' (try -h)"),
             ("home.sh", [], {"LOG_DIR": afile}, f"home.sh: LOG_DIR={afile} is not a folder (give LOG_DIR a folder, or one to be made)"),
             ("run.sh", [], {"BUILD_DIR": afile}, f"run.sh: BUILD_DIR={afile} is not a folder (give BUILD_DIR a folder, or one to be made)"),
             ("run.sh", [], {"BUILD_DIR": afile + "/build"}, f"run.sh: BUILD_DIR={afile}/build cannot be made: {afile} is not a folder"),
             ("home.sh", [], {"JOBS": "four"}, "home.sh: JOBS=four is not a number of parallel jobs (such as JOBS=4)")]
    for script, args, settings, said in cases:
        started = time.monotonic()
        r = subprocess.run([os.path.join(CHECKOUT, "scripts", script), *args], capture_output=True, text=True,
                           env=dict(env, **settings), timeout=10 * TIME_SCALE)
        took = time.monotonic() - started
        assert (r.returncode, r.stderr, r.stdout) == (2, said + "\n", ""), (script, args, settings, r)
        assert took < 1 * TIME_SCALE, (script, args, settings, took)
    assert not os.path.exists(env["STUB_CALLS"]), open(env["STUB_CALLS"]).read()
    assert os.listdir(logs) == ["tirrow-earlier.log"]
