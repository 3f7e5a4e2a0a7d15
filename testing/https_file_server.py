"""A local HTTPS file server for download tests: serves the files of one folder over TLS on
127.0.0.1 with a certificate the test made, counts the requests per path, and can stall: a path
registered with stall(path, after) sends the headers and the first `after` bytes, then holds the
connection open without sending more until the server stops."""
import os
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class HttpsFileServer:
    def __init__(self, root, cert, key, port=0):
        self.root = root
        self.requests = {}
        self._stalls = {}
        self._stop = threading.Event()
        self._lock = threading.Lock()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                with owner._lock:
                    owner.requests[path] = owner.requests.get(path, 0) + 1
                local = os.path.join(owner.root, os.path.basename(path))
                if not os.path.isfile(local):
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                with open(local, "rb") as f:
                    data = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                after = owner._stalls.get(path)
                if after is None:
                    self.wfile.write(data)
                    return
                self.wfile.write(data[:after])
                self.wfile.flush()
                owner._stop.wait()

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def finish_request(self, request, client_address):
                # The handshake runs in the connection's own thread, so a client that gives up
                # during it never holds up the accepting loop.
                try:
                    request = ctx.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError):
                    return
                super().finish_request(request, client_address)

        self.httpd = Server(("127.0.0.1", port), Handler)
        self.port = self.httpd.server_address[1]
        self._started = False
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def start(self):
        self._started = True
        self._thread.start()
        return self

    def stall(self, path, after):
        self._stalls[path] = after

    def count(self, path):
        with self._lock:
            return self.requests.get(path, 0)

    def url(self, name, host="localhost"):
        return f"https://{host}:{self.port}/{name}"

    def stop(self):
        self._stop.set()
        if self._started:
            self.httpd.shutdown()
        self.httpd.server_close()


if __name__ == "__main__":
    # https_file_server.py ROOT CERT KEY: serves ROOT until killed; prints the port first.
    import sys
    srv = HttpsFileServer(sys.argv[1], sys.argv[2], sys.argv[3]).start()
    print(srv.port, flush=True)
    threading.Event().wait()
