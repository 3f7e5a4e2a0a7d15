#!/usr/bin/python3
"""A stand-in for the indicator controller's board devices, for tests in their own mount namespace.

`BoardStandIn().start()` mounts a tmpfs over /dev (only inside the caller's mount namespace: it
refuses to run in the machine's own), binds the usual nodes back from the machine's /dev (null,
zero, full, random, urandom, tty; fd/stdin/stdout/stderr links; a fresh /dev/shm), and adds:

  * /dev/led and /dev/buzzer: plain files (their ioctl requests are answered by the recorder);
  * /dev/input/event0: a FIFO a test writes key records into.

The machine's /dev is devtmpfs: nothing is ever created in it. Also here: `read_records(path)`,
which parses the lines of testing/ioctl_recorder into (ns, device, request, value) tuples.
"""

import os
import subprocess
import tempfile

from private_mounts import require_own_namespace

NODES = ("null", "zero", "full", "random", "urandom", "tty")
LINKS = {"fd": "/proc/self/fd", "stdin": "/proc/self/fd/0", "stdout": "/proc/self/fd/1",
         "stderr": "/proc/self/fd/2"}


def _mount_type(point):
    """File system type of the topmost mount at point, from /proc/self/mountinfo."""
    kind = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == point:
                kind = fields[fields.index("-") + 1]
    return kind


def _run(*argv):
    subprocess.run(argv, check=True)


class BoardStandIn:
    def __init__(self):
        self.started = False

    def start(self):
        require_own_namespace("board stand-in (a tmpfs over /dev)")
        keep = tempfile.mkdtemp(prefix="machine-dev-")
        _run("mount", "--bind", "/dev", keep)
        try:
            _run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev")
            if _mount_type("/dev") != "tmpfs":
                raise RuntimeError("board stand-in: /dev is not the fresh tmpfs")
            for name in NODES:
                path = os.path.join("/dev", name)
                open(path, "w").close()
                _run("mount", "--bind", os.path.join(keep, name), path)
            for name, target in LINKS.items():
                os.symlink(target, os.path.join("/dev", name))
            os.mkdir("/dev/shm", 0o1777)
            _run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/dev/shm")
            for name in ("led", "buzzer"):
                open(os.path.join("/dev", name), "w").close()
            os.mkdir("/dev/input")
            os.mkfifo("/dev/input/event0", 0o600)
        finally:
            _run("umount", keep)
            os.rmdir(keep)
        self.started = True
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        # The tmpfs stays until the namespace ends: programs of the test may still hold its files.
        pass


def read_records(path):
    """The recorder's lines as (ns, device, request, value); device is the node's base name."""
    out = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 4 and line.endswith("\n"):
                    out.append((int(parts[0]), os.path.basename(parts[1]), parts[2], parts[3]))
    except FileNotFoundError:
        pass
    return out
