"""Emulator of the cloud client on 127.0.0.1 port 54322.

The hub keeps one TCP link to it. The wire is JSON objects written back to back with no
delimiter, both ways. The emulator finds object boundaries itself (braces outside strings), keeps
every object it receives with its raw text, answers requests by id as a test scripts it, pushes
requests and notifications, can cut one object across two writes or put several in one, and can
drop and restore the link.

With per_request=True it serves callers that open one connection per request instead (the
interconnect runtime): each connection's request is answered as reply_style says and the
connection is then closed. With shared=True it serves both at once, as the real cloud client
does on a gateway: the first connection is the hub's link, and every connection made while that
link is up is one caller's request, answered and closed without touching the link. drop() makes
the port refuse connections. CertIssuer is a test CA made with the openssl command that answers
the certificate requests.
"""
import base64
import json
import os
import queue
import socket
import subprocess
import threading
import time

from program import TIME_SCALE

CLOUD_HOST = "127.0.0.1"
CLOUD_PORT = 54322


def encode(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


class ObjectSplitter:
    """Cuts a byte stream of concatenated JSON objects into the raw bytes of each object."""

    def __init__(self):
        self.buf = bytearray()
        self.depth = 0
        self.in_string = False
        self.escape = False
        self.pos = 0  # scan position in buf

    def feed(self, data):
        self.buf += data
        out = []
        while self.pos < len(self.buf):
            c = self.buf[self.pos]
            self.pos += 1
            if self.in_string:
                if self.escape:
                    self.escape = False
                elif c == 0x5C:  # backslash
                    self.escape = True
                elif c == 0x22:
                    self.in_string = False
            elif c == 0x22:
                self.in_string = True
            elif c == 0x7B:
                self.depth += 1
            elif c == 0x7D:
                self.depth -= 1
                if self.depth == 0:
                    out.append(bytes(self.buf[:self.pos]).strip())
                    del self.buf[:self.pos]
                    self.pos = 0
        return out


class Received:
    """One object the hub sent: parsed form and the exact text."""

    def __init__(self, raw):
        self.raw = raw
        self.obj = json.loads(raw)

    def __repr__(self):
        return f"Received({self.raw!r})"


class CloudEmulator:
    def __init__(self, host=CLOUD_HOST, port=CLOUD_PORT, per_request=False, shared=False):
        self.addr = (host, port)
        self.per_request = per_request
        self.shared = shared
        # How a per-request connection is answered: "whole" in one write, "split" in two writes
        # split_pause apart, "silent" never (the connection stays open until the caller closes
        # it), "hangup" by closing without a reply.
        self.reply_style = "whole"
        self.split_pause = 0.2
        self.received = queue.Queue()
        self.answers = {}  # method -> dict of members, or callable(request) -> reply dict or None
        self.connections = 0
        self._listener = None
        self._conn = None
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._stopping = False
        self._accept_thread = None
        self._reading = threading.Event()
        self._reading.set()
        self._send_lock = threading.Lock()  # scripted answers and pushes never interleave

    # -- life cycle ---------------------------------------------------------------------------
    def start(self):
        self._stopping = False
        self._listen()
        return self

    def _listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(self.addr)
        s.listen(4)
        self._listener = s
        self._accept_thread = threading.Thread(target=self._accept_loop, args=(s,), daemon=True)
        self._accept_thread.start()

    def _accept_loop(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                # Beside a shared link, a caller's one-request connection leaves the link alone.
                beside = self.shared and self._conn is not None
                if not beside:
                    if self._conn is not None and not self.per_request:
                        self._conn.close()
                    self._conn = conn
                    self.connections += 1
                    self._changed.notify_all()
            threading.Thread(target=self._read_loop, args=(conn, self.per_request or beside), daemon=True).start()

    def _read_loop(self, conn, per_request):
        splitter = ObjectSplitter()
        while True:
            self._reading.wait()
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                with self._lock:
                    if self._conn is conn:
                        self._conn = None
                    self._changed.notify_all()
                return
            for raw in splitter.feed(data):
                item = Received(raw)
                self.received.put(item)
                if per_request:
                    if self._answer_once(conn, item.obj):
                        return
                else:
                    self._auto_answer(conn, item.obj)

    def _auto_answer(self, conn, request):
        answer = self.answers.get(request.get("method")) if isinstance(request, dict) else None
        if answer is None or not isinstance(request.get("id"), int):
            return
        reply = answer(request) if callable(answer) else {"id": request["id"], **answer}
        if reply is not None:
            try:
                with self._send_lock:
                    conn.sendall(encode(reply))
            except OSError:
                pass

    def _answer_once(self, conn, request):
        """Answers the one request of a per-request connection; True when the connection is
        closed."""
        style = self.reply_style
        if style == "silent":
            return False
        reply = None
        answer = self.answers.get(request.get("method")) if isinstance(request, dict) else None
        if style != "hangup" and answer is not None:
            reply = answer(request) if callable(answer) else {"id": request.get("id"), **answer}
        try:
            if reply is not None:
                data = reply if isinstance(reply, (bytes, bytearray)) else encode(reply)
                if style == "split":
                    conn.sendall(data[:len(data) // 2])
                    time.sleep(self.split_pause)
                    conn.sendall(data[len(data) // 2:])
                else:
                    conn.sendall(data)
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()
        with self._lock:
            if self._conn is conn:
                self._conn = None
            self._changed.notify_all()
        return True

    def stop(self):
        self.drop()

    def drop(self):
        """Closes the link and stops listening: the hub's re-dials fail until restore()."""
        with self._lock:
            if self._listener is not None:
                try:
                    self._listener.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self._listener.close()
                self._listener = None
            if self._conn is not None:
                try:
                    self._conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self._conn.close()
                self._conn = None
            self._changed.notify_all()

    def restore(self):
        """Listens again, so the hub's next re-dial gets through."""
        self._listen()

    def pause_reading(self):
        """Stops reading the link, so the hub's sends back up (after the current read)."""
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    # -- waiting ------------------------------------------------------------------------------
    def wait_connected(self, timeout=3.0, count=1):
        """Waits until the hub has connected count times in all and the link is up."""
        deadline = time.monotonic() + timeout * TIME_SCALE
        with self._lock:
            while not (self._conn is not None and self.connections >= count):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"hub did not connect (connections={self.connections})")
                self._changed.wait(left)

    def wait_disconnected(self, timeout=3.0):
        deadline = time.monotonic() + timeout * TIME_SCALE
        with self._lock:
            while self._conn is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("hub kept the link")
                self._changed.wait(left)

    @property
    def connected(self):
        with self._lock:
            return self._conn is not None

    def next(self, timeout=3.0) -> Received:
        """The next object the hub sent."""
        try:
            return self.received.get(timeout=timeout * TIME_SCALE)
        except queue.Empty:
            raise TimeoutError(f"nothing from the hub in {timeout}s") from None

    def nothing(self, timeout=0.3):
        """True when no message arrives within timeout: a wait for nothing, so its plain time."""
        try:
            item = self.received.get(timeout=timeout)
        except queue.Empty:
            return True
        self.received.put(item)
        return False

    # -- scripting answers and pushing --------------------------------------------------------
    def answer(self, method, reply):
        """Answers every request of method (an object with an integer id): reply is a dict of
        members written after the id, or a callable(request) returning the whole reply (in
        per-request mode also raw bytes)."""
        self.answers[method] = reply

    def send_raw(self, data: bytes):
        with self._lock:
            conn = self._conn
        if conn is None:
            raise ConnectionError("no link to the hub")
        with self._send_lock:
            conn.sendall(data)

    def send(self, *objs):
        """Writes the objects in one write (two objects in one write come as one read)."""
        self.send_raw(b"".join(encode(o) for o in objs))

    def send_split(self, obj, at=None, pause=0.2):
        """Writes one object in two parts with a pause between them."""
        data = encode(obj) if not isinstance(obj, (bytes, bytearray)) else bytes(obj)
        at = len(data) // 2 if at is None else at
        self.send_raw(data[:at])
        time.sleep(pause)
        self.send_raw(data[at:])


def _openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True).stdout


class CertIssuer:
    """A P-256 test CA made with the openssl command. It answers "_sync.rux_lv2_cert" with its own
    certificate and "_sync.rux_get_cert" with a certificate for the Base64 PEM request in
    params.csr, signed with ecdsa-with-SHA256 and keeping the request's subject."""

    def __init__(self, workdir, cn="rux-test-ca", days=30):
        self.dir = workdir
        os.makedirs(workdir, exist_ok=True)
        self.key = os.path.join(workdir, "ca.key")
        self.cert = os.path.join(workdir, "ca.pem")
        self.serial = 1
        _openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", self.key)
        _openssl("req", "-new", "-x509", "-key", self.key, "-subj", "/CN=" + cn, "-days", str(days), "-sha256",
                 "-out", self.cert)
        with open(self.cert) as f:
            self.pem = f.read()
        self.requests = []  # signing requests received, PEM

    def sign(self, csr_pem, days=30):
        path = os.path.join(self.dir, "req%d.pem" % self.serial)
        with open(path, "w") as f:
            f.write(csr_pem)
        self.serial += 1
        return _openssl("x509", "-req", "-in", path, "-CA", self.cert, "-CAkey", self.key, "-set_serial",
                        str(self.serial), "-days", str(days), "-sha256").decode()

    def serve(self, emulator):
        emulator.answer("_sync.rux_lv2_cert", lambda req: {"id": req.get("id"), "code": 0, "message": "ok",
                                                           "result": {"cert": self.pem}})

        def get_cert(req):
            csr = base64.b64decode(req["params"]["csr"]).decode()
            self.requests.append(csr)
            return {"id": req.get("id"), "code": 0, "message": "ok", "result": {"cert": self.sign(csr)}}

        emulator.answer("_sync.rux_get_cert", get_cert)
