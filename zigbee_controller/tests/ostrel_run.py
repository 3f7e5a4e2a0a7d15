"""Runs the real ostrel binary for black-box tests (inside the test's namespace).

    proc = Ostrel(conf_text="chip:jn5169\\ndataPath:/data/zigbee\\n", args=["-d"])
    proc.wait_for(r"zigbee mqtt init success")
    proc.stop()

Standard output and standard error go to files so a chatty process never blocks on a full pipe.
"""
import os
import re
import signal
import subprocess
import tempfile
import time

BIN_DIR = os.environ.get("BIN_DIR", "")
OSTREL = os.path.join(BIN_DIR, "ostrel")
PID_FILE = "/tmp/agent.pid"


class Ostrel:
    def __init__(self, conf_text=None, args=(), conf_path=None, with_conf=True):
        self.dir = tempfile.mkdtemp(prefix="ostrel-")
        self.conf_path = conf_path or os.path.join(self.dir, "ostrel.conf")
        if conf_text is not None:
            with open(self.conf_path, "w") as f:
                f.write(conf_text)
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        argv = [OSTREL] + (["-f", self.conf_path] if with_conf else []) + list(args)
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL)

    def stdout(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def alive(self):
        return self.proc.poll() is None

    def wait_for(self, pattern, timeout=10.0, stream="stderr", count=1):
        """Waits until the regex matches `count` times in the stream; returns the matches."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            text = self.stderr() if stream == "stderr" else self.stdout()
            found = rx.findall(text)
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError(f"no {count}x /{pattern}/ in {stream} within {timeout}s; tail:\n{text[-3000:]}")
            if not self.alive() and len(found) < count:
                raise AssertionError(f"ostrel exited ({self.proc.returncode}) before /{pattern}/; tail:\n{text[-3000:]}")
            time.sleep(0.1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.err.close()
        try:
            os.unlink(PID_FILE)
        except OSError:
            pass
