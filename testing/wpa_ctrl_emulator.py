"""wpa_supplicant's control interface for station wlan0, as tests need it where no radio exists.

A unix datagram server at /var/run/wpa_supplicant/wlan0. Each request datagram is answered with
one datagram sent back to the sender's own socket address: "OK\\n" to SCAN, the next scripted
scan-results text to SCAN_RESULTS (one text per request; the last one repeats), "PONG\\n" to PING
and "UNKNOWN COMMAND\\n" to anything else. Before a reply it can send an unsolicited event line
("<3>..."), as wpa_supplicant does to clients that share the socket, and it can go away after a
number of scan-results replies (socket closed, path removed) to stand for a daemon that stopped.

Scan-results texts are built here from their parts: the header line, then one line per access
point "bssid\\tfrequency\\tsignal level\\tflags\\tssid", with the name shown as wpa_supplicant prints
it (bytes outside printable ASCII as \\xHH, backslash and double quote escaped).

The control directory lies under /run, which the tests cover with a tmpfs of their own through
private_run(), in a mount namespace of the test process's own.
"""
import ctypes
import os
import socket
import threading
import time

CTRL_DIR = "/var/run/wpa_supplicant"
CTRL_PATH = CTRL_DIR + "/wlan0"
SCAN_HEADER = "bssid / frequency / signal level / flags / ssid\n"
EVENT_LINE = b"<3>CTRL-EVENT-SCAN-RESULTS \n"


_CLONE_NEWNS = 0x00020000
_MS_REC = 0x4000
_MS_PRIVATE = 1 << 18


def private_run():
    """Gives this process a mount namespace of its own, with nothing shared back, and a fresh
    tmpfs over /run (where /var/run leads) in it. Whatever namespace the tests run in, the
    machine's /run is never touched. Call it before any thread starts: threads and programs
    started later see the same /run, and none that exist already would."""
    if threading.active_count() != 1:
        raise RuntimeError("private_run() must come before any thread starts")
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p]

    def check(rc, what):
        if rc != 0:
            err = ctypes.get_errno()
            raise OSError(err, f"{what}: {os.strerror(err)}")
    check(libc.unshare(_CLONE_NEWNS), "unshare")
    check(libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None), "mount --make-rprivate /")
    run_dir = os.path.realpath("/var/run").encode()
    check(libc.mount(b"tmpfs", run_dir, b"tmpfs", 0, b"mode=0755"), "mount tmpfs over /run")
    from private_mounts import mark_own_namespace
    mark_own_namespace()


def ssid_text(raw):
    """A network name (bytes) as wpa_supplicant shows it in scan results."""
    out = []
    for b in raw:
        c = chr(b)
        if c == '"':
            out.append('\\"')
        elif c == "\\":
            out.append("\\\\")
        elif c == "\n":
            out.append("\\n")
        elif c == "\r":
            out.append("\\r")
        elif c == "\t":
            out.append("\\t")
        elif c == "\x1b":
            out.append("\\e")
        elif 32 <= b < 127:
            out.append(c)
        else:
            out.append(f"\\x{b:02x}")
    return "".join(out)


def scan_line(ssid, flags="[WPA2-PSK-CCMP][ESS]", bssid="02:00:00:00:01:00", freq=2412, level=-40):
    """One access point's line; ssid as bytes is escaped, as str it is put in as it stands."""
    name = ssid_text(ssid) if isinstance(ssid, bytes) else ssid
    return f"{bssid}\t{freq}\t{level}\t{flags}\t{name}\n"


def scan_results(*lines):
    return SCAN_HEADER + "".join(lines)


class WpaCtrlEmulator:
    """results: scan-results texts (str or bytes), one per SCAN_RESULTS request, the last repeated;
    event_before_reply: send EVENT_LINE before every reply; vanish_after: go away after that many
    scan-results replies."""

    def __init__(self, results=(SCAN_HEADER,), path=CTRL_PATH, event_before_reply=False, vanish_after=None):
        self.path = path
        self.results = [r.encode() if isinstance(r, str) else r for r in results] or [SCAN_HEADER.encode()]
        self.event_before_reply = event_before_reply
        self.vanish_after = vanish_after
        self.requests = []
        self._cond = threading.Condition()
        self._sock = None
        self._thread = None
        self._stopping = False
        self.gone = False

    def start(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(self.path)
        self._sock.settimeout(0.05)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def _reply_for(self, cmd):
        if cmd == "SCAN":
            return b"OK\n"
        if cmd == "SCAN_RESULTS":
            n = self.count("SCAN_RESULTS")  # this request is already counted
            return self.results[min(n, len(self.results)) - 1]
        if cmd == "PING":
            return b"PONG\n"
        return b"UNKNOWN COMMAND\n"

    def _serve(self):
        while not self._stopping:
            try:
                data, sender = self._sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            cmd = data.decode(errors="replace")
            with self._cond:
                self.requests.append(cmd)
                self._cond.notify_all()
            if not sender:
                continue  # an unbound client cannot be answered
            try:
                if self.event_before_reply:
                    self._sock.sendto(EVENT_LINE, sender)
                self._sock.sendto(self._reply_for(cmd), sender)
            except OSError:
                continue
            if cmd == "SCAN_RESULTS" and self.vanish_after is not None \
                    and self.count("SCAN_RESULTS") >= self.vanish_after:
                self._go_away()
                break

    def _go_away(self):
        with self._cond:
            self._sock.close()
            if os.path.exists(self.path):
                os.unlink(self.path)
            self.gone = True
            self._cond.notify_all()

    def count(self, cmd=None):
        with self._cond:
            return len(self.requests) if cmd is None else self.requests.count(cmd)

    def wait_gone(self, timeout=3.0):
        with self._cond:
            if not self._cond.wait_for(lambda: self.gone, timeout):
                raise AssertionError(f"emulator still there after {timeout}s; requests: {self.requests}")

    def stop(self):
        self._stopping = True
        if self._thread:
            self._thread.join(2.0)
        if not self.gone:
            self._go_away()


def main():
    """Runs the emulator by hand (inside testing/nsrun --tmpfs /run) until interrupted; with
    --ctrl-dir it serves several interfaces there, driven by JSON lines on standard input."""
    import argparse
    import signal
    import sys
    if "--ctrl-dir" in sys.argv:
        p = argparse.ArgumentParser(description="wpa_supplicant control sockets of several interfaces")
        p.add_argument("--ctrl-dir", required=True)
        p.add_argument("--iface", action="append", default=[])
        a = p.parse_args()
        serve_control(a.ctrl_dir, a.iface or ["p2p-dev-wlan0", "wlan0"])
        return
    parser = argparse.ArgumentParser(description="wpa_supplicant control socket emulator for wlan0")
    parser.add_argument("--network", nargs=2, action="append", default=[], metavar=("NAME", "FLAGS"),
                        help="an access point in the scan results (repeatable)")
    parser.add_argument("--after", type=int, default=1, metavar="N",
                        help="the networks show up from the N-th scan-results request on (default 1)")
    parser.add_argument("--events", action="store_true", help="send an event line before every reply")
    args = parser.parse_args()
    lines = [scan_line(name.encode(), flags, bssid=f"02:00:00:00:{i + 1:02x}:00")
             for i, (name, flags) in enumerate(args.network)]
    results = [SCAN_HEADER] * (max(args.after, 1) - 1) + [scan_results(*lines)]
    emu = WpaCtrlEmulator(results, event_before_reply=args.events).start()
    print(f"wpa_ctrl emulator listening at {emu.path}", flush=True)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()
    emu.stop()
    print(f"requests: {len(emu.requests)}", flush=True)



# ---------------------------------------------------------------------------------------------------
# Several interfaces in any control directory, with attached clients and scripted replies.

class WpaSupplicantEmulator:
    """wpa_supplicant's control sockets for several interfaces in ctrl_dir ("p2p-dev-wlan0", "wlan0",
    ...), written from the control protocol as wpa_supplicant documents it, not from any client.

    Each interface is a unix datagram socket at ctrl_dir/<name>. A request is answered with one
    datagram to the sender's address. ATTACH and DETACH ("OK\\n") add and drop the sender from the
    interface's event listeners; event(name, text) sends "<3>text" to them. Built-in replies: PING
    "PONG\\n"; a small network table behind ADD_NETWORK (next id), SET_NETWORK, ENABLE_NETWORK,
    DISABLE_NETWORK, REMOVE_NETWORK and LIST_NETWORKS ("FAIL\\n" for an id that is not there);
    STATUS from the interface's state; "OK\\n" for P2P_GROUP_ADD, P2P_GROUP_REMOVE, P2P_QUICK_CONNECT
    (which Debian's wpa_supplicant lacks), DISCONNECT and RECONNECT; P2P_CANCEL "OK\\n" once a join was
    asked for, "FAIL\\n" before (nothing to cancel); "UNKNOWN COMMAND\\n" otherwise.

    script(cmd, ...) takes precedence: for requests whose first word is cmd (and, when given, on the
    interface iface) it replies with reply, then sends events (pairs of interface and text), and
    adds or removes interfaces (a group interface appears on group start). Every request is kept in
    records as (interface, exact text)."""

    def __init__(self, ctrl_dir, ifaces=("p2p-dev-wlan0", "wlan0")):
        self.ctrl_dir = ctrl_dir
        self.records = []
        self.networks = {}  # id -> {"ssid": ..., "disabled": ...}
        self.next_id = 0
        self.state = {}
        self._socks = {}
        self._listeners = {}
        self._scripts = []
        self._cond = threading.Condition()
        self._initial = list(ifaces)
        self._thread = None
        self._stopping = False

    # -- interfaces -------------------------------------------------------------------------------
    def add_iface(self, name, state="DISCONNECTED"):
        os.makedirs(self.ctrl_dir, exist_ok=True)
        path = os.path.join(self.ctrl_dir, name)
        if os.path.exists(path):
            os.unlink(path)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.bind(path)
        s.setblocking(False)
        with self._cond:
            self._socks[name] = s
            self._listeners[name] = []
            self.state.setdefault(name, state)

    def remove_iface(self, name):
        with self._cond:
            s = self._socks.pop(name, None)
            self._listeners.pop(name, None)
        if s:
            s.close()
            path = os.path.join(self.ctrl_dir, name)
            if os.path.exists(path):
                os.unlink(path)

    def ifaces(self):
        with self._cond:
            return list(self._socks)

    def attached(self, name):
        with self._cond:
            return len(self._listeners.get(name, []))

    # -- scripting and events ---------------------------------------------------------------------
    def script(self, cmd, reply="OK\n", events=(), add=(), remove=(), iface=None, times=None, state=None,
               events_first=False):
        """events_first: the events go out before the reply, as wpa_supplicant sends those it
        raises while it handles the request."""
        with self._cond:
            self._scripts.append({"cmd": cmd.upper(), "reply": reply, "events": list(events), "add": list(add),
                                  "remove": list(remove), "iface": iface, "times": times, "state": state,
                                  "events_first": events_first})

    def event(self, name, text, priority=3):
        data = f"<{priority}>{text}".encode()
        with self._cond:
            s = self._socks.get(name)
            targets = list(self._listeners.get(name, []))
        for addr in targets:
            try:
                s.sendto(data, addr)
            except OSError:
                with self._cond:
                    if addr in self._listeners.get(name, []):
                        self._listeners[name].remove(addr)

    # -- link events, in wpa_supplicant's own forms ----------------------------------------------
    # A group this device runs (GO) or joined (client) comes up on the P2P device interface and
    # brings its group interface; stations join and leave a group this device owns; the station
    # interface connects to and leaves an access point.
    def group_started(self, group="p2p-wlan0-0", role="GO", ssid="DIRECT-0abcff", freq=2437,
                      passphrase="pass1234", go_dev_addr="02:11:22:33:44:55", dev="p2p-dev-wlan0"):
        self.add_iface(group)
        self.event(dev, f'P2P-GROUP-STARTED {group} {role} ssid="{ssid}" freq={freq} passphrase="{passphrase}" '
                        f"go_dev_addr={go_dev_addr}")

    def group_removed(self, group="p2p-wlan0-0", role="GO", reason="REQUESTED", dev="p2p-dev-wlan0"):
        self.event(dev, f"P2P-GROUP-REMOVED {group} {role} reason={reason}")
        self.remove_iface(group)

    def station_joined(self, mac, dev="p2p-dev-wlan0"):
        self.event(dev, f"AP-STA-CONNECTED {mac} p2p_dev_addr={mac}")

    def station_left(self, mac, dev="p2p-dev-wlan0"):
        self.event(dev, f"AP-STA-DISCONNECTED {mac} p2p_dev_addr={mac}")

    def connected(self, bssid="02:00:00:00:01:00", iface="wlan0"):
        self.event(iface, f"CTRL-EVENT-CONNECTED - Connection to {bssid} completed [id=0 id_str=]")

    def disconnected(self, bssid="02:00:00:00:01:00", reason=3, iface="wlan0"):
        self.event(iface, f"CTRL-EVENT-DISCONNECTED bssid={bssid} reason={reason}")

    # -- serving ----------------------------------------------------------------------------------
    def start(self):
        for name in self._initial:
            self.add_iface(name)
        self._stopping = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        """wpa_supplicant goes away: every socket closed and its path removed."""
        self._stopping = True
        if self._thread:
            self._thread.join(2.0)
            self._thread = None
        for name in self.ifaces():
            self.remove_iface(name)

    def _serve(self):
        import select
        while not self._stopping:
            with self._cond:
                socks = dict(self._socks)
            if not socks:
                time.sleep(0.02)
                continue
            try:
                ready, _, _ = select.select(list(socks.values()), [], [], 0.05)
            except (OSError, ValueError):
                continue
            for s in ready:
                name = next((n for n, x in socks.items() if x is s), None)
                try:
                    data, sender = s.recvfrom(4096)
                except OSError:
                    continue
                self._handle(name, s, data.decode(errors="replace"), sender)

    def _handle(self, name, s, cmd, sender):
        with self._cond:
            self.records.append((name, cmd))
            self._cond.notify_all()
        if not sender:
            return
        reply, after, before = self._reply_for(name, cmd, sender)
        for action in before:
            action()
        try:
            s.sendto(reply.encode() if isinstance(reply, str) else reply, sender)
        except OSError:
            pass
        for action in after:
            action()

    def _reply_for(self, name, cmd, sender):
        words = cmd.split(" ")
        verb = words[0].upper()
        with self._cond:
            for sc in self._scripts:
                if sc["cmd"] != verb or (sc["iface"] and sc["iface"] != name) or sc["times"] == 0:
                    continue
                if sc["times"] is not None:
                    sc["times"] -= 1
                after = []
                if sc["state"]:
                    self.state[name] = sc["state"]
                for n in sc["add"]:
                    after.append(lambda n=n: self.add_iface(n))
                for n in sc["remove"]:
                    after.append(lambda n=n: self.remove_iface(n))
                events = [lambda i=ev_iface, t=text: self.event(i, t) for ev_iface, text in sc["events"]]
                if sc["events_first"]:
                    return sc["reply"], after, events
                return sc["reply"], after + events, []
            if verb == "ATTACH":
                self._listeners.setdefault(name, []).append(sender)
                return "OK\n", [], []
            if verb == "DETACH":
                if sender in self._listeners.get(name, []):
                    self._listeners[name].remove(sender)
                return "OK\n", [], []
            if verb == "PING":
                return "PONG\n", [], []
            if verb == "STATUS":
                return f"wpa_state={self.state.get(name, 'DISCONNECTED')}\naddress=02:00:00:00:00:01\n", [], []
            if verb == "ADD_NETWORK":
                nid = self.next_id
                self.next_id += 1
                self.networks[nid] = {"ssid": "", "disabled": True}
                return f"{nid}\n", [], []
            if verb in ("SET_NETWORK", "ENABLE_NETWORK", "DISABLE_NETWORK", "REMOVE_NETWORK"):
                try:
                    nid = int(words[1])
                except (IndexError, ValueError):
                    return "FAIL\n", [], []
                if nid not in self.networks:
                    return "FAIL\n", [], []
                if verb == "SET_NETWORK":
                    if len(words) < 4:
                        return "FAIL\n", [], []
                    if words[2] == "ssid":
                        value = " ".join(words[3:])
                        self.networks[nid]["ssid"] = value[1:-1] if value.startswith('"') else value
                    if words[2] == "psk" and " ".join(words[3:]) == '""':
                        return "FAIL\n", [], []
                elif verb == "ENABLE_NETWORK":
                    self.networks[nid]["disabled"] = False
                elif verb == "DISABLE_NETWORK":
                    self.networks[nid]["disabled"] = True
                else:
                    del self.networks[nid]
                return "OK\n", [], []
            if verb == "LIST_NETWORKS":
                lines = ["network id / ssid / bssid / flags\n"]
                for nid, net in sorted(self.networks.items()):
                    flags = "[DISABLED]" if net["disabled"] else ""
                    lines.append(f"{nid}\t{net['ssid']}\tany\t{flags}\n")
                return "".join(lines), [], []
            if verb in ("P2P_GROUP_ADD", "P2P_GROUP_REMOVE", "P2P_QUICK_CONNECT", "DISCONNECT", "RECONNECT"):
                return "OK\n", [], []
            if verb == "P2P_CANCEL":
                # wpa_supplicant fails it when no group formation is under way to cancel.
                joining = any(c.upper().startswith("P2P_QUICK_CONNECT") for _, c in self.records)
                return ("OK\n" if joining else "FAIL\n"), [], []
            return "UNKNOWN COMMAND\n", [], []

    # -- what was asked ---------------------------------------------------------------------------
    def commands(self, name=None):
        with self._cond:
            return [c for n, c in self.records if name is None or n == name]

    def wait_for(self, predicate, timeout=5.0):
        with self._cond:
            if not self._cond.wait_for(lambda: predicate(self.records), timeout):
                raise AssertionError(f"not seen within {timeout}s; requests: {self.records}")


def serve_control(ctrl_dir, ifaces, inp=None, out=None):
    """Runs a WpaSupplicantEmulator driven by JSON lines on standard input, for C++ tests and
    benchmarks: each line is one operation, answered by one JSON line. Prints "ready" first.
    Operations: script (the keywords of script()), event (iface, text), the link events
    group_started, group_removed, station_joined, station_left, connected, disconnected (the
    keywords of the methods of the same names), add / remove (iface),
    records (all (interface, text) pairs so far), clear, attached (iface), wait_attached (iface,
    count, timeout), stop (wpa_supplicant gone), start (back, with the given ifaces)."""
    import json
    import sys
    inp = inp or sys.stdin
    out = out or sys.stdout
    emu = WpaSupplicantEmulator(ctrl_dir, ifaces).start()
    out.write("ready\n")
    out.flush()
    for line in inp:
        line = line.strip()
        if not line:
            continue
        req = json.loads(line)
        op = req.pop("op")
        answer = {"ok": True}
        if op == "script":
            req["events"] = [tuple(e) for e in req.get("events", [])]
            emu.script(**req)
        elif op == "event":
            emu.event(req["iface"], req["text"], req.get("priority", 3))
        elif op in ("group_started", "group_removed", "station_joined", "station_left", "connected",
                    "disconnected"):
            getattr(emu, op)(**req)
        elif op == "add":
            emu.add_iface(req["iface"], req.get("state", "DISCONNECTED"))
        elif op == "remove":
            emu.remove_iface(req["iface"])
        elif op == "set_state":
            with emu._cond:
                emu.state[req["iface"]] = req["state"]
        elif op == "records":
            answer["records"] = emu.commands()
            answer["ifaces"] = [n for n, _ in emu.records]
        elif op == "clear":
            with emu._cond:
                emu.records.clear()
        elif op == "attached":
            answer["count"] = emu.attached(req["iface"])
        elif op == "wait_attached":
            deadline = time.monotonic() + req.get("timeout", 10)
            while emu.attached(req["iface"]) < req.get("count", 1) and time.monotonic() < deadline:
                time.sleep(0.01)
            answer["count"] = emu.attached(req["iface"])
        elif op == "stop":
            emu.stop()
        elif op == "start":
            emu._initial = req.get("ifaces", list(ifaces))
            emu._listeners = {}
            emu.start()
        else:
            answer = {"ok": False, "error": f"unknown op {op}"}
        out.write(json.dumps(answer) + "\n")
        out.flush()
    emu.stop()


if __name__ == "__main__":
    main()
