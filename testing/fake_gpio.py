#!/usr/bin/python3
"""A stand-in for the kernel's sysfs GPIO tree, for tests that run in their own mount namespace.

The machine has no /sys/class/gpio, so `FakeGpio.start()` mounts a tmpfs over /sys/class (only
inside the caller's mount namespace), creates /sys/class/gpio and serves it:

  * `export` and `unexport` are FIFOs. Writing N to either makes gpioN/ appear with FIFOs
    `direction` and `value`. The helper takes the unexport write first and opens `export` only
    once gpioN/ exists, so a writer that unexports and then exports (as the controller does)
    finds gpioN/ the moment its export write is done, as with the real kernel.
  * every write to any of the files is recorded in `writes` as (monotonic time, "gpioN/value",
    text) in the order it was read.

Never use this outside a namespace of the test's own: it hides the machine's /sys/class.
"""

import os
import select
import subprocess
import threading
import time

from program import TIME_SCALE

ROOT = "/sys/class/gpio"


class FakeGpio:
    def __init__(self, root=ROOT, unexport_first=True):
        """unexport_first=False serves a writer that only exports (never unexports): the helper
        then waits on `export` alone."""
        self.root = root
        self.unexport_first = unexport_first
        self.writes = []
        self.cond = threading.Condition()
        self._stop = False
        self._fds = {}  # reader fd -> name
        self._keep = []  # dummy writers that keep the FIFOs from reporting end-of-file
        self._lock = threading.Lock()
        self._mounted = None

    def start(self):
        parent = os.path.dirname(self.root)
        if not os.path.isdir(self.root):
            from private_mounts import require_own_namespace
            require_own_namespace(f"fake GPIO (a tmpfs over {parent})")
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", parent], check=True)
            self._mounted = parent
            os.makedirs(self.root, exist_ok=True)
        for name in ("export", "unexport"):
            path = os.path.join(self.root, name)
            if not os.path.exists(path):
                os.mkfifo(path, 0o600)
        self._wake_r, self._wake_w = os.pipe()
        self._threads = [threading.Thread(target=self._export_loop, daemon=True),
                         threading.Thread(target=self._value_loop, daemon=True)]
        for t in self._threads:
            t.start()
        return self

    def stop(self):
        self._stop = True
        os.write(self._wake_w, b"x")
        # unblock the export loop, which may sit in a blocking open of a FIFO
        for name in ("unexport", "export"):
            try:
                fd = os.open(os.path.join(self.root, name), os.O_WRONLY | os.O_NONBLOCK)
                os.close(fd)
            except OSError:
                pass
        for t in self._threads:
            t.join(1)
        for fd in list(self._fds) + self._keep + [self._wake_r, self._wake_w]:
            try:
                os.close(fd)
            except OSError:
                pass
        # Without the helper a writer would block on the FIFOs: take the whole tree away.
        if self._mounted:
            subprocess.run(["umount", "-l", self._mounted], check=False)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- queries ----
    def values(self, gpio, what="value"):
        key = "gpio%d/%s" % (gpio, what)
        with self.cond:
            return [(t, text) for t, name, text in self.writes if name == key]

    def wait_writes(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout * TIME_SCALE
        with self.cond:
            while not predicate(self.writes):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True

    # ---- serving ----
    def _record(self, name, text):
        with self.cond:
            self.writes.append((time.monotonic(), name, text))
            self.cond.notify_all()

    def _read_once(self, name):
        """Blocks until a writer opens the FIFO, then returns what it wrote."""
        fd = os.open(os.path.join(self.root, name), os.O_RDONLY)
        data = b""
        try:
            while True:
                chunk = os.read(fd, 256)
                if not chunk:
                    break
                data += chunk
        finally:
            os.close(fd)
        return data.decode(errors="replace").strip()

    def _make_gpio(self, text):
        try:
            n = int(text)
        except ValueError:
            return
        d = os.path.join(self.root, "gpio%d" % n)
        if os.path.isdir(d):
            return
        os.makedirs(d)
        for what in ("direction", "value"):
            path = os.path.join(d, what)
            os.mkfifo(path, 0o600)
            r = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            self._keep.append(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
            with self._lock:
                self._fds[r] = "gpio%d/%s" % (n, what)
        os.write(self._wake_w, b"x")

    def _export_loop(self):
        while not self._stop:
            if not self.unexport_first:
                text = self._read_once("export")
                if self._stop:
                    break
                if text:
                    self._record("export", text.rstrip("\0"))
                    self._make_gpio(text.rstrip("\0"))
                continue
            text = self._read_once("unexport")
            if self._stop:
                break
            if text:
                self._record("unexport", text)
                self._make_gpio(text)
            text = self._read_once("export")
            if self._stop:
                break
            if text:
                self._record("export", text)
                self._make_gpio(text)

    def _value_loop(self):
        while not self._stop:
            with self._lock:
                fds = list(self._fds)
            r, _, _ = select.select(fds + [self._wake_r], [], [], 0.5)
            for fd in r:
                if fd == self._wake_r:
                    os.read(fd, 64)
                    continue
                try:
                    data = os.read(fd, 256)
                except BlockingIOError:
                    continue
                if not data:
                    continue
                name, text = self._fds[fd], data.decode(errors="replace").strip()
                if name.endswith("/value") and len(text) > 1 and set(text) <= {"0", "1"}:
                    # writes that piled up while this thread was slow: one digit per write
                    for digit in text:
                        self._record(name, digit)
                else:
                    self._record(name, text)
