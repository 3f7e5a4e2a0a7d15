"""A driver program of the identity tests: one command per line on its standard input, one JSON
answer per command on its standard output, the runtime's log among them as "log ..." lines, and
"quit" to end. The device image's commands it runs are the stubs of testing/rux_stubs, first on
PATH, answering from the control directory."""
import json
import os
import queue
import subprocess
import threading

BIN = os.environ.get("BIN_DIR", "build/bin")
TESTING_DIR = os.environ.get("TESTING_DIR", "testing")
SCALE = float(os.environ.get("TEST_TIME_SCALE", "1"))


class JsonDriver:
    def __init__(self, program, settings_dir, control_dir):
        env = dict(os.environ, PATH=os.path.join(TESTING_DIR, "rux_stubs") + ":" + os.environ["PATH"],
                   RUX_STUB_CONTROL=control_dir)
        self.proc = subprocess.Popen([os.path.join(BIN, program), settings_dir], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
        self.logs = []
        self.answers = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line.startswith("log "):
                self.logs.append(line[4:])
            elif line:
                self.answers.put(json.loads(line))

    def __call__(self, command, timeout=20):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.answers.get(timeout=timeout * SCALE)

    def has_log(self, part):
        return any(part in line for line in self.logs)

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        assert self.proc.wait(timeout=20 * SCALE) == 0
