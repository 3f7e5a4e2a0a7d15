"""The namespace runner every black-box test uses: its argument checks, and that a tmpfs over a
folder holding the checkout or the current directory leaves both reachable."""
import os
import subprocess

import pytest

from program import TIME_SCALE

NSRUN = os.path.join(os.environ["TESTING_DIR"], "nsrun")
CHECKOUT = os.path.realpath(os.path.join(os.environ["TESTING_DIR"], ".."))


def nsrun(*args, cwd=None):
    return subprocess.run([NSRUN, *args], capture_output=True, text=True, timeout=10 * TIME_SCALE, cwd=cwd)


def free_folder():
    """A folder of the machine's that holds neither the checkout, the build nor the current
    directory, wherever those lie: a tmpfs over it leaves nothing to bind back."""
    used = [os.path.realpath(p) for p in (CHECKOUT, os.environ.get("BIN_DIR", CHECKOUT), os.getcwd())]
    return next(d for d in ("/var", "/srv", "/mnt", "/opt")
                if os.path.isdir(d) and not any(u == d or u.startswith(d + "/") for u in used))


@pytest.mark.parametrize("args, message", [
    (["--tmpfs"], "nsrun: --tmpfs needs a folder (--tmpfs DIR)\n"),
    (["--tmpfs", "/no/such/folder", "true"], "nsrun: --tmpfs /no/such/folder: no such folder\n"),
    (["--tmpfs", "relative", "true"], "nsrun: --tmpfs relative: give an absolute path\n"),
])
def test_arguments_are_checked_with_a_message_naming_them(args, message):
    r = nsrun(*args)
    assert r.returncode == 2
    assert r.stderr == message


def test_the_checkout_and_the_current_directory_are_bound_back_below_a_tmpfs():
    parent = os.path.dirname(CHECKOUT)
    r = nsrun("--tmpfs", parent, "sh", "-c", f"ls -A {parent}; test -x {NSRUN} && echo checkout ok")
    # The checkout is there, whatever else lay beside it is not.
    assert (r.returncode, r.stdout.splitlines()) == (0, [os.path.basename(CHECKOUT), "checkout ok"]), r
    os.makedirs("/tmp/here", exist_ok=True)
    with open("/tmp/here/mark", "w") as f:
        f.write("x")
    r = nsrun("sh", "-c", "pwd; ls /tmp; cat mark", cwd="/tmp/here")  # /tmp is always covered
    assert (r.returncode, r.stdout) == (0, "/tmp/here\nhere\nx"), r
    # Only a tmpfs over the checkout itself, or the current directory itself, is refused.
    for args, cwd in (([CHECKOUT], None), (["/tmp/here"], "/tmp/here")):
        r = nsrun("--tmpfs", *args, "true", cwd=cwd)
        assert r.returncode == 2
        assert r.stderr == (f"nsrun: refusing to mount a tmpfs over {args[0]}: it is the checkout or the "
                            "current directory itself\n")
    # A folder that holds neither is covered: fresh and empty, with loopback the only interface.
    free = free_folder()
    r = nsrun("--tmpfs", free, "sh", "-c", f"ip -o link | wc -l; ls -A {free} | wc -l")
    assert r.returncode == 0 and r.stdout.split() == ["1", "0"], r


def test_pid_namespace_sees_and_reaches_only_its_own_processes():
    # The command is process 1 there, /proc lists only what it started, and the test's own
    # process, outside, cannot be signalled by number or by name.
    outside = os.getpid()
    free = free_folder()
    r = nsrun("--pid", "--tmpfs", free, "sh", "-c",
              # The count by the shell itself, beside one child it waits for: a pipeline's second
              # program may not have started yet when the first lists /proc.
              f"echo $$; sleep 30 & set -- /proc/[0-9]*; echo $#; kill $!; "
              f"kill -0 {outside} 2>/dev/null || echo unreachable; ls -A {free} | wc -l")
    assert r.returncode == 0 and r.stdout.split() == ["1", "2", "unreachable", "0"], r
    # Without it the command shares the caller's process numbers.
    r = nsrun("sh", "-c", "echo $$")
    assert r.returncode == 0 and int(r.stdout) != 1, r


def test_help():
    r = nsrun("-h")
    assert r.returncode == 0 and r.stdout.startswith("usage: nsrun [--pid] [--tmpfs DIR]... COMMAND [ARGS...]")


@pytest.mark.parametrize("option", ["--tmp", "--bogus", "-x"])
def test_an_unknown_option_is_named_before_the_usage(option):
    r = nsrun(option, "/var", "bash")
    assert r.returncode == 2
    first, usage = r.stderr.split("\n", 1)
    assert first == f"nsrun: unknown option {option}"
    assert usage.startswith("usage: nsrun [--pid] [--tmpfs DIR]... COMMAND [ARGS...]")


def test_the_namespace_is_named_for_the_test_helpers():
    # The mounting helpers act only where this names the namespace they run in: nsrun's own, not
    # the caller's, nor one made inside it by other means.
    r = nsrun("sh", "-c", 'test "$NSRUN_MOUNT_NS" = "$(readlink /proc/self/ns/mnt)" && '
              'unshare -m sh -c \'test "$NSRUN_MOUNT_NS" != "$(readlink /proc/self/ns/mnt)"\' && echo ok')
    assert (r.returncode, r.stdout) == (0, "ok\n"), r
