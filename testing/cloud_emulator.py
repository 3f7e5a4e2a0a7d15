"""Emulator of the cloud client that the hub keeps one TCP link to (127.0.0.1 port 54322).

The wire is JSON objects written back to back with no delimiter, both ways. The emulator finds
object boundaries itself (braces outside strings), keeps every object it receives with its raw
text, answers requests by id as a test scripts it, pushes requests and notifications, can cut
one object across two writes or put several in one, and can drop and restore the link.
"""
import json
import queue
import socket
import threading
import time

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
    def __init__(self, host=CLOUD_HOST, port=CLOUD_PORT):
        self.addr = (host, port)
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
                if self._conn is not None:
                    self._conn.close()
                self._conn = conn
                self.connections += 1
                self._changed.notify_all()
            threading.Thread(target=self._read_loop, args=(conn,), daemon=True).start()

    def _read_loop(self, conn):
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
        deadline = time.monotonic() + timeout
        with self._lock:
            while not (self._conn is not None and self.connections >= count):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"hub did not connect (connections={self.connections})")
                self._changed.wait(left)

    def wait_disconnected(self, timeout=3.0):
        deadline = time.monotonic() + timeout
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
            return self.received.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"nothing from the hub in {timeout}s") from None

    def nothing(self, timeout=0.3):
        try:
            item = self.received.get(timeout=timeout)
        except queue.Empty:
            return True
        self.received.put(item)
        return False

    # -- scripting answers and pushing --------------------------------------------------------
    def answer(self, method, reply):
        """Answers every request of method (an object with an integer id): reply is a dict of
        members written after the id, or a callable(request) returning the whole reply."""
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
