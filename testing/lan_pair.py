"""A second host for LAN tests: the LAN device emulator in a network namespace of its own, joined
to the test's namespace by a veth pair with private addresses. The test's side gets a default
route over the pair, so broadcasts leave there and nowhere else. Run only inside testing/nsrun."""
import json
import os
import re
import subprocess
import tempfile

from program import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
HOST_IP = "10.77.0.1"
DEVICE_IP = "10.77.0.2"

_SETUP = """
echo "emu: namespace made"
while ! ip link show lane0 >/dev/null 2>&1; do sleep 0.02; done
ip link set lo up
ip addr add {dev}/24 dev lane0
ip link set lane0 up
exec /usr/bin/python3 {emu} "$@"
"""


class LanPair:
    def __init__(self, *devices):
        """devices: (did, token bytes) pairs the emulator plays."""
        self._log = tempfile.NamedTemporaryFile(prefix="lan-emu-", suffix=".log", delete=False)
        self.log_path = self._log.name
        script = _SETUP.format(dev=DEVICE_IP, emu=os.path.join(HERE, "lan_device_emulator.py"))
        args = [f"{did}:{token.hex()}" for did, token in devices]
        self.proc = subprocess.Popen(["unshare", "--net", "--", "/bin/sh", "-c", script, "sh", *args],
                                     stdin=subprocess.PIPE, stdout=self._log, stderr=subprocess.STDOUT)
        # The veth end can move only once the child is in its own namespace.
        self.wait_log(r"emu: namespace made")
        # A pair left by an earlier run of this namespace goes first.
        subprocess.run(["ip", "link", "del", "lanh0"], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "link", "add", "lanh0", "type", "veth", "peer", "name", "lane0",
                        "netns", str(self.proc.pid)], check=True)
        subprocess.run(["ip", "addr", "add", f"{HOST_IP}/24", "dev", "lanh0"], check=True)
        subprocess.run(["ip", "link", "set", "lanh0", "up"], check=True)
        subprocess.run(["ip", "route", "add", "default", "dev", "lanh0"], check=True)
        # The device side configures its end before the emulator starts.
        self.wait_log(r"emu: ready", timeout=10)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def mark(self):
        return len(self.log())

    def wait_log(self, pattern, timeout=3.0, after=0, count=1):
        rx = re.compile(pattern)

        def found():
            matches = list(rx.finditer(self.log()[after:]))
            return matches[count - 1] if len(matches) >= count else None
        match = wait_for(found, timeout)
        if match is None:
            raise AssertionError(f"emulator log has no {pattern!r} (x{count}) after {timeout}s:\n{self.log()[after:][-3000:]}")
        return match

    def count(self, pattern, after=0):
        return len(re.findall(pattern, self.log()[after:]))

    def do(self, op, **members):
        mark = self.mark()
        self.proc.stdin.write((json.dumps({"op": op, **members}) + "\n").encode())
        self.proc.stdin.flush()
        self.wait_log(rf"emu: (done {op}|error)", after=mark)
        return mark

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        subprocess.run(["ip", "link", "del", "lanh0"], stderr=subprocess.DEVNULL)
        self._log.close()
        os.unlink(self.log_path)
