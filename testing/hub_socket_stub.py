"""A stand-in for the hub's listening socket (/tmp/hovo_agent.socket): accepts the connections of
a hub client and lets a test read each packet the client sends and send it any bytes at all,
including packets the real hub would never pass on (several objects, text that is not JSON)."""
import os
import queue
import select
import socket
import threading

from hub_client import HUB_SOCKET


class StubConnection:
    def __init__(self, sock):
        self.sock = sock

    def recv_raw(self, timeout=3.0):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            raise TimeoutError(f"nothing from the client in {timeout}s")
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("client closed the connection")
        return data

    def nothing(self, timeout=0.3):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        return not ready

    def send_raw(self, data: bytes):
        self.sock.send(data)

    def close(self):
        self.sock.close()


class HubSocketStub:
    def __init__(self, path=HUB_SOCKET):
        if os.path.exists(path):
            os.unlink(path)
        self.path = path
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.listener.bind(path)
        self.listener.listen(4)
        self.accepted = queue.Queue()
        self.connections = []
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            c = StubConnection(conn)
            self.connections.append(c)
            self.accepted.put(c)

    def next_connection(self, timeout=3.0) -> StubConnection:
        try:
            return self.accepted.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no client connected in {timeout}s") from None

    def stop(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for c in self.connections:
            c.close()
        if os.path.exists(self.path):
            os.unlink(self.path)
