"""The whole set of programs on the emulators, for a person to start, watch and stop: the home of
nxp_home.py with its peers (the broker, the hub with the cloud-client emulator, ostrel on the NXP
coordinator emulator with plugs behind it, tirrow, the automation engine, pemmis, and plovix on the
board stand-in), and beside them the interconnect runtime (its identity queries answered by the
stubs in testing/rux_stubs, its certificates by the cloud emulator's test CA) and brivel_lite.
Inside the PID and network namespace that scripts/home.sh makes (testing/nsrun --pid).

While it runs the cloud switches and reads plugs and the plugs report, as the home's test does.
Every program writes its log into LOG_DIR, a folder outside the namespace, so `tail -F` can watch
it from another terminal; the syslog records (the runtime's, and the client library's inside
brivel_lite) go to syslog.log there. It runs until
SIGINT, SIGTERM or SIGHUP (or --seconds), then stops every program with SIGTERM, prints each one's
exit status and the home's counts, and exits 0 when every program stopped cleanly and every count
held. A stop before the set is running stops what was started and exits 128 + the signal; under
scripts/home.sh's owner (testing/reaper.py --owner) the owner says that stop, and once the set runs
the runner asks the owner, on its socket, to leave every later stop to the runner.
`--check ARGS` only checks the arguments (scripts/home.sh does, before it builds anything).
"""
import os
import signal
import sys

STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Set where scripts/home.sh's owner says a stop before the set runs (testing/reaper.py).
OWNER_TELLS = bool(os.environ.get("REAPER_STOP_TOLD_BY"))


def stopped_while_starting(sig, _frame):
    if not OWNER_TELLS:
        try:
            print(f"stopped by {signal.Signals(sig).name} while starting: nothing had started", flush=True)
        except OSError:  # its terminal is gone
            pass
    sys.exit(128 + sig)


if __name__ == "__main__":  # a stop during the imports below is said, not a traceback
    for each in STOPS:
        signal.signal(each, stopped_while_starting)

import argparse  # noqa: E402
import socket  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402


class Arguments(argparse.ArgumentParser):
    def error(self, message):  # one line naming what is wrong, before anything starts
        print(f"{self.prog}: {message} (try -h)", file=sys.stderr)
        sys.exit(2)


def arguments(argv, prog=None):
    ap = Arguments(prog=prog, description="Runs the whole set on the emulators until stopped.")
    ap.add_argument("--seconds", type=float, default=0, help="stop after this long (0: at SIGINT or SIGTERM)")
    ap.add_argument("--devices", type=int, default=8)
    ap.add_argument("--rate", type=float, default=0.5, help="cloud requests a second")
    return ap.parse_args(argv)


if __name__ == "__main__" and sys.argv[1:2] == ["--check"]:
    arguments(sys.argv[2:], prog="home.sh")
    sys.exit(0)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from cloud_emulator import CertIssuer  # noqa: E402
from home.nxp_home import NxpHome  # noqa: E402
import rux_ipc  # noqa: E402
from program import wait_for_unix_socket  # noqa: E402

UID, HOMEID, DID = 1001, 2002, 3003
STUBS = os.path.join(os.path.dirname(HERE), "rux_stubs")


class SyslogFile:
    """/dev/log for the runtime: every record appended to a file."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        self.out = open(path, "a", buffering=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                self.out.write(self.sock.recv(65536).decode(errors="replace").rstrip("\n") + "\n")
            except (OSError, ValueError):
                return


class WholeSet(NxpHome):
    cloud_shared = True  # the runtime's one-request queries beside the hub's link
    debug_lines = False

    def start(self):
        super().start()
        log_dir = os.environ["PROGRAM_LOG_DIR"]
        self.syslog = SyslogFile(os.path.join(log_dir, "syslog.log"))
        CertIssuer(tempfile.mkdtemp(prefix="ca-")).serve(self.cloud)
        os.makedirs("/data/hovo", exist_ok=True)
        for name, text in (("device.uid", f"{UID}\n"), ("device.homeid", f"{HOMEID}\n"),
                           ("device.conf", f"did={DID}\nmodel=zeb.gateway.v3\n")):
            with open("/data/hovo/" + name, "w") as f:
                f.write(text)
        control = tempfile.mkdtemp(prefix="rux-control-")
        for name, text in (("rvget_did", f"blt.3.{DID}"), ("rvget_uid", str(UID))):
            with open(os.path.join(control, name), "w") as f:
                f.write(text)
        # brivel_lite's address-check script belongs to the device image: here it only says so.
        scripts = tempfile.mkdtemp(prefix="image-bin-")
        with open(os.path.join(scripts, "ruxipd.sh"), "w") as f:
            f.write("#!/bin/sh\necho \"ruxipd.sh $*\"\n")
        os.chmod(os.path.join(scripts, "ruxipd.sh"), 0o755)
        env = dict(os.environ, PATH=f"{scripts}:{STUBS}:{os.environ['PATH']}", RUX_STUB_CONTROL=control,
                   HOVO_LOG_FILE="-")
        self.runtime = self.program_env("ruxruntime", env=env)
        # The account the cloud client reports, told as the device's account service tells it: the
        # runtime then fetches its certificates and can discover and be found.
        wait_for_unix_socket(rux_ipc.PIPE_PATH, kind=socket.SOCK_STREAM, timeout=10)
        c = rux_ipc.IpcClient()
        try:
            c.send(rux_ipc.CLASS_BASIC_INFO, 5, ("rux.runtime.data.AccountStatus", {"uid": str(UID), "status": 0}))
        finally:
            c.close()
        self.lite = self.program_env("brivel_lite", env=env)
        self.lite.wait_log(r"local server started", timeout=10)
        return self

    def program_env(self, name, env):
        from program import Program
        prog = Program(name, env=env)
        self.programs.append(prog)
        return prog

    def everyone(self):
        return [("hovo_agent", self.hub), ("ostrel", self.ostrel), ("tirrow", self.tirrow),
                ("nubra-automation", self.engine), ("pemmis", self.pemmis), ("plovix", self.plovix),
                ("ruxruntime", self.runtime), ("brivel_lite", self.lite)]


class StoppedEarly(Exception):
    pass


def say(line):
    """A line on standard output; once that is gone (a closed terminal fails every write with
    EIO), what is left to print is dropped, and the home stops as on Ctrl-C all the same."""
    try:
        print(line, flush=True)
    except OSError:
        # What the failed write left in the buffer goes nowhere too, also when Python flushes it
        # at exit (a failure then would change the exit status).
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)


def hand_over():
    """Asks scripts/home.sh's owner to leave this runner its stops from now on; False when the
    owner has taken one already (it then ends the run and says so)."""
    fd = os.environ.get("REAPER_TELL_FD")
    if not fd:
        return True
    os.write(int(fd), b"hand-over\n")
    return os.read(int(fd), 16).startswith(b"yes")


def main():
    args = arguments(sys.argv[1:])
    home = None
    running = False
    stops = []

    def stop(sig, _frame):
        stops.append(sig)
        if home is not None:
            home.ending.set()
        if not running and len(stops) == 1:
            raise StoppedEarly()  # out of the start-up at once; what started is stopped below

    for sig in STOPS:
        signal.signal(sig, stop)
    from private_mounts import OutsideOwnNamespace, private_tmpfs
    problems = ["did not start"]
    statuses = {}
    try:
        try:
            try:
                private_tmpfs("/var")
            except OutsideOwnNamespace as e:  # started by hand, not through scripts/home.sh
                print(f"whole_set: {e}", file=sys.stderr)
                return 2
            # Ctrl-C reaches this runner only: it stops the programs one by one, the users of
            # others first.
            os.environ["PROGRAM_OWN_GROUP"] = "1"
            # Every program at its own default level: a person raises one by hand (see the README).
            home = WholeSet(devices=args.devices, live_joins=0, rate=args.rate, peers=True,
                            mix=("plug", "switch", "door"), ostrel_level=None, tirrow_level=None, hub_level=None)
            home.start()
            # From here on this runner says every stop itself, once the owner agrees: it takes
            # either the hand-over or a stop, never both, so exactly one of the two says a stop.
            signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
            running = hand_over()
            signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)
            while not running:  # the owner's stop is on its way: its handler ends the wait
                signal.pause()
        except Exception:
            # A stop during the start-up (a step that the same Ctrl-C ended fails with it): every
            # program started so far is stopped, the last started first.
            if not stops:
                raise
            for sig in STOPS:
                signal.signal(sig, lambda *_: None)
            for prog in reversed(home.programs if home else []):
                statuses[os.path.basename(prog.argv[0])] = prog.stop(timeout=5)
            if not OWNER_TELLS:
                say(f"stopped by {signal.Signals(stops[0]).name} while starting: "
                    + (", ".join(f"{n} {s}" for n, s in statuses.items()) or "nothing had started"))
            return 128 + stops[0]
        say("whole set running: " + ", ".join(f"{n} (pid {p.pid})" for n, p in home.everyone()))
        say(f"logs: {os.environ['PROGRAM_LOG_DIR']}; stop with Ctrl-C or SIGTERM")
        home.run(args.seconds or float("inf"))
        problems = home.check()
        say(home.summary())
        for name, prog in reversed(home.everyone()):  # the programs that use others first
            statuses[name] = prog.stop(timeout=5)
    finally:
        if home is not None:
            home.stop()
    say("stopped: " + ", ".join(f"{n} {s}" for n, s in statuses.items()))
    for p in problems:
        say("PROBLEM " + p)
    # The automation engine ends with 1 on SIGTERM, as its callers expect.
    clean = statuses and all(s == (1 if n == "nubra-automation" else 0) for n, s in statuses.items())
    return 0 if clean and not problems else 1


if __name__ == "__main__":
    sys.exit(main())
