"""The README's run, home and test commands own what they start: stopped in their package check,
their build, their run or (test.sh) its tests by SIGINT, SIGTERM or SIGHUP from a script that
started them with `&` (SIGINT ignored, as a non-interactive shell starts its background jobs), or
by Ctrl-C in the terminal they run in or its being closed, each ends everything that run started,
says so in one line and exits 128 + the signal; SIGKILL of the script's PID leaves nothing either.
So does a stop at any moment of run.sh's start, stage boundaries included, or as home.sh's runner
is started. Nothing of the run is left, by the sessions and PID namespaces its processes were seen
in below the script. Once the whole set runs, home.sh's closed terminal stops the home as Ctrl-C
does: its status is the home's, with no traceback. A wrong option or an unusable folder is refused
in one line before anything is checked or built.

The package check and the build are held by stubs first on PATH (dpkg-query, cmake) that hang with
a child of their own, as a slow check or a compiler would (the build as ninja running a job that
never ends); elsewhere they pass at once, and the programs come from the build under test.
test.sh runs from a throwaway checkout (its scripts and testing folders linked to the real ones,
its build folders its own), with a ctest stub whose tests run in namespaces and sessions of their
own as the real ones do: it reaches its tests in a second, the sanitizer build beside them held by
the cmake stub."""
import fcntl
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import time

import pytest

from program import TIME_SCALE, bin_path, wait_for
from readme_blocks import CHECKOUT

# Each stub writes into STUB_CALLS what it holds of the owner's (the socket the script tells its
# stages on, and the settings REAPER_*), then its call. A call that matches one of the patterns in
# HANG (";"-separated, such as "cmake --build*") holds its stage as the real command would:
# dpkg-query waits on a child; cmake's build runs ninja with one job that never ends; ctest starts
# its tests in namespaces and sessions of their own, each saying "a test runs" once it does.
# Otherwise dpkg-query says every package is installed and cmake and ctest do nothing: the programs
# are the build's under test.
STUB = """#!/bin/sh
echo "$(basename "$0") holds $(ls -l /proc/$$/fd | grep -c 'socket:') sockets, sees $(env | grep -c '^REAPER_') owner settings" \\
  >> "$STUB_CALLS"
call="$(basename "$0") $*"
echo "$call" >> "$STUB_CALLS"
set -f
IFS=';'
for pattern in $HANG; do
  case $call in
    $pattern)
      case $call in
        cmake*)
          jobs=$(mktemp -d "$STUB_TOP/ninja.XXXXXX")
          printf 'rule hang\n  command = echo "a job runs" >> "$$STUB_CALLS"; exec sleep 1000\nbuild never: hang\n' \\
            > "$jobs/build.ninja"
          exec ninja -C "$jobs" ;;
        ctest*)
          setsid sh -c 'echo "a test runs" >> "$STUB_CALLS"; exec sleep 1000' &
          "$STUB_TOP/checkout/testing/nsrun" --pid sh -c 'echo "a test runs" >> "$STUB_CALLS"; exec sleep 1000' &
          wait; exit 1 ;;
        *) sleep 1000 & wait ;;
      esac ;;
  esac
done
if [ "$(basename "$0")" = dpkg-query ]; then
  for p in "$@"; do case $p in -*) ;; *) echo "$p install ok installed" ;; esac; done
fi
"""

# The moment each case is signalled: the package check and the build once their stub holds them
# (ninja runs its job), test.sh's tests once both of them run and the build beside them does too;
# the run once the script says it has started it.
STUB_CALLED = {"the package check": ["dpkg-query "], "the build": ["a job runs"], "the build of build": ["a job runs"],
               "the tests of build": ["a test runs", "a test runs", "a job runs"]}
RUN_LINES = {"run.sh": "hub hovo_agent listening", "home.sh": "home.sh: pid "}
HANG = {"the package check": "dpkg-query*", "the build": "cmake --build*", "the run": "",
        "the build of build": "cmake --build build *",
        "the tests of build": "ctest*;cmake --build build-asan *", "the whole set": ""}
# What the one line names among what ran at the signal.
RAN = {"the package check": "dpkg-query", "the build": "ninja", "the run": "hovo_agent",
       "the build of build": "ninja", "the tests of build": "ctest"}
# Arguments: a small home.
ARGS = {"home.sh": ["--devices", "2"]}


@pytest.fixture
def world():
    """A throwaway folder beside the build under test (outside /tmp, which the run's namespace
    covers): the stubs, the log folder, the scripts' output, and a checkout for test.sh, which
    works on the build folders beside its scripts."""
    build = os.path.dirname(os.path.realpath(os.path.dirname(bin_path("x"))))
    top = os.path.join(build, f"stops-test-{os.getpid()}")
    os.makedirs(os.path.join(top, "stubs"))
    for name in ("dpkg-query", "cmake", "ctest"):
        path = os.path.join(top, "stubs", name)
        with open(path, "w") as f:
            f.write(STUB)
        os.chmod(path, 0o755)
    for sub in ("build", "build-asan", "build-tsan"):
        os.makedirs(os.path.join(top, "checkout", sub))
    for sub in ("scripts", "testing"):
        os.symlink(os.path.join(CHECKOUT, sub), os.path.join(top, "checkout", sub))
    env = dict(os.environ, BUILD_DIR=build, LOG_DIR=os.path.join(top, "logs"), STUB_CALLS=os.path.join(top, "calls"),
               STUB_TOP=top, PATH=os.path.join(top, "stubs") + ":" + os.environ["PATH"])
    yield top, env
    shutil.rmtree(top, ignore_errors=True)


def script_path(top, script):
    """test.sh from the throwaway checkout; the others from the real one."""
    if script == "test.sh":
        return os.path.join(top, "checkout", "scripts", script)
    return os.path.join(CHECKOUT, "scripts", script)


class Run:
    """One start of a script as a user would: from a script with `&` (SIGINT ignored), or from the
    interactive shell of a terminal (a pty, the shell's controlling terminal in a session of its
    own), as its foreground job. Everything below the starter is watched while it runs: each session
    and PID namespace any of its processes was seen in is where nothing of the run may be left once
    it has ended."""

    def __init__(self, path, env, out, terminal=False, typed=None, args=()):
        self.out, self.terminal, self.seen = out, terminal, ""
        self.began, self.ended_at = ticks() - 1, None
        self.own = (os.getsid(0), pid_namespace(os.getpid()))
        args = " ".join(shlex.quote(a) for a in args)
        self.sessions, self.namespaces = set(), set()
        if terminal:
            # The job's standard error goes to the file, so the one line stays readable once the
            # terminal is gone; a wrapper that ignores the hang-up itself keeps the script's status.
            self.master, slave = os.openpty()
            self.proc = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], stdin=slave, stdout=slave,
                                         stderr=slave, env=env, cwd=CHECKOUT, start_new_session=True,
                                         preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
            os.close(slave)
            self.pid = self.proc.pid
            self.reading = threading.Thread(target=self._read, daemon=True)
            self.reading.start()
            job = (f"trap '' HUP; env --default-signal=HUP \"$0\" {args} 2>\"$1\"; echo $? > \"$1.rc\"")
            os.write(self.master, (typed or f"bash -c {shlex.quote(job)} {shlex.quote(path)} {shlex.quote(out)}\n").encode())
        else:
            self.proc = subprocess.Popen(["bash", "-c", f'"$0" {args} > "$1" 2>&1 & echo $!; wait $!', path, out],
                                         stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=env,
                                         start_new_session=True)
            self.pid = int(self.proc.stdout.readline())
        self.sessions.add(self.proc.pid)

    def _read(self):
        while self.master is not None:
            try:
                ready, _, _ = select.select([self.master], [], [], 0.05)
                if ready:
                    self.seen += os.read(self.master, 65536).decode(errors="replace")
            except (OSError, TypeError, ValueError):
                return

    def close_terminal(self):
        master, self.master = self.master, None
        self.reading.join()
        os.close(master)

    def text(self):
        return self.seen + "\n" + (open(self.out).read() if os.path.exists(self.out) else "")

    def look(self):
        """Notes the sessions and PID namespaces of everything below the script now. A number is
        taken for a child only while /proc says it is one (numbers are given again soon)."""
        todo = [(self.pid, None)]
        while todo:
            p, parent = todo.pop()
            st = proc_stat(p)
            if not st or parent is not None and st[1] != parent:
                continue
            ns = pid_namespace(p)
            try:
                with open(f"/proc/{p}/task/{p}/children") as f:
                    kids = [int(c) for c in f.read().split()]
            except OSError:
                kids = []
            if proc_stat(p) != st:
                continue
            self.sessions.add(st[2])
            self.namespaces.add(ns)
            todo += [(c, p) for c in kids]
        self.sessions.discard(self.own[0])
        self.namespaces -= {self.own[1], None}

    def ended(self):
        self.look()
        if self.terminal:
            done = os.path.exists(self.out + ".rc") and open(self.out + ".rc").read().endswith("\n")
        else:
            done = self.proc.poll() is not None
        if done and self.ended_at is None:
            self.ended_at = ticks()
        return done

    def status(self):
        if self.terminal:
            return int(open(self.out + ".rc").read())
        # The wrapper passes the script's status on, a signal's as 128 + n.
        return self.proc.returncode if self.proc.returncode >= 0 else 128 - self.proc.returncode

    def left(self):
        """The run's processes still running (a zombie has ended): in a session or PID namespace of
        the run, and started while it ran (a later process may be given a number the run had)."""
        end = (self.ended_at or ticks()) + 1

        def of_run(p):
            st = proc_stat(p)
            return (st and st[0] != "Z" and self.began <= st[3] <= end
                    and (st[2] in self.sessions or pid_namespace(p) in self.namespaces) and proc_stat(p) == st)
        return processes(of_run)

    def finish(self):
        """Ends whatever is left (a failed check must not leave the run behind)."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for p in self.left():
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        if self.terminal and self.master is not None:
            self.close_terminal()


def processes(keep):
    found = []
    for p in os.listdir("/proc"):
        try:
            if p.isdigit() and int(p) != os.getpid() and keep(int(p)):
                found.append(int(p))
        except OSError:
            pass
    return found


def proc_stat(pid):
    """(state, parent, session, start time in clock ticks since boot) of pid, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[0], int(fields[1]), int(fields[3]), int(fields[19])


def started(pid):
    """The script runs in pid (no more the starter's `bash -c`): its shell, or the stop signals
    blocked by its first line."""
    try:
        with open(f"/proc/{pid}/cmdline") as f:
            args = f.read().split("\0")
        with open(f"/proc/{pid}/status") as f:
            mask = next(line.split()[1] for line in f if line.startswith("SigBlk:"))
    except (OSError, StopIteration):
        return False
    return args[:2] != ["bash", "-c"] and (args[0] == "bash" or bool(int(mask, 16) >> (signal.SIGTERM - 1) & 1))


def ticks():
    """Now, as /proc gives a process's start time."""
    return int(time.clock_gettime(time.CLOCK_BOOTTIME) * os.sysconf("SC_CLK_TCK"))


def pid_namespace(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/pid")
    except OSError:
        return None


def stop(run, how, then=None):
    """Stops the run as `how` says, and with the signal `then` 10 ms later should it be given;
    returns (exit status, seconds it took from the first, [what is left])."""
    if how == "closed terminal":
        run.close_terminal()  # the kernel hangs the shell up, which hangs up its jobs
    elif how == "Ctrl-C":
        os.write(run.master, b"\x03")  # SIGINT to the terminal's foreground job
    else:
        os.kill(run.pid, how)
    signalled = time.monotonic()
    if then:
        time.sleep(0.01)
        try:
            os.kill(run.pid, then)
        except ProcessLookupError:  # the first one ended it already
            pass
    assert wait_for(run.ended, timeout=30), run.text()[-3000:]
    took = time.monotonic() - signalled
    rc = run.status()
    if how == "Ctrl-C":  # the terminal's shell is not of the run: it goes with its terminal
        run.close_terminal()
        run.proc.wait(timeout=10 * TIME_SCALE)
    wait_for(lambda: not run.left(), timeout=5)
    return rc, took, [open(f"/proc/{p}/cmdline").read().replace("\0", " ") for p in run.left()]


def said(run, script, sig):
    """The lines that tell a stop (ninja's own among them), and whether there is exactly one and it
    is the script's."""
    output = run.text()
    lines = [line for line in output.splitlines() if re.search("stopped by|build stopped|Traceback", line)]
    return lines, len(lines) == 1 and re.fullmatch(rf"{script}: stopped by {sig.name} during .+", lines[0])


STOPS = (signal.SIGINT, signal.SIGTERM)
CASES = ([(script, stage, sig) for script in ("run.sh", "home.sh")
          for stage in ("the package check", "the build", "the run") for sig in STOPS]
         + [("run.sh", "the build", signal.SIGHUP), ("run.sh", "the run", signal.SIGHUP),
            ("home.sh", "the package check", signal.SIGHUP), ("home.sh", "the run", signal.SIGHUP),
            ("run.sh", "the build", signal.SIGKILL), ("run.sh", "the run", signal.SIGKILL),
            ("home.sh", "the package check", signal.SIGKILL),
            ("run.sh", "the run", "closed terminal"), ("home.sh", "the build", "closed terminal"),
            ("run.sh", "the build", "Ctrl-C"), ("home.sh", "the run", "Ctrl-C")]
         + [("test.sh", "the tests of build", sig) for sig in (*STOPS, signal.SIGHUP)]
         + [("test.sh", "the build of build", signal.SIGTERM), ("home.sh", "the whole set", "closed terminal")])


def case_id(case):
    script, stage, how = case
    return f"{script}-{stage[4:].replace(' ', '_')}-{how.name if isinstance(how, signal.Signals) else how.replace(' ', '_')}"


@pytest.mark.parametrize("script,stage,how", CASES, ids=[case_id(c) for c in CASES])
def test_a_stop_at_any_stage_ends_all_the_run_started(world, script, stage, how):
    """128 + the signal, one line saying what ran, nothing of the run left. SIGKILL of the
    script's PID is said by no one: that nothing is left is the check. A closed terminal is a
    hang-up of the terminal's shell, which hangs its jobs up in turn; Ctrl-C is a SIGINT to the
    terminal's foreground job (a Python program among it that takes one early prints a traceback).
    test.sh's one line is its last, naming its stage. Once the whole set runs, a closed terminal
    stops the home as Ctrl-C does: the runner stops the programs and its status is the home's (0:
    every program stopped cleanly), what it can no longer print dropped."""
    top, env = world
    env["HANG"] = HANG[stage]
    calls = lambda: open(env["STUB_CALLS"]).read() if os.path.exists(env["STUB_CALLS"]) else ""
    run = Run(script_path(top, script), env, os.path.join(top, "out"), terminal=how in ("closed terminal", "Ctrl-C"),
              args=ARGS.get(script, ()))
    try:
        if stage in STUB_CALLED:
            reached = lambda: all(calls().count(line) >= STUB_CALLED[stage].count(line) for line in STUB_CALLED[stage])
        elif stage == "the whole set":
            reached = lambda: "whole set running: " in run.text()
        else:
            reached = lambda: RUN_LINES[script] in run.text()
        assert wait_for(lambda: run.ended() or reached(), timeout=60) and not run.ended(), run.text()[-3000:]
        rc, took, left = stop(run, how)
    finally:
        run.finish()
    sig = {"closed terminal": signal.SIGHUP, "Ctrl-C": signal.SIGINT}.get(how, how)
    print(f"{script} {stage} {case_id((script, stage, how))}: exit {rc} after {took:.2f} s")
    assert left == [], left
    # Only the script tells on the owner's socket; what test.sh runs sees no owner at all.
    held = re.findall(r"^\S+ holds (\d+) sockets, sees (\d+) owner settings$", calls(), re.M)
    assert held and all(h == "0" and (s == "0" or script != "test.sh") for h, s in held), calls()
    if stage == "the whole set":
        assert "Traceback" not in run.text() and rc == 0, (rc, run.text()[-3000:])
        return
    if sig == signal.SIGKILL:
        return
    lines, one = said(run, script, sig)
    assert one, (lines, run.text()[-3000:])
    # The home's runner may not have started anything yet; writes to a closed terminal fail at
    # once, before its shell hangs the job up, so a program may have ended by then.
    if (script, stage) != ("home.sh", "the run") and how != "closed terminal":
        assert re.search(rf"; ended .*\b{RAN[stage]}\b", lines[0]), lines
    if script == "test.sh":
        assert lines[0].startswith(f"test.sh: stopped by {sig.name} during {stage}; ended "), lines
        assert open(run.out).read().splitlines()[-1] == lines[0], run.text()[-3000:]
    assert rc == 128 + sig, run.text()[-3000:]


def test_a_stop_at_any_moment_of_the_start_ends_all(world):
    """SIGINT and SIGTERM at about thirty moments from run.sh's first instruction to its run stage,
    stage boundaries included, with nothing holding a stage: each ends with 128 + the signal,
    exactly one line and nothing left. At a third of them SIGTERM follows the SIGINT 10 ms later:
    the first stop decides the line and the status. (Two stops that both come before the owner
    takes any, in its first tens of milliseconds, have no order the kernel keeps: SIGINT is taken
    before SIGTERM then, which is also the order they are sent in here.) The span is measured by a
    first run stopped as its run stage begins. A run that ended by itself before the harness
    signalled it shows a moment the harness was too late for (a loaded machine held it back), not a
    stop that failed: that moment is tried again, a few times at most."""
    top, env = world
    out = os.path.join(top, "out")
    rows, failed, missed, times = [], [], [], []
    starts = iter(range(1000))
    tries = 3

    def row(moment, sig, until=None, then=None):
        """The moment at which the run was stopped, or None when it had ended by itself by then."""
        run = Run(script_path(top, "run.sh"), env, f"{out}-{next(starts)}")  # a late writer finds no other row's file
        try:
            # From the script's first instruction, which blocks the stop signals (before it, a
            # freshly started program dies of one, as any does), not the starter's shell's fork.
            assert wait_for(lambda: run.ended() or started(run.pid), timeout=10, interval=0.001)
            began = time.monotonic()
            if until:
                assert wait_for(lambda: run.ended() or until in run.text(), timeout=60, interval=0.002), run.text()
            else:
                wait_for(lambda: run.ended() or time.monotonic() - began >= moment, timeout=60, interval=0.002)
            at = time.monotonic() - began
            if run.proc.poll() is not None:
                return None
            rc, took, left = stop(run, sig, then)
        finally:
            run.finish()
        lines, one = said(run, "run.sh", sig)
        rows.append(at)
        times.append(took)
        if rc != 128 + sig or not one or left:
            failed.append(f"{at:.3f} s {sig.name}{' then ' + then.name if then else ''}: exit {rc}, lines {lines}, "
                          f"left {left}")
        return at

    def reached(moment, sig, until=None, then=None):
        for _ in range(tries):
            at = row(moment, sig, until, then)
            if at is not None:
                return at
        missed.append(f"{moment:.3f} s {sig.name}")
        return None

    span = reached(0, signal.SIGTERM, until="==> running the hub")
    assert span is not None, f"run.sh ended by itself before its run stage could be stopped, {tries} times"
    for i in range(30):
        if i % 3 == 2:
            reached(span * i / 28, signal.SIGINT, then=signal.SIGTERM)
        else:
            reached(span * i / 28, STOPS[i % 2])
    print(f"{len(rows)} moments over {span:.3f} s, {len(failed)} failed, {len(missed)} not reached in {tries} tries "
          f"{missed}; a stop took {min(times, default=0):.2f} to {max(times, default=0):.2f} s")
    assert not failed, f"{len(failed)} of {len(rows)} moments over {span:.3f} s:\n" + "\n".join(failed)
    # A harness held back that often proves too little of the span.
    assert len(missed) <= 10, f"{len(missed)} of 30 moments not reached in {tries} tries: {missed}"


def ancestors(pid):
    found = []
    while pid > 1:
        st = proc_stat(pid)
        if not st:
            break
        pid = st[1]
        found.append(pid)
    return found


def still_its_parents_copy(pid):
    """pid is the first process of a PID namespace of its own and still runs what its parent runs:
    forked, not yet started what it is to run."""
    try:
        with open(f"/proc/{pid}/status") as f:
            status = f.read()
        parent = int(re.search(r"^PPid:\s+(\d+)", status, re.M)[1])
        with open(f"/proc/{pid}/cmdline", "rb") as f, open(f"/proc/{parent}/cmdline", "rb") as g:
            same = f.read() == g.read()
        return same and re.search(r"^NSpid:.*\s1$", status, re.M) and pid_namespace(pid) != pid_namespace(parent)
    except (OSError, TypeError):
        return False


def test_a_stop_as_the_homes_runner_is_made_ends_it_at_once(world):
    """The moment nsrun's reaper has made the first process of the home's PID namespace, before it
    runs the runner: a stop (SIGHUP, as a closed terminal sends) ends the home at once, with one line
    and nothing left, as at any other moment; the process had taken it from its parent's handler and
    dropped it (a first process keeps no signal it has no handler for), and the owner waited out its
    grace. The moment lasts milliseconds: a run the harness missed it in is tried again."""
    top, env = world
    for attempt in range(5):
        run = Run(script_path(top, "home.sh"), env, os.path.join(top, f"out-{attempt}"), args=ARGS["home.sh"])
        try:
            assert wait_for(lambda: run.ended() or RUN_LINES["home.sh"] in run.text(), timeout=60) \
                and not run.ended(), run.text()[-3000:]

            def made():
                return any(still_its_parents_copy(p) for p in processes(lambda p: run.pid in ancestors(p)))
            hit = wait_for(lambda: made() and "made" or ("whole set running" in run.text() or run.ended()) and "missed",
                           timeout=30, interval=0)
            if hit != "made":
                continue
            rc, took, left = stop(run, signal.SIGHUP)
        finally:
            run.finish()
        print(f"home.sh stopped as its runner was made: exit {rc} after {took:.2f} s")
        lines, one = said(run, "home.sh", signal.SIGHUP)
        assert left == [] and one and rc == 129, (left, lines, rc)
        assert took < 1 * TIME_SCALE, took
        return
    pytest.fail("the moment the runner's process is made was not met in 5 runs")


def test_a_closed_terminal_ends_what_an_nsrun_shell_left_running(world):
    """A namespace shell in a terminal with a program in its background that outlives a hang-up,
    as the programs do: closing the terminal ends it with the shell."""
    top, env = world
    run = Run(script_path(top, ""), env, os.path.join(top, "out"), terminal=True,
              typed="testing/nsrun bash --norc --noprofile -i\n")
    try:
        assert wait_for(lambda: run.ended() or run.text().count("bash-") >= 2, timeout=30), run.text()
        os.write(run.master, b"nohup sleep 86400 > /dev/null 2>&1 & echo started\n")
        assert wait_for(lambda: run.ended() or "started\r\n" in run.text(), timeout=30), run.text()
        run.close_terminal()
        assert wait_for(lambda: run.ended() or run.proc.poll() is not None, timeout=30)
        wait_for(lambda: not run.left(), timeout=10)
        left = [open(f"/proc/{p}/cmdline").read().replace("\0", " ") for p in run.left()]
    finally:
        run.finish()
    assert left == [], left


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


def test_a_log_and_a_build_folder_below_var_stay_reachable_for_the_runner():
    """The home's runner covers /var with a folder of its own: the log folder and the build (its
    lib/ beside bin/) that lie below /var outside the checkout are bound back in, and what the
    programs write lands in the user's folder."""
    top = tempfile.mkdtemp(prefix="stops-", dir="/var/tmp")
    try:
        for sub in ("build/bin", "build/lib", "logs"):
            os.makedirs(os.path.join(top, sub))
        open(os.path.join(top, "build", "lib", "libhub_core.so"), "w").close()
        env = dict(os.environ, BIN_DIR=os.path.join(top, "build", "bin"), PROGRAM_LOG_DIR=os.path.join(top, "logs"))
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "/usr/bin/python3", "-c",
                            "import os, private_mounts as m; m.mark_own_namespace(); m.private_tmpfs('/var'); "
                            "print(os.listdir(os.environ['BIN_DIR'] + '/../lib')); "
                            "open(os.environ['PROGRAM_LOG_DIR'] + '/hovo_agent.log', 'w').write('up')"],
                           capture_output=True, text=True, env=env, timeout=30 * TIME_SCALE)
        assert (r.returncode, r.stdout) == (0, "['libhub_core.so']\n"), r
        assert open(os.path.join(top, "logs", "hovo_agent.log")).read() == "up"
    finally:
        shutil.rmtree(top, ignore_errors=True)
