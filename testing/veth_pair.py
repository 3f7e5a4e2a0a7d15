"""A second network namespace joined to the caller's by a veth pair with private addresses, for
tests of two hosts. Run inside the test's own namespace (testing/nsrun): the pair lives and dies
with the namespaces, and nothing reaches the machine's network.

    with VethPair() as pair:
        proc = subprocess.Popen(pair.run(["prog", "arg"]))   # runs in the second namespace
        ...                                                  # pair.near / pair.far addresses
"""
import os
import subprocess

from program import wait_for

NEAR = "10.231.7.1"
FAR = "10.231.7.2"


def _ip(*args, ns_pid=None):
    prefix = ["nsenter", "-t", str(ns_pid), "-n"] if ns_pid else []
    subprocess.run(prefix + ["ip", *args], check=True)


class VethPair:
    def __init__(self, near=NEAR, far=FAR, name="rpx"):
        self.near, self.far, self.name = near, far, name
        self.holder = None

    def __enter__(self):
        # The holder keeps the second namespace alive; unshare execs sleep inside it.
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "3600"])
        pid = self.holder.pid
        # Wait until unshare has moved the holder into its own namespace.
        def moved():
            try:
                with open(f"/proc/{pid}/ns/net") as f, open("/proc/self/ns/net") as me:
                    return os.fstat(f.fileno()).st_ino != os.fstat(me.fileno()).st_ino
            except OSError:
                return False
        if not wait_for(moved, timeout=5, interval=0.01):
            self.holder.kill()
            self.holder.wait()
            raise RuntimeError("unshare -n did not make the second namespace")
        _ip("link", "add", self.name + "0", "type", "veth", "peer", "name", self.name + "1", "netns", str(pid))
        _ip("addr", "add", self.near + "/24", "dev", self.name + "0")
        _ip("link", "set", self.name + "0", "up")
        _ip("addr", "add", self.far + "/24", "dev", self.name + "1", ns_pid=pid)
        _ip("link", "set", self.name + "1", "up", ns_pid=pid)
        _ip("link", "set", "lo", "up", ns_pid=pid)
        return self

    def run(self, argv):
        """argv prefixed to run in the second namespace."""
        return ["nsenter", "-t", str(self.holder.pid), "-n", *argv]

    def __exit__(self, *exc):
        self.holder.kill()
        self.holder.wait()
        subprocess.run(["ip", "link", "del", self.name + "0"], stderr=subprocess.DEVNULL)
