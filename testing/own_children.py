"""Runs a command and, when it ends or this runner is told to stop (SIGTERM, SIGINT), ends every
process the command started, whatever session or parent it moved to: the runner is a child
subreaper, so the command's orphans become its children. Pids and /proc stay those of the
caller's namespaces.

    own_children.py COMMAND [ARGS...]      exits with the command's status (143 when stopped)
"""
import ctypes
import os
import signal
import subprocess
import sys

PR_SET_CHILD_SUBREAPER = 36


def children():
    """This process's children (living or not yet reaped)."""
    me = str(os.getpid())
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == me:
            found.append(int(entry))
    return found


def end_all():
    """Kills the children until none is left; their own children come here as each dies."""
    while True:
        while True:  # reap the ones that ended
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                break
        left = children()
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        os.waitpid(-1, 0)


def main():
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("own_children: cannot become a child subreaper: " + os.strerror(ctypes.get_errno()))
    command = subprocess.Popen(sys.argv[1:])

    def stop(*_):
        end_all()
        os._exit(143)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    status = command.wait()
    end_all()
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
