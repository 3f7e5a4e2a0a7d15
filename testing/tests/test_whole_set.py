"""The whole set on the emulators (scripts/home.sh's runner, testing/home/whole_set.py) starts every
program, writes their logs where a person can watch them, and on SIGINT stops each one cleanly."""
import os
import re
import signal
import subprocess

from program import TIME_SCALE, bin_path, wait_for
import readme_blocks
from readme_blocks import CHECKOUT

PROGRAMS = ("hovo_agent", "ostrel", "tirrow", "nubra-automation", "pemmis", "plovix", "ruxruntime", "brivel_lite")


def test_the_whole_set_runs_and_stops_cleanly_on_sigint(tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    out = tmp_path / "out"
    env = dict(os.environ, BIN_DIR=os.path.realpath(os.path.dirname(bin_path("x"))), PROGRAM_LOG_DIR=str(logs),
               PYTHONPATH=os.path.join(CHECKOUT, "testing"), PYTHONDONTWRITEBYTECODE="1")
    with open(out, "w") as f:
        run = subprocess.Popen([os.path.join(CHECKOUT, "testing", "nsrun"), "--pid", "/usr/bin/python3",
                                os.path.join(CHECKOUT, "testing", "home", "whole_set.py"), "--devices", "4"],
                               # nsrun binds the current folder back over its fresh /tmp: the logs stay in reach
                               stdout=f, stderr=subprocess.STDOUT, env=env, cwd=tmp_path, start_new_session=True)
    try:
        assert wait_for(lambda: "whole set running" in out.read_text() or run.poll() is not None, timeout=60) \
            and run.poll() is None, out.read_text()
        names = {p.name.split("-")[0] if not p.name.startswith("nubra") else "nubra-automation" for p in logs.iterdir()}
        assert {"hovo_agent", "ostrel", "tirrow", "pemmis", "ruxruntime", "brivel_lite", "syslog.log"} <= names, names
        os.killpg(run.pid, signal.SIGINT)  # as Ctrl-C reaches the terminal's whole group
        rc = run.wait(timeout=120 * TIME_SCALE)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
    text = out.read_text()
    stopped = next(line for line in text.splitlines() if line.startswith("stopped: "))
    for name in PROGRAMS:
        assert f"{name} {1 if name == 'nubra-automation' else 0}" in stopped, text[-3000:]
    assert rc == 0, text[-3000:]


def _children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def _in_namespace(ns):
    """The processes whose PID namespace is ns."""
    found = []
    for p in os.listdir("/proc"):
        try:
            if p.isdigit() and os.readlink(f"/proc/{p}/ns/pid") == ns:
                found.append(int(p))
        except OSError:
            pass
    return found


def test_home_sh_stops_on_sigterm_to_the_pid_it_prints():
    """A service manager stops scripts/home.sh by the PID it prints, not by the terminal's group."""
    build = os.path.dirname(os.path.realpath(os.path.dirname(bin_path("x"))))
    # Outside /tmp, which the home's own namespace covers with a fresh tmpfs.
    logs = os.path.join(build, f"home-logs-test-{os.getpid()}")
    out = os.path.join(build, f"home-out-test-{os.getpid()}")
    env = dict(os.environ, BUILD_DIR=build, LOG_DIR=logs, JOBS="1")
    try:
        with open(out, "w") as f:
            run = subprocess.Popen([os.path.join(CHECKOUT, "scripts", "home.sh"), "--devices", "2"], stdout=f,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                                   start_new_session=True)
        text = lambda: open(out).read()
        try:
            assert wait_for(lambda: "whole set running" in text() or run.poll() is not None, timeout=90) \
                and run.poll() is None, text()[-3000:]
            pid = int(re.search(r"^home\.sh: pid (\d+) \(stop with Ctrl-C or kill -TERM \1\)$", text(), re.M)[1])
            assert pid == run.pid
            runner = [c for u in _children(pid) for c in _children(u)]
            assert len(runner) == 1, runner
            ns = os.readlink(f"/proc/{runner[0]}/ns/pid")
            assert len(_in_namespace(ns)) > len(PROGRAMS)
            os.kill(pid, signal.SIGTERM)  # to the script alone, as a service manager sends it
            rc = run.wait(timeout=60 * TIME_SCALE)
        finally:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
        stopped = next(line for line in text().splitlines() if line.startswith("stopped: "))
        for name in PROGRAMS:
            assert f"{name} {1 if name == 'nubra-automation' else 0}" in stopped, text()[-3000:]
        assert rc == 0, text()[-3000:]
        assert _in_namespace(ns) == []
    finally:
        subprocess.run(["rm", "-rf", logs, out])


def test_home_sh_from_a_script_stops_on_sigint_and_a_second_copy_leaves_its_logs():
    """A script starts scripts/home.sh with `&` (SIGINT ignored, as a non-interactive shell starts
    its background jobs); a second copy with the same log folder is refused while it runs; SIGINT
    to the PID it printed then stops it, with its counts."""
    build = os.path.dirname(os.path.realpath(os.path.dirname(bin_path("x"))))
    logs = os.path.join(build, f"home-logs-test-{os.getpid()}")
    out = os.path.join(build, f"home-out-test-{os.getpid()}")
    home_sh = os.path.join(CHECKOUT, "scripts", "home.sh")
    env = dict(os.environ, BUILD_DIR=build, LOG_DIR=logs, JOBS="1")
    try:
        script = subprocess.Popen(["bash", "-c", '"$0" --devices 2 > "$1" 2>&1 & echo $!; wait $!', home_sh, out],
                                  stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=env,
                                  start_new_session=True)
        pid = int(script.stdout.readline())
        text = lambda: open(out).read() if os.path.exists(out) else ""
        try:
            assert wait_for(lambda: "whole set running" in text() or script.poll() is not None, timeout=90) \
                and script.poll() is None, text()[-3000:]
            before = sorted(os.listdir(logs))
            assert any(name.startswith("tirrow-") for name in before), before
            second = subprocess.run([home_sh, "--devices", "2"], capture_output=True, text=True, env=env,
                                    timeout=30 * TIME_SCALE)
            assert second.returncode == 1, second
            assert second.stderr == (f"home.sh: another home.sh (pid {pid}) is running with the log folder {logs}: "
                                     "not starting (stop it first, or give LOG_DIR another folder)\n"), second
            assert set(before) <= set(os.listdir(logs))
            os.kill(pid, signal.SIGINT)  # to the script's job alone
            rc = script.wait(timeout=60 * TIME_SCALE)
        finally:
            if script.poll() is None:
                os.killpg(script.pid, signal.SIGKILL)
                script.wait()
        assert "requests " in text() and "Traceback" not in text(), text()[-3000:]
        stopped = next(line for line in text().splitlines() if line.startswith("stopped: "))
        for name in PROGRAMS:
            assert f"{name} {1 if name == 'nubra-automation' else 0}" in stopped, text()[-3000:]
        assert rc == 0, text()[-3000:]
    finally:
        subprocess.run(["rm", "-rf", logs, out])


def test_the_readme_gives_the_command_the_runner_answers():
    """The README's section starts the runner this test runs, and quotes the lines it prints."""
    blocks = readme_blocks.blocks("### The whole set")
    assert blocks[0] == ["scripts/home.sh"] and blocks[1] == ["tail -F home-logs/*.log"]
    text = readme_blocks.text("### The whole set")
    runner = open(os.path.join(CHECKOUT, "testing", "home", "whole_set.py")).read()
    for quoted in ("whole set running: ", "stopped: "):
        assert quoted in text and quoted in runner, quoted
    r = subprocess.run([os.path.join(CHECKOUT, "scripts", "home.sh"), "-h"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0 and "home-logs" in r.stdout, r
