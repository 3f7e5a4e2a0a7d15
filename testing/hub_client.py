"""A local program's side of the hub socket (/tmp/hovo_agent.socket): one JSON object per
sequenced packet, registration verbs, and waiting for what the hub delivers."""
import json
import select
import socket

from time_scale import TIME_SCALE  # stretches waits for something that should arrive

HUB_SOCKET = "/tmp/hovo_agent.socket"


def encode(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


class HubClient:
    def __init__(self, path=HUB_SOCKET):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.connect(path)

    def send_raw(self, data: bytes):
        self.sock.send(data)

    def send(self, obj):
        self.send_raw(encode(obj))

    def bind(self, address):
        self.send({"method": "bind", "address": address})

    def register(self, key):
        self.send({"method": "register", "key": key})

    def unregister(self, key=""):
        self.send({"method": "unregister", "key": key})

    def request(self, method, id, **params):
        """A request for the cloud: method first, then id, then the parameters."""
        self.send({"method": method, "id": id, **params})

    def recv_raw(self, timeout=3.0, size=65536):
        ready, _, _ = select.select([self.sock], [], [], timeout * TIME_SCALE)
        if not ready:
            raise TimeoutError(f"nothing from the hub in {timeout}s")
        data = self.sock.recv(size)
        if not data:
            raise ConnectionError("hub closed the connection")
        return data

    def recv(self, timeout=3.0):
        return json.loads(self.recv_raw(timeout))

    def nothing(self, timeout=0.3):
        """True when no packet arrives within timeout: a wait for nothing, so its plain time."""
        ready, _, _ = select.select([self.sock], [], [], timeout)
        return not ready

    def closed_by_hub(self, timeout=3.0):
        ready, _, _ = select.select([self.sock], [], [], timeout * TIME_SCALE)
        if not ready:
            return False
        try:
            return self.sock.recv(65536) == b""
        except ConnectionResetError:  # closed with our last packets unread
            return True

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
