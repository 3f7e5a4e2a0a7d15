"""Starts the real mosquitto broker for black-box tests.

    with Broker() as broker:          # 127.0.0.1:1883, generated config in a temp dir
        ...
        broker.restart()
        broker.log_text()             # the broker's own log (connects, subscriptions, ...)

Broker(port=1883, acl=None, extra_conf=None): `acl` is the text of an ACL file for anonymous
clients (for example "topic readwrite #\n"); `extra_conf` is appended to the generated config.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time

from program import TIME_SCALE

MOSQUITTO = "/usr/sbin/mosquitto"


class Broker:
    def __init__(self, port=1883, host="127.0.0.1", acl=None, extra_conf=None):
        self.port = port
        self.host = host
        self.proc = None
        self.dir = tempfile.mkdtemp(prefix="broker-")
        self.log_path = os.path.join(self.dir, "mosquitto.log")
        self.conf_path = os.path.join(self.dir, "mosquitto.conf")
        lines = [
            f"listener {port} {host}",
            "allow_anonymous true",
            "persistence false",
            "user root",
            f"log_dest file {self.log_path}",
            "log_type all",
            "connection_messages true",
            "log_timestamp true",
        ]
        if acl is not None:
            acl_path = os.path.join(self.dir, "acl")
            with open(acl_path, "w") as f:
                f.write(acl)
            lines.append(f"acl_file {acl_path}")
        if extra_conf:
            lines.append(extra_conf)
        with open(self.conf_path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def _accepts(self):
        try:
            with socket.create_connection((self.host, self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def start(self, timeout=10.0):
        if self.proc is not None and self.proc.poll() is None:
            return self
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf_path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout * TIME_SCALE
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"mosquitto exited with {self.proc.returncode}: {self.log_text()}")
            if self._accepts():
                return self
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("mosquitto did not accept connections in time")

    def stop(self, timeout=5.0):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=timeout * TIME_SCALE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        # Wait until the port is free again so a restart can bind it.
        deadline = time.monotonic() + timeout * TIME_SCALE
        while time.monotonic() < deadline and self._accepts():
            time.sleep(0.05)

    def restart(self):
        self.stop()
        return self.start()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def log_text(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False
