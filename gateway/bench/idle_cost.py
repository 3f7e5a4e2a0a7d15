#!/usr/bin/python3
"""What tirrow costs the machine while it has nothing to do, beside the hub in the same set-up.

The set-up of the black-box tests: the real broker, the hub with the cloud-client emulator, a
scripted Zigbee controller and tirrow with one joined plug in its store. Once tirrow has announced
itself and the start-up traffic is over, the driver takes, for tirrow and for the hub (the
baseline, an idle daemon of the same system):
  * wake-ups: voluntary context switches of all the process's threads over SECONDS seconds
    (default 10), and per second;
  * private dirty memory: the Private_Dirty line of /proc/<pid>/smaps_rollup, in KiB;
  * the number of threads.
Run inside the namespace runner, with BIN_DIR naming the built programs (hub, gateway):

    testing/nsrun env BIN_DIR=build/bin PYTHONPATH=testing /usr/bin/python3 gateway/bench/idle_cost.py [SECONDS]
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from conftest import tirrow_road  # noqa: E402
from private_mounts import private_tmpfs  # noqa: E402

CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conf")
PLUG = "velk.158d0001a2b3c4"
SETTLE_S = 3


def switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def private_dirty_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return -1


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    private_tmpfs("/var")
    with tirrow_road({PLUG: "velk.plug.v1"}, CONF) as (state, cloud, ctl):
        tirrow = state["tirrow"].pid
        hub = _child("hovo_agent")
        time.sleep(SETTLE_S)  # the start-up queries and their answers are over
        procs = {"tirrow": tirrow, "hub (baseline)": hub}
        before = {name: switches(pid) for name, pid in procs.items()}
        time.sleep(seconds)
        for name, pid in procs.items():
            woke = switches(pid) - before[name]
            print("%-15s wake-ups %4d in %.0f s (%5.2f/s)  private dirty %5d KiB  threads %d"
                  % (name, woke, seconds, woke / seconds, private_dirty_kib(pid),
                     len(os.listdir(f"/proc/{pid}/task"))))


def _child(name):
    """Our own child of that name (other runs of the system may be on the machine)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if comm == name and ppid == os.getpid():
            return int(pid)
    raise RuntimeError(f"no {name} started here")


if __name__ == "__main__":
    main()
