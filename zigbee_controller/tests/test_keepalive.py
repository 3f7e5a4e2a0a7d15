"""The MQTT keep-alive against a broker that accepts the controller and then falls silent: no ping
response and no message ever comes back. The client sends its keep-alive ping when it has received
nothing for the 30 s interval (its own broker pings keep the sending side busy), and when that ping
stays unanswered for another interval it drops the connection and opens a new one within a second.
The broker here is a stand-in speaking hand-built MQTT 3.1.1 packets, so the test sees every packet
and when it came."""
import socket
import struct
import threading
import time

from conftest import Ostrel
from program import TIME_SCALE

CONNECT, CONNACK, PUBLISH, SUBSCRIBE, SUBACK, PINGREQ = 1, 2, 3, 8, 9, 12
CLOSED = "closed"


class SilentBroker:
    """Acknowledges CONNECT and SUBSCRIBE, answers nothing else; records (time, connection, type)."""

    def __init__(self):
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 1883))
        self.srv.listen(4)
        self.events = []
        self.last_sent = {}  # connection number -> time of the broker's last packet on it
        self.cond = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        n = 0
        while True:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                return
            n += 1
            threading.Thread(target=self._serve, args=(conn, n), daemon=True).start()

    def _record(self, n, kind):
        with self.cond:
            self.events.append((time.monotonic(), n, kind))
            self.cond.notify_all()

    def _send(self, conn, n, data):
        conn.sendall(data)
        self.last_sent[n] = time.monotonic()

    def _serve(self, conn, n):
        f = conn.makefile("rb")
        try:
            while True:
                head = f.read(1)
                if not head:
                    break
                length, shift = 0, 0
                while True:
                    b = f.read(1)[0]
                    length |= (b & 0x7F) << shift
                    shift += 7
                    if not b & 0x80:
                        break
                body = f.read(length)
                kind = head[0] >> 4
                self._record(n, kind)
                if kind == CONNECT:
                    self._send(conn, n, bytes((CONNACK << 4, 2, 0, 0)))
                elif kind == SUBSCRIBE:
                    granted, i = b"", 2
                    while i < len(body):
                        (tlen,) = struct.unpack(">H", body[i:i + 2])
                        i += 2 + tlen + 1
                        granted += b"\x00"
                    self._send(conn, n, bytes((SUBACK << 4, 2 + len(granted))) + body[:2] + granted)
        except (OSError, IndexError):
            pass
        self._record(n, CLOSED)
        conn.close()

    def wait(self, n, kind, timeout):
        """Time of the first packet of that kind on connection n (or of its close)."""
        def find():
            return next((t for t, c, k in self.events if c == n and k == kind), None)
        with self.cond:
            self.cond.wait_for(lambda: find() is not None, timeout)
            at = find()
        assert at is not None, "no %s on connection %d: %s" % (kind, n, self.events)
        return at

    def close(self):
        self.srv.close()


def test_silent_broker_gets_a_keepalive_ping_then_a_new_connection():
    broker = SilentBroker()
    p = Ostrel(conf_text="chip:efr32mg\ndataPath:/data/zigbee\n", args=["-d"])
    try:
        broker.wait(1, CONNECT, timeout=10 * TIME_SCALE)
        p.wait_for(r"msoquitto connet result:0")
        ping = broker.wait(1, PINGREQ, timeout=40 * TIME_SCALE)
        quiet = ping - broker.last_sent[1]
        # Never early (the client counts whole seconds, so 29 s at the least), late only by what a
        # loaded machine delays the daemon's timer.
        assert 29 <= quiet <= 31 + 2 * TIME_SCALE, quiet
        assert all(k in (CONNECT, SUBSCRIBE, PUBLISH, PINGREQ) for _, c, k in broker.events if c == 1), broker.events
        closed = broker.wait(1, CLOSED, timeout=40 * TIME_SCALE)
        assert 29 <= closed - ping <= 31 + 2 * TIME_SCALE, closed - ping
        again = broker.wait(2, CONNECT, timeout=5 * TIME_SCALE)
        assert again - closed <= 1.5 + TIME_SCALE, again - closed
        broker.wait(2, SUBSCRIBE, timeout=5 * TIME_SCALE)
        assert p.alive()
    finally:
        p.stop()
        broker.close()
