#!/usr/bin/python3 -S
"""reaper.py [--pid-namespace | --owner] [--name NAME] -- COMMAND [ARGS...]

Runs COMMAND and owns everything it starts, down to the last compiler or daemon. A stop is SIGINT,
SIGTERM or SIGHUP (a closed terminal hangs its session up with SIGHUP). Without an option a stop
sent to this process is passed on to COMMAND, and once COMMAND has ended, whatever it left running
is ended too (SIGTERM, then SIGKILL after a grace); COMMAND dies with this process should it be
killed outright. It exits as COMMAND did.

Start it with the stop signals blocked (`env --block-signal=INT,TERM,HUP`): it keeps them blocked
and takes them from the queue, so none sent while it starts up is lost. It makes itself the reaper
of its subtree: a daemon that leaves its parent comes back to it instead of living on under the
machine's init.

--pid-namespace  COMMAND runs as the first process of a PID namespace of its own, with its own
/proc (the mount namespace must be this process's own: nsrun's): it stays process 1 there, and
this process, outside, passes it a stop once it takes one (a first process gets no signal it has no
handler for), or ends it with SIGKILL when it has taken none within GRACE seconds. When it ends,
the kernel ends everything else of its namespace.

--owner  COMMAND is a script that builds and starts programs or runs the tests (run.sh, home.sh,
test.sh), with NAME its name.
It runs as the first process of PID and mount namespaces of their own (with their own /proc), in a
session of its own, and is killed by the kernel should this process die, however: nothing of the
run can outlive its owner, even one killed with SIGKILL. The script tells its stages on the socket
whose descriptor is REAPER_TELL_FD ("stage the build"). A stop ends the whole run at any moment:
the script is held where it is (it never goes on to a next stage), the stage's process group is
sent SIGTERM, as a Ctrl-C reaches a terminal's foreground group (SIGTERM, since a Python program
given SIGINT before its own handler is set prints a traceback; ninja, which would say its own stop,
is killed outright), then what still runs, and after STAGE_GRACE seconds everything is killed; one
line says what ran at the signal, "NAME: stopped by SIGTERM during the build; ended build.sh,
cmake, ninja", and the exit status is 128 + the signal. The first stop decides the line and the
status; a later one changes nothing.
A program of the run that would say its own stop from then on asks so with "hand-over" on that
socket (home.sh's runner, once the whole set runs), and is answered "yes", or "no" once a stop is
taken: after a yes a stop is passed on to the script's process as it came, and the run's status is
the script's. REAPER_OWNER_PID holds this process's PID (the PID
that a user stops).

--name NAME  names it in its lines. A reaper with REAPER_STOP_TOLD_BY in its environment (set by an
owner above it) says nothing of a stop: its owner does.
"""
import collections
import ctypes
import os
import select
import signal
import socket
import stat as stat_module
import sys
import threading
import time

STOPS = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)
SI_KERNEL = 0x80  # a signal the terminal sent its foreground group (Ctrl-C): COMMAND got it too
PR_SET_CHILD_SUBREAPER = 36
PR_SET_PDEATHSIG = 1
GRACE = 3.0  # seconds a leftover gets between SIGTERM and SIGKILL (programs end within one)
STAGE_GRACE = 15.0  # seconds a stopped stage gets to end by itself before all of it is ended
# Python ignores SIGPIPE and SIGXFSZ for itself; COMMAND starts with them at their defaults.
DEFAULTS = (*STOPS, signal.SIGPIPE, signal.SIGXFSZ, signal.SIGCHLD)
HELPERS = {"reaper.py", "unshare", "env"}  # the plumbing of a run, not what it ran
INTERPRETERS = {"bash", "sh", "dash", "python3"}
# A build tool that says its own stop ("ninja: build stopped: interrupted by user.") where the
# owner's one line says it: it is killed outright. Its jobs run in process groups of their own and
# are ended with the rest; an edge it had not yet logged is built again by the next build.
SAYS_ITS_STOP = {"ninja"}
TOLD_BY = "REAPER_STOP_TOLD_BY"
TELL_FD = "REAPER_TELL_FD"
OWNER_PID = "REAPER_OWNER_PID"
BODY = "REAPER_BODY"  # given to the owner's script alone: it is owned already
CLONE_NEWNS, CLONE_NEWPID = 0x20000, 0x20000000
MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_REC, MS_PRIVATE = 2, 4, 8, 0x4000, 0x40000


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
            command = i is not None and any(a[:2] != "--" and "c" in a[1:] for a in args[:i])
            # `bash -c TEXT` and `python3 -` run no script of their own: they keep the interpreter's
            # name, or the one `bash -c TEXT NAME` gives its text (nsrun's set-up).
            if command and name != "python3" and len(args) > i + 1 and args[i + 1]:
                name = os.path.basename(args[i + 1])
            elif i is not None and args[i] != "-" and not command:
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


def first_of_namespace(pid):
    """pid is process 1 of its own PID namespace."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(line.split()[-1] for line in f if line.startswith("NSpid:")) == "1"
    except (OSError, StopIteration):
        return False


def hurry(pid):
    """A process at idle priority (test.sh's background builds) gets next to no CPU on a busy
    machine, not even to end: the normal policy, and its session's normal share (autogroup), first."""
    try:
        if os.sched_getscheduler(pid) != os.SCHED_IDLE:
            return
        os.sched_setscheduler(pid, os.SCHED_OTHER, os.sched_param(0))
        with open(f"/proc/{pid}/autogroup", "w") as f:
            f.write("0")
    except OSError:
        pass


def end(pid):
    """SIGTERM, and SIGCONT should it be stopped; SIGKILL for the first process of a PID namespace
    that has no handler for SIGTERM yet, which would drop it, or had one no more as it was sent, and
    for a program that would say its own stop. At the normal priority, so that it ends at once."""
    hurry(pid)
    first = first_of_namespace(pid)
    if first and not catches(pid, signal.SIGTERM) or (stat(pid) or ("",))[0] in SAYS_ITS_STOP:
        send(pid, signal.SIGKILL)
    else:
        send(pid, signal.SIGTERM)
        if first and not catches(pid, signal.SIGTERM):
            send(pid, signal.SIGKILL)
    send(pid, signal.SIGCONT)


def say(line):
    """A line on standard error; a terminal that is gone (a closed window) takes none. Into a file
    whose last line a program ended mid-write left open, the line goes on a line of its own."""
    try:
        sys.stderr.flush()
        fd = sys.stderr.fileno()
        if stat_module.S_ISREG(os.fstat(fd).st_mode):
            # Standard error is mostly opened for writing only: read its last byte through /proc.
            look = os.open(f"/proc/self/fd/{fd}", os.O_RDONLY | os.O_CLOEXEC)
            try:
                size = os.fstat(look).st_size
                if size and os.pread(look, 1, size - 1) != b"\n":
                    line = "\n" + line
            finally:
                os.close(look)
    except (OSError, ValueError):
        pass  # not readable: the line as it is
    try:
        print(line, file=sys.stderr, flush=True)
    except OSError:
        pass


class Reaper:
    def __init__(self, name, argv, pid_namespace=False, owner=False):
        self.name, self.argv = name, argv
        self.pid_namespace, self.owner = pid_namespace, owner
        self.child = None
        # The child as this process's /proc names it: with a PID namespace of its own, the /proc
        # mounted for it, where it is process 1.
        self.child_in_proc = None
        self.forward = None  # (signal, deadline): a stop the first process of the namespace is yet to take
        self.killed = False  # ended with SIGKILL, having taken no stop of its own
        self.status = None  # the child's wait status once it has ended
        self.stopped = None  # the first stop signal taken
        self.stopped_what = []
        self.told = os.environ.get(TOLD_BY)  # an owner above says the stop
        self.stage = "its start"  # the owner's script's stage, as it told it
        self.handed = False  # a program of the owner's run says its own stop
        self.tell = None  # the owner's end of the socket the run tells on
        self.ended_run = False  # the owner ended the run itself after a stop
        self.ns = False  # the child is the first process of a PID namespace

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
        if self.owner:
            self.take_signals()
        try:
            if self.owner:
                self.child = self.spawn(libc, env, owner=True)
                self.child_in_proc = self.child
            elif self.pid_namespace:
                self.child = self.spawn(libc, env, pid_namespace=True)
                self.child_in_proc = 1
            else:
                self.child = self.spawn(libc, env)
                self.child_in_proc = self.child
        except OSError as e:
            say(f"{self.name}: {self.argv[0]}: {e.strerror}")
            return 127 if isinstance(e, FileNotFoundError) else 126
        if self.owner:
            self.serve()
            return self.finish()
        while self.status is None:
            if self.forward is not None:
                info = signal.sigtimedwait((*STOPS, signal.SIGCHLD), 0.02)
                self.pass_on()
                if info is None:
                    continue
            else:
                info = signal.sigwaitinfo((*STOPS, signal.SIGCHLD))
            if info.si_signo == signal.SIGCHLD:
                self.reap()
            else:
                self.stop(info.si_signo, from_terminal=info.si_code == SI_KERNEL)
        return self.finish()

    def take_signals(self):
        """The owner's signals stay blocked: a thread takes them from the queue one by one into
        the wake pipe, so a later one never comes before an earlier one (handlers would run the
        later one's first for signals pending together) and none ends this process while it exits.
        What came while none was taken yet has no order the kernel keeps: it is taken lowest number
        first (SIGHUP, SIGINT, SIGTERM), as the check before the start does. Started before the
        PID namespace is made for the script: after it, this process can start no thread."""
        self.wake_r, wake_w = os.pipe()

        def take():
            while True:
                os.write(wake_w, bytes([signal.sigwaitinfo((*STOPS, signal.SIGCHLD)).si_signo]))

        threading.Thread(target=take, daemon=True).start()

    def serve(self):
        """The owner's loop: signals and what the run tells, in the order they come. Every answer
        to a hand-over is given here, so that it and a stop are never both taken."""
        wake_r = self.wake_r
        while self.status is None and not self.ended_run:
            watched = [wake_r] + ([self.tell] if self.tell is not None else [])
            ready = select.select(watched, [], [], 0.02 if self.forward else None)[0]
            if self.forward is not None:
                self.pass_on()
            if self.tell in ready:
                self.read_tell()
            if wake_r in ready:
                signo = os.read(wake_r, 1)[0]
                if signo == signal.SIGCHLD:
                    self.reap()
                elif signo in STOPS:
                    self.stop(signo, from_terminal=False)

    def spawn(self, libc, env, pid_namespace=False, owner=False):
        """COMMAND in a child that the kernel kills should this process die. As the first process
        of a new PID namespace with its own /proc (pid_namespace: nsrun's mount namespace; owner:
        a mount namespace of its own too, and a session of its own)."""
        ns = False
        if pid_namespace or owner:
            ns = self.ns = libc.unshare(CLONE_NEWPID) == 0
            # Without root there are no namespaces: the script then refuses to go on, saying why.
            if not ns and not owner:
                raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWPID): " + os.strerror(ctypes.get_errno()))
        if owner:
            self.tell, w = socket.socketpair()
            self.tell.setblocking(False)
            w = w.detach()
            os.set_inheritable(w, True)
            env.update({TELL_FD: str(w), OWNER_PID: str(os.getpid()), TOLD_BY: self.name, BODY: "1"})
        # The pipe closes on exec: this process learns that COMMAND runs, or why it could not.
        r, w_exec = os.pipe2(os.O_CLOEXEC)
        # Never written: the child reads its end of it once it cannot die with this process any more,
        # and finds it closed should this process have died already.
        alive_r, alive_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(alive_w)
                for sig in DEFAULTS:
                    signal.signal(sig, signal.SIG_DFL)
                if owner:
                    os.setsid()  # a terminal's Ctrl-C and hang-up reach the owner alone
                libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
                if select.select([alive_r], [], [], 0)[0]:
                    os._exit(128 + signal.SIGKILL)
                os.close(alive_r)
                # The run's own /proc in a mount namespace of the run's own, which no mount of it leaves.
                if owner and ns and (libc.unshare(CLONE_NEWNS) != 0 or
                                     libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0):
                    raise OSError(ctypes.get_errno(), "mount namespace: " + os.strerror(ctypes.get_errno()))
                if ns and libc.mount(b"proc", b"/proc", b"proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, None) != 0:
                    raise OSError(ctypes.get_errno(), "mount /proc: " + os.strerror(ctypes.get_errno()))
                # A stop sent while this child still had the handlers of this process (which made
                # it deliverable to the first process of a namespace) would be dropped once they are
                # defaults: it ends the child before COMMAND starts.
                stops = sorted(set(signal.sigpending()) & set(STOPS))
                if ns and stops:
                    os._exit(128 + stops[0])
                signal.pthread_sigmask(signal.SIG_SETMASK, ())
                os.execvpe(self.argv[0], self.argv, env)
            except OSError as e:
                os.write(w_exec, f"{e.errno} {e.strerror}".encode())
            finally:
                os._exit(127)
        os.close(alive_r)
        self.alive = alive_w  # held open for this process's life
        os.close(w_exec)
        if owner:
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
            if not catches(self.child_in_proc, sig):
                return  # its handler went as the signal came, which may have dropped it: once more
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

    def read_tell(self):
        """What the owner's script and its programs told so far, and the answer to a hand-over:
        taken while no stop is, refused after one (the stop is then ended as any other)."""
        data = b""
        while self.tell is not None:
            try:
                more = self.tell.recv(65536)
            except BlockingIOError:
                break
            except OSError:
                more = b""
            if not more:  # every process of the run is gone
                self.tell.close()
                self.tell = None
                break
            data += more
        for line in data.decode(errors="replace").splitlines():
            if line.startswith("stage "):
                self.stage = line[len("stage "):]
            elif line == "hand-over":
                self.handed = self.stopped is None
                try:
                    self.tell.sendall(b"yes\n" if self.handed else b"no\n")
                except (OSError, AttributeError):
                    pass

    def stop(self, sig, from_terminal):
        if self.stopped is not None:
            return  # a second stop changes nothing
        self.stopped = sig
        if self.owner:
            return self.end_run(sig)
        self.stopped_what = [n for n in (stat(p) for p in [self.child_in_proc] + descendants(self.child_in_proc)) if n]
        if self.pid_namespace:
            # Even a terminal's: the first process of a namespace drops one it takes no handler for.
            self.forward = (sig, time.monotonic() + GRACE)
            self.pass_on()
            return
        if from_terminal and sig == signal.SIGINT:
            return  # the terminal's whole foreground group has it already
        send(self.child, sig)  # COMMAND stops what it started, in its own order

    def end_run(self, sig):
        """The owner's stop: the script held where it is, then everything ended; what ran is
        listed first."""
        body = self.child
        send(-body, signal.SIGSTOP)  # the script's group: nothing in it can fork or tell any more
        self.read_tell()
        if self.handed:
            send(-body, signal.SIGCONT)
            # The script's process (nsrun's reaper by then) passes it on to the program as it came.
            self.forward = (sig, time.monotonic() + GRACE)
            self.pass_on()
            return
        run = [p for p in descendants(os.getpid()) if p != body]
        self.stopped_what = [s for s in map(stat, run) if s and s[0] not in HELPERS and s[0] != self.name]
        # The stage's group first, the script itself left stopped so that it never goes on.
        group = [p for p in run if (stat(p) or (None, None))[1] == body]
        for pid in group:
            end(pid)
        self.await_gone(group, STAGE_GRACE)
        rest = [p for p in descendants(os.getpid()) if p != body and stat(p)]
        for pid in rest:
            end(pid)
        self.await_gone(rest, GRACE)
        # The first process of the namespace: the kernel ends all that is left with it.
        for pid in [body] + descendants(os.getpid()):
            send(pid, signal.SIGKILL)
        while self.status is None:
            try:
                pid, status = os.waitpid(body, 0)
            except ChildProcessError:
                break
            if pid == body:
                self.status = status
        self.ended_run = True

    def await_gone(self, pids, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and any(stat(p) for p in pids):
            self.reap_others()
            self.read_tell()  # a hand-over asked meanwhile is refused, not left waiting
            time.sleep(0.01)

    def reap_others(self):
        """Reaps orphans that came to this process, leaving the script's status alone."""
        for pid in children(os.getpid()):
            if pid != self.child:
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass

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
        if self.owner:
            return self.finish_owner()
        # With a PID namespace the kernel ends what its first process left running.
        leftovers = self.end_leftovers() if self.child and not self.pid_namespace else []
        # The program COMMAND runs: past `env` and its settings.
        words = self.argv[1:] if os.path.basename(self.argv[0]) == "env" else self.argv
        command = os.path.basename(next((w for w in words if "=" not in w and not w.startswith("-")), self.argv[0]))
        if self.child is None:
            if not self.told:
                say(f"{self.name}: stopped by {signal.Signals(self.stopped).name} before it started anything")
            return 128 + self.stopped
        ended_by_stop = os.WIFSIGNALED(self.status) and (os.WTERMSIG(self.status) == self.stopped or self.killed)
        if self.stopped is not None and ended_by_stop and not self.told:
            # COMMAND took no stop of its own: say what the signal ended.
            names = [n for n, _ in self.stopped_what if n not in HELPERS] + [n.split(" (pid")[0] for n in leftovers]
            say(f"{self.name}: stopped by {signal.Signals(self.stopped).name}; ended {summary(names)}")
        elif leftovers and self.stopped is None:  # after a stop, COMMAND or the owner tells it
            say(f"{self.name}: {command} ended; ended what it left running: {', '.join(leftovers)}")
        if self.killed:
            return 128 + self.stopped
        return self.exit_as_child()

    def finish_owner(self):
        if self.child is not None and not self.ns:
            self.end_leftovers()  # without namespaces (no root), what the kernel does not end
        if self.stopped is None:
            return self.exit_as_child()
        if self.handed and self.status is not None and os.WIFEXITED(self.status):
            return os.WEXITSTATUS(self.status)  # the program said its stop, and its status is the run's
        names = [n for n, _ in self.stopped_what]
        what = f"ended {summary(names)}" if names else "nothing was running"
        say(f"{self.name}: stopped by {signal.Signals(self.stopped).name} during {self.stage}; {what}")
        return 128 + self.stopped

    def exit_as_child(self):
        if os.WIFSIGNALED(self.status):
            # End as COMMAND did, so a caller sees the signal, not a number that looks like a status.
            sig = os.WTERMSIG(self.status)
            if sig not in (signal.SIGKILL, signal.SIGSTOP):  # no handler can be set for these two
                signal.signal(sig, signal.SIG_DFL)
                signal.pthread_sigmask(signal.SIG_UNBLOCK, (sig,))
            os.kill(os.getpid(), sig)
            return 128 + sig
        return os.WEXITSTATUS(self.status)


def main(argv):
    name, pid_namespace, owner = "reaper.py", False, False
    while argv and argv[0] != "--":
        opt = argv.pop(0)
        if opt == "--pid-namespace":
            pid_namespace = True
        elif opt == "--owner":
            owner = True
        elif opt == "--name" and argv:
            name = argv.pop(0)
        else:
            print(__doc__.split("\n\n")[0], file=sys.stderr)
            return 2
    if len(argv) < 2 or pid_namespace and owner:
        print(__doc__.split("\n\n")[0], file=sys.stderr)
        return 2
    return Reaper(name, argv[1:], pid_namespace, owner).run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
