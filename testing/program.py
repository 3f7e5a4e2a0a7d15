"""Start a built program from $BIN_DIR, watch its log, stop it. Generic: any program's tests."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import time

# Every wait for something that should happen is stretched by TIME_SCALE: sanitizer builds, few
# cores and a loaded machine all make the programs slower. A wait for nothing is not: its timeout
# is plain_time(seconds).
from time_scale import TIME_SCALE, plain_time  # noqa: F401 (plain_time: for the tests)


def bin_path(name):
    return os.path.join(os.environ.get("BIN_DIR", "build/bin"), name)


def wait_for(predicate, timeout=3.0, interval=0.02):
    """Polls predicate until it returns a true value; returns that value, or None on time-out."""
    deadline = time.monotonic() + timeout * TIME_SCALE
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def wait_for_unix_socket(path, kind=socket.SOCK_SEQPACKET, timeout=3.0):
    """Waits until a unix socket at path accepts a connection."""
    def try_connect():
        s = socket.socket(socket.AF_UNIX, kind)
        try:
            s.connect(path)
            return True
        except OSError:
            return False
        finally:
            s.close()
    if not wait_for(try_connect, timeout):
        raise TimeoutError(f"no socket at {path} after {timeout}s")


def _close_stdin():
    try:
        os.close(0)
    except OSError:
        pass


class Program:
    """One run of a built program; standard output and error go to a log file."""

    def __init__(self, name, *args, stdin=subprocess.DEVNULL, env=None, cwd=None, close_stdin=False):
        self.argv = [bin_path(name), *map(str, args)]
        # PROGRAM_LOG_DIR: a folder of the caller's choice, such as one a person watches from outside.
        self._log = tempfile.NamedTemporaryFile(prefix=name + "-", suffix=".log", delete=False,
                                                dir=os.environ.get("PROGRAM_LOG_DIR"))
        self.log_path = self._log.name
        kwargs = {}
        if close_stdin:
            # Start with descriptor 0 closed, as a daemon launcher may do.
            kwargs["preexec_fn"] = _close_stdin
            stdin = None
        # PROGRAM_OWN_GROUP: each program in a process group of its own, so a Ctrl-C meant for the
        # caller reaches no program and the caller stops them in its own order.
        if os.environ.get("PROGRAM_OWN_GROUP"):
            kwargs["start_new_session"] = True
        self.proc = subprocess.Popen(self.argv, stdin=stdin, stdout=self._log, stderr=subprocess.STDOUT,
                                     env=env, cwd=cwd, **kwargs)

    @property
    def pid(self):
        return self.proc.pid

    def log(self):
        try:
            with open(self.log_path, "r", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            # Removed by someone else (a folder of PROGRAM_LOG_DIR emptied): while the program runs
            # its log is still read through the descriptor it writes to.
            if self._log.closed:
                raise
            return self._read_open_log()

    def _read_open_log(self):
        fd, chunks, at = self._log.fileno(), [], 0
        while True:
            chunk = os.pread(fd, 1 << 20, at)
            if not chunk:
                return b"".join(chunks).decode(errors="replace")
            chunks.append(chunk)
            at += len(chunk)

    def mark(self):
        """Position in the log; wait_log(after=mark) looks only at what came later."""
        return len(self.log())

    def wait_log(self, pattern, timeout=3.0, after=0, count=1):
        """Waits until pattern (a regular expression) occurs count times after the mark; returns the
        last match. Raises on time-out, showing the log."""
        rx = re.compile(pattern)

        def found():
            matches = list(rx.finditer(self.log()[after:]))
            return matches[count - 1] if len(matches) >= count else None
        match = wait_for(found, timeout)
        if match is None:
            raise AssertionError(f"log has no {pattern!r} (x{count}) after {timeout}s:\n{self.log()[after:][-4000:]}")
        return match

    def count(self, pattern, after=0):
        return len(re.findall(pattern, self.log()[after:]))

    def running(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=3.0):
        return self.proc.wait(timeout * TIME_SCALE)

    def stop(self, sig=signal.SIGTERM, timeout=3.0):
        """Signals the program and returns its exit status (killed after the time-out)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout * TIME_SCALE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()
        return self.proc.returncode
