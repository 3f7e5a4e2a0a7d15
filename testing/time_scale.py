"""How much longer than on an idle machine with cores to spare a test waits for something that
should happen (a log line, an answer, a program's exit). Waits for nothing are never stretched: a
wait that proves something does NOT happen waits the plain time the behaviour names (plain_time),
since a longer one only makes a run slower, never surer.

TEST_TIME_SCALE, where set, is the factor itself (a user's choice, or the one a parent test process
worked out, so that its helpers and emulators wait as long as it does). Otherwise it is worked out
once, when the test process starts, from three things that each make the programs slower:
  * the build: TEST_BUILD_SCALE (3 in the sanitizer build, which runs several times slower);
  * the cores this process may use (nproc, which follows taskset): fewer than four triple it, as
    the programs, the emulators and the test itself then take turns on the same core;
  * the machine's load at that moment: the one-minute load average over those cores, from 1 up
    to 4, so a machine busy with other builds or tests is not a flaky one.
The factor is put back into the environment for every process the test starts.

Loaded by every black-box test's pytest run (`-p time_scale`), first, before any conftest."""
import faulthandler
import os
import signal
import sys

LOAD_CAP = 4.0


def _worked_out():
    scale = float(os.environ.get("TEST_BUILD_SCALE", "1"))
    cores = len(os.sched_getaffinity(0))
    if cores < 4:
        scale *= 3
    try:
        load = os.getloadavg()[0]
    except OSError:
        load = 0.0
    return scale * min(LOAD_CAP, max(1.0, load / cores))


TIME_SCALE = float(os.environ["TEST_TIME_SCALE"]) if os.environ.get("TEST_TIME_SCALE") else round(_worked_out(), 2)
os.environ["TEST_TIME_SCALE"] = str(TIME_SCALE)


def plain_time(seconds):
    """The timeout to give a wait that stretches its timeout by TIME_SCALE (the emulators' and
    clients' waits and wait_for do; a helper that does not, such as CliClient.request, waits plain
    time already) so that it waits `seconds` of plain time: for a wait that proves something does
    NOT happen, such as `emu.wait_frame(CMD, timeout=plain_time(0.5)) is None`, and for what is
    left of a deadline that was stretched already, handed on to such a wait."""
    return seconds / TIME_SCALE


# The standard error this run started with, taken when pytest loads this module (before it
# captures anything); None in the programs and emulators that import it for TIME_SCALE.
_STDERR = os.dup(2) if "pytest" in sys.modules else None


def pytest_configure(config):
    # CTest ends a run that outlives its limit (TEST_HANG_GUARD seconds) and keeps only what has
    # reached the pipe, which is little of pytest's buffered output. Half a minute before that,
    # the output so far and every thread's stack go out, so a hang shows which wait it was in.
    # A timer signal, not a thread: tests that unshare their mount namespace need to be the
    # process's only thread.
    guard = float(os.environ.get("TEST_HANG_GUARD") or 0)
    if guard > 60:
        fd = 2 if _STDERR is None else _STDERR
        signal.signal(signal.SIGALRM, lambda *_: _show_hang(config, guard, fd))
        signal.setitimer(signal.ITIMER_REAL, guard - 30)


def _show_hang(config, guard, fd):
    config.get_terminal_writer().flush()
    os.write(fd, f"\nstill running {guard - 30:.0f}s after the start, {guard:.0f}s being CTest's limit; "
                 f"every thread's stack:\n".encode())
    faulthandler.dump_traceback(file=fd, all_threads=True)


def pytest_terminal_summary(terminalreporter):
    # In every test's output (ctest shows it with a failure): how long its waits were, and the load
    # at the end beside the one they were stretched for.
    terminalreporter.write_line(f"waits stretched by {TIME_SCALE}; load now {os.getloadavg()[0]:.1f} on "
                                f"{len(os.sched_getaffinity(0))} cores")
