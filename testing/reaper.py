#!/usr/bin/python3 -S
"""reaper.py [--pid-namespace] [--name NAME] [--stage TEXT] -- COMMAND [ARGS...]

Runs COMMAND and owns everything it starts, down to the last compiler or daemon: a SIGINT or
SIGTERM sent to this process is passed on to COMMAND, and once COMMAND has ended, whatever it left
running is ended too (SIGTERM, then SIGKILL after a grace). It exits as COMMAND did.

Start it with SIGINT and SIGTERM blocked (`env --block-signal=INT,TERM`): it keeps them blocked and
takes them from the queue, so none sent while it starts up is lost. That matters most as the first process
of a PID namespace, which gets no signal from outside that it has no handler for. It makes itself
the reaper of its subtree (as the first process of a PID namespace it is already): a daemon that
leaves its parent comes back to it instead of living on under the machine's init.

--pid-namespace  COMMAND runs as the first process of a PID namespace of its own, with its own
/proc (the mount namespace must be this process's own: nsrun's): it stays process 1 there, and
this process, outside, passes it a stop once it takes one (a first process gets no signal it has no
handler for), or ends it with SIGKILL when it has taken none within GRACE seconds. When it ends,
the kernel ends everything else of its namespace.

--name NAME  names it in its lines. With --stage TEXT, COMMAND is one stage of a script's run (the
package check, the build, the run): a stop goes to all of the stage that runs in COMMAND's process
group, as a Ctrl-C reaches a terminal's foreground group (a script waiting for a compiler does not
pass it on), a stage that has not ended STAGE_GRACE seconds later is ended whole, the stop is said
in one line, "NAME: stopped by SIGTERM during TEXT; ended ..." with what was running, and the exit
status is 128 + the signal whatever COMMAND answered. Without it a stop is told only where COMMAND ended by the signal itself
(and no reaper with --stage above tells it), and what COMMAND left running when it ended on its
own is named in one line.
"""
import collections
import ctypes
import os
import signal
import sys
import time

STOPS = (signal.SIGINT, signal.SIGTERM)
SI_KERNEL = 0x80  # a signal the terminal sent its foreground group (Ctrl-C): COMMAND got it too
PR_SET_CHILD_SUBREAPER = 36
PR_SET_PDEATHSIG = 1
GRACE = 3.0  # seconds a leftover gets between SIGTERM and SIGKILL (programs end within one)
STAGE_GRACE = 15.0  # seconds a stopped stage gets to end by itself before all of it is ended
# Python ignores SIGPIPE and SIGXFSZ for itself; COMMAND starts with them at their defaults.
DEFAULTS = (*STOPS, signal.SIGPIPE, signal.SIGXFSZ)
HELPERS = {"reaper.py", "unshare"}  # the plumbing of a run, not what it ran
INTERPRETERS = {"bash", "sh", "dash", "python3"}
TOLD_BY = "REAPER_STOP_TOLD_BY"
CLONE_NEWPID = 0x20000000
MS_NOSUID, MS_NODEV, MS_NOEXEC = 2, 4, 8


def children(pid):
    found = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def descendants(pid):
    """Every live process below pid, parents before their children."""
    out, todo = [], children(pid)
    while todo:
        p = todo.pop(0)
        out.append(p)
        todo += children(p)
    return out


def stat(pid):
    """(name, process group) of pid, or None once it is gone (a zombie counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    if fields[0] in "ZX":
        return None
    if name in INTERPRETERS:  # a script goes by its own name
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().decode(errors="replace").split("\0")[1:]
            i = next((i for i, a in enumerate(args) if a == "-" or a and not a.startswith("-")), None)
            # `bash -c TEXT` and `python3 -` run no script of their own: they keep the interpreter's name.
            if i is not None and args[i] != "-" and not any(a[:2] != "--" and "c" in a[1:] for a in args[:i]):
                name = os.path.basename(args[i])
        except OSError:
            pass
    return name, int(fields[2])


def summary(names):
    """"build.sh, cmake, ninja, cc1plus (4)": each name once, in order, with its count."""
    counts = collections.Counter(names)
    return ", ".join(n if counts[n] == 1 else f"{n} ({counts[n]})" for n in dict.fromkeys(names))


def catches(pid, sig):
    """pid has a handler of its own for sig."""
    try:
        with open(f"/proc/{pid}/status") as f:
            caught = next(line.split()[1] for line in f if line.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return bool(int(caught, 16) >> (sig - 1) & 1)


def send(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


class Reaper:
    def __init__(self, name, stage, argv, pid_namespace=False):
        self.name, self.stage, self.argv = name, stage, argv
        self.pid_namespace = pid_namespace
        self.child = None
        # The child as this process's /proc names it: with a PID namespace of its own, the /proc
        # mounted for it, where it is process 1.
        self.child_in_proc = None
        self.forward = None  # (signal, deadline): a stop the first process of the namespace is yet to take
        self.killed = False  # ended with SIGKILL, having taken no stop of its own
        self.status = None  # the child's wait status once it has ended
        self.stopped = None  # the first stop signal taken
        self.stopped_what = []

    def run(self):
        for sig in (*STOPS, signal.SIGCHLD):
            # A handler of its own (never called while blocked) is what lets the first process of a
            # PID namespace receive the signal at all; waiting takes them from the queue.
            signal.signal(sig, lambda *_: None)
        signal.pthread_sigmask(signal.SIG_BLOCK, (*STOPS, signal.SIGCHLD))
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        pending = [s for s in STOPS if s in signal.sigpending()]
        if pending:  # stopped before COMMAND was started: nothing to end
            self.stopped = pending[0]
            return self.finish()
        env = dict(os.environ)
        if self.stage is not None:
            env[TOLD_BY] = self.name  # a reaper below this one leaves the stop's line to it
        try:
            if self.pid_namespace:
                self.child = self.spawn_first(libc, env)
                self.child_in_proc = 1
            else:
                self.child = os.posix_spawnp(self.argv[0], self.argv, env, setsigmask=(), setsigdef=DEFAULTS)
                self.child_in_proc = self.child
        except OSError as e:
            print(f"{self.name}: {self.argv[0]}: {e.strerror}", file=sys.stderr)
            return 127 if isinstance(e, FileNotFoundError) else 126
        while self.status is None:
            if self.forward is not None:
                info = signal.sigtimedwait((*STOPS, signal.SIGCHLD), 0.02)
                self.pass_on()
                if info is None:
                    continue
            elif self.stopped is not None and self.stage is not None:
                # A stage that does not end by itself once told is ended whole.
                info = signal.sigtimedwait((*STOPS, signal.SIGCHLD), max(0, self.stop_deadline - time.monotonic()))
                if info is None:
                    break
            else:
                info = signal.sigwaitinfo((*STOPS, signal.SIGCHLD))
            if info.si_signo == signal.SIGCHLD:
                self.reap()
            else:
                self.stop(info.si_signo, from_terminal=info.si_code == SI_KERNEL)
        return self.finish()

    def spawn_first(self, libc, env):
        """COMMAND as process 1 of a new PID namespace, with the /proc of that namespace."""
        if libc.unshare(CLONE_NEWPID) != 0:
            raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWPID): " + os.strerror(ctypes.get_errno()))
        # The pipe closes on exec: this process learns that COMMAND runs, or why it could not.
        r, w = os.pipe2(os.O_CLOEXEC)
        pid = os.fork()
        if pid == 0:
            try:
                for sig in (*DEFAULTS, signal.SIGCHLD):
                    signal.signal(sig, signal.SIG_DFL)
                # Should this process be killed outright, the namespace ends with it.
                libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
                if libc.mount(b"proc", b"/proc", b"proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, None) != 0:
                    raise OSError(ctypes.get_errno(), "mount /proc: " + os.strerror(ctypes.get_errno()))
                signal.pthread_sigmask(signal.SIG_SETMASK, ())
                os.execvpe(self.argv[0], self.argv, env)
            except OSError as e:
                os.write(w, f"{e.errno} {e.strerror}".encode())
            finally:
                os._exit(127)
        os.close(w)
        failed = os.read(r, 512).decode()
        os.close(r)
        if failed:
            os.waitpid(pid, 0)
            errno, text = failed.split(" ", 1)
            raise OSError(int(errno), text)
        return pid

    def pass_on(self):
        """A stop for the first process of the namespace, once it takes it (or SIGKILL)."""
        sig, deadline = self.forward
        if catches(self.child_in_proc, sig):
            send(self.child, sig)
        elif time.monotonic() >= deadline:
            self.killed = True
            send(self.child, signal.SIGKILL)
        else:
            return
        self.forward = None

    def reap(self):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if pid == self.child:
                self.status = status

    def stop(self, sig, from_terminal):
        if self.stopped is None:
            self.stopped = sig
            self.stop_deadline = time.monotonic() + STAGE_GRACE
            self.stopped_what = [n for n in (stat(p) for p in [self.child_in_proc] + descendants(self.child_in_proc)) if n]
        if self.pid_namespace:
            # Even a terminal's: the first process of a namespace drops one it takes no handler for.
            self.forward = (sig, time.monotonic() + GRACE)
            self.pass_on()
            return
        if from_terminal:
            return  # the terminal's whole foreground group has it already
        if self.stage is None:
            send(self.child, sig)  # COMMAND stops what it started, in its own order
            return
        # A stage's scripts do not pass a signal on to the command they wait for: the whole stage
        # gets it, as a Ctrl-C reaches the terminal's foreground group.
        group = stat(self.child)
        for pid in [self.child] + descendants(self.child):
            st = stat(pid)
            if st and group and st[1] == group[1]:
                send(pid, sig)

    def end_leftovers(self):
        """Ends what still runs below this process; returns their names."""
        left = {p: stat(p) for p in descendants(os.getpid())}
        left = {p: s for p, s in left.items() if s}
        for pid in left:
            send(pid, signal.SIGTERM)
        deadline = time.monotonic() + GRACE
        while time.monotonic() < deadline and any(stat(p) for p in descendants(os.getpid())):
            self.reap()
            time.sleep(0.02)
        for pid in descendants(os.getpid()):
            left.setdefault(pid, stat(pid))
            send(pid, signal.SIGKILL)
        self.reap()
        return [f"{s[0]} (pid {p})" for p, s in left.items() if s and s[0] not in HELPERS]

    def finish(self):
        # With a PID namespace the kernel ends what its first process left running.
        leftovers = self.end_leftovers() if self.child and not self.pid_namespace else []
        # The program COMMAND runs: past `env` and its settings.
        words = self.argv[1:] if os.path.basename(self.argv[0]) == "env" else self.argv
        command = os.path.basename(next((w for w in words if "=" not in w and not w.startswith("-")), self.argv[0]))
        if self.stopped is not None and self.stage is not None:
            names = [n for n, _ in self.stopped_what if n not in HELPERS]
            what = summary(names) if names else "nothing (it had not started yet)"
            print(f"{self.name}: stopped by {signal.Signals(self.stopped).name} during {self.stage}; "
                  f"ended {what}", file=sys.stderr, flush=True)
            return 128 + self.stopped
        if self.child is None:
            print(f"{self.name}: stopped by {signal.Signals(self.stopped).name} before it started anything",
                  file=sys.stderr, flush=True)
            return 128 + self.stopped
        ended_by_stop = os.WIFSIGNALED(self.status) and (os.WTERMSIG(self.status) == self.stopped or self.killed)
        if self.stopped is not None and ended_by_stop and not os.environ.get(TOLD_BY):
            # COMMAND took no stop of its own: say what the signal ended.
            names = [n for n, _ in self.stopped_what if n not in HELPERS] + [n.split(" (pid")[0] for n in leftovers]
            print(f"{self.name}: stopped by {signal.Signals(self.stopped).name}; ended {summary(names)}",
                  file=sys.stderr, flush=True)
        elif leftovers and self.stopped is None:  # after a stop, COMMAND or the caller tells it
            print(f"{self.name}: {command} ended; ended what it left running: {', '.join(leftovers)}",
                  file=sys.stderr, flush=True)
        if self.killed:
            return 128 + self.stopped
        if os.WIFSIGNALED(self.status):
            # End as COMMAND did, so a caller sees the signal, not a number that looks like a status.
            sig = os.WTERMSIG(self.status)
            signal.signal(sig, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, (sig,))
            os.kill(os.getpid(), sig)
            return 128 + sig
        return os.WEXITSTATUS(self.status)


def main(argv):
    name, stage, pid_namespace = "reaper.py", None, False
    while argv and argv[0] != "--":
        opt = argv.pop(0)
        if opt == "--pid-namespace":
            pid_namespace = True
        elif opt in ("--name", "--stage") and argv:
            value = argv.pop(0)
            name, stage = (value, stage) if opt == "--name" else (name, value)
        else:
            print(__doc__.split("\n\n")[0], file=sys.stderr)
            return 2
    if len(argv) < 2:
        print(__doc__.split("\n\n")[0], file=sys.stderr)
        return 2
    return Reaper(name, stage, argv[1:], pid_namespace).run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
