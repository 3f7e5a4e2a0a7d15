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
    """Runs the emulator by hand (inside testing/nsrun --tmpfs /run) until interrupted."""
    import argparse
    import signal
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


if __name__ == "__main__":
    main()
