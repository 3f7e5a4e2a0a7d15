"""The namespace runner every black-box test uses: its argument checks, and that it never mounts a
tmpfs over a folder that holds the checkout or the current directory."""
import os
import subprocess

import pytest

NSRUN = os.path.join(os.environ["TESTING_DIR"], "nsrun")
CHECKOUT = os.path.realpath(os.path.join(os.environ["TESTING_DIR"], ".."))


def nsrun(*args, cwd=None):
    return subprocess.run([NSRUN, *args], capture_output=True, text=True, timeout=10, cwd=cwd)


@pytest.mark.parametrize("args, message", [
    (["--tmpfs"], "nsrun: --tmpfs needs a folder (--tmpfs DIR)\n"),
    (["--tmpfs", "/no/such/folder", "true"], "nsrun: --tmpfs /no/such/folder: no such folder\n"),
    (["--tmpfs", "relative", "true"], "nsrun: --tmpfs relative: give an absolute path\n"),
])
def test_arguments_are_checked_with_a_message_naming_them(args, message):
    r = nsrun(*args)
    assert r.returncode == 2
    assert r.stderr == message


def test_refuses_to_hide_the_checkout_or_the_current_directory():
    parent = os.path.dirname(CHECKOUT)
    r = nsrun("--tmpfs", parent, "true")
    assert r.returncode == 2
    assert r.stderr == (f"nsrun: refusing to mount a tmpfs over {parent}: it holds this checkout ({CHECKOUT}); "
                        f"keep the checkout outside {parent}\n")
    os.makedirs("/tmp/here", exist_ok=True)
    r = nsrun("true", cwd="/tmp/here")  # /tmp is always covered
    assert r.returncode == 2
    assert "it holds the current directory (/tmp/here)" in r.stderr
    # A folder that holds neither is covered: fresh and empty, with loopback the only interface.
    free = next(d for d in ("/var", "/srv", "/mnt", "/opt") if os.path.isdir(d) and not CHECKOUT.startswith(d + "/"))
    r = nsrun("--tmpfs", free, "sh", "-c", f"ip -o link | wc -l; ls -A {free} | wc -l")
    assert r.returncode == 0 and r.stdout.split() == ["1", "0"], r


def test_help():
    r = nsrun("-h")
    assert r.returncode == 0 and r.stdout.startswith("usage: nsrun [--tmpfs DIR]... COMMAND [ARGS...]")
