"""A test driver program that takes one command per line on its standard input and answers with
lines on its standard output. Lines are read on a thread of their own, so a test waits for an
answer with a deadline and can still look at every line that came before it."""
import queue
import subprocess
import threading
import time

from time_scale import TIME_SCALE as SCALE


class LineDriver:
    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
                                     bufsize=1)
        self.lines = []  # every line read so far; a line taken by wait or take starts with "#"
        self.q = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.q.put(line.rstrip("\n"))

    def wait(self, prefix, timeout=10):
        """The first line not yet taken that starts with prefix; earlier lines stay recorded."""
        end = time.monotonic() + timeout * SCALE
        for i, line in enumerate(self.lines):
            if line.startswith(prefix) and not line.startswith("#"):
                self.lines[i] = "#" + line
                return line
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line {prefix!r}; got {self.lines[-30:]}")
            try:
                line = self.q.get(timeout=left)
            except queue.Empty:
                continue
            if line.startswith(prefix):
                self.lines.append("#" + line)
                return line
            self.lines.append(line)

    def drain(self):
        """Every line read so far, taken or not."""
        while True:
            try:
                self.lines.append(self.q.get_nowait())
            except queue.Empty:
                return self.lines

    def take(self, prefix):
        """Every line not yet taken that starts with prefix, now taken."""
        self.drain()
        found = [l for l in self.lines if l.startswith(prefix)]
        self.lines = ["#" + l if l.startswith(prefix) else l for l in self.lines]
        return found

    def count(self, part):
        return len([l for l in self.drain() if part in l])

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self, timeout=10):
        self.proc.stdin.close()
        # A sanitizer finding (a leak at exit included) ends the driver with a failure status.
        assert self.proc.wait(timeout=timeout * SCALE) == 0
