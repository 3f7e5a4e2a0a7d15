"""The first flight of a DTLS 1.2 handshake, written by hand from RFC 6347: a ClientHello, the
server's HelloVerifyRequest with its cookie, and the ClientHello again with the cookie, answered
by a ServerHello. Enough to play a LAN peer that opens handshakes and never finishes them, and to
see whether a server still answers a newcomer; no keys are ever agreed."""
import os
import socket
import struct
import time

CT_HANDSHAKE = 22
DTLS12 = 0xFEFD
HT_CLIENT_HELLO = 1
HT_SERVER_HELLO = 2
HT_HELLO_VERIFY_REQUEST = 3
# TLS_PSK_WITH_AES_128_CCM_8, then the empty renegotiation-info signal.
SUITES = (0xC0A8, 0x00FF)


def client_hello(cookie=b"", random=None, message_seq=0, record_seq=0, first_fragment=False):
    """A ClientHello record; with first_fragment only the first half of its body, as a fragment."""
    random = random if random is not None else os.urandom(32)
    suites = b"".join(struct.pack("!H", s) for s in SUITES)
    body = (struct.pack("!H", DTLS12) + random + b"\x00" + bytes([len(cookie)]) + cookie
            + struct.pack("!H", len(suites)) + suites + b"\x01\x00")
    n = len(body)
    if first_fragment:
        body = body[:n // 2]
    handshake = (bytes([HT_CLIENT_HELLO]) + n.to_bytes(3, "big") + struct.pack("!H", message_seq)
                 + (0).to_bytes(3, "big") + len(body).to_bytes(3, "big") + body)
    return (bytes([CT_HANDSHAKE]) + struct.pack("!H", DTLS12) + struct.pack("!H", 0)
            + record_seq.to_bytes(6, "big") + struct.pack("!H", len(handshake)) + handshake)


def handshake_types(datagram):
    """(type, body) of every handshake message in the datagram's records (unencrypted epoch 0)."""
    out = []
    pos = 0
    while pos + 13 <= len(datagram):
        ctype = datagram[pos]
        length = struct.unpack_from("!H", datagram, pos + 11)[0]
        record = datagram[pos + 13:pos + 13 + length]
        pos += 13 + length
        if ctype != CT_HANDSHAKE or len(record) < 12:
            continue
        n = int.from_bytes(record[1:4], "big")
        out.append((record[0], record[12:12 + n]))
    return out


def cookie_of(datagram):
    """The cookie of a HelloVerifyRequest in the datagram, or None."""
    for htype, body in handshake_types(datagram):
        if htype == HT_HELLO_VERIFY_REQUEST and len(body) >= 3 and len(body) >= 3 + body[2]:
            return body[3:3 + body[2]]
    return None


def half_open(host, port, ports, source="0.0.0.0", first_fragment=False):
    """One ClientHello (or its first fragment) from each of `ports` fresh sockets, never followed
    up. The sockets are returned open (their answers unread) so the source ports stay taken."""
    socks = []
    for _ in range(ports):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((source, 0))
        s.sendto(client_hello(first_fragment=first_fragment), (host, port))
        socks.append(s)
    return socks


def cookie_returning(host, port, ports, source="0.0.0.0", timeout=2.0):
    """From each of `ports` fresh sockets a ClientHello, and once the HelloVerifyRequest comes the
    ClientHello with its cookie, then nothing more: a peer that proves its address and leaves the
    handshake half open. Returns the sockets, open."""
    socks = []
    for _ in range(ports):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((source, 0))
        s.settimeout(timeout)
        random = os.urandom(32)
        s.sendto(client_hello(random=random), (host, port))
        try:
            cookie = cookie_of(s.recv(4096))
        except socket.timeout:
            cookie = None
        if cookie is not None:
            s.sendto(client_hello(cookie=cookie, random=random, message_seq=1, record_seq=1), (host, port))
        socks.append(s)
    return socks


def newcomer(host, port, timeout, source="0.0.0.0"):
    """Seconds a fresh peer needs to get from its ClientHello to the server's ServerHello, or None
    when none comes within `timeout` seconds. Every HelloVerifyRequest is answered with its
    cookie; a hello without an answer is sent again every half second."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    start = time.monotonic()
    end = start + timeout
    try:
        random = os.urandom(32)
        hello = client_hello(random=random)
        cookie = None
        seq = 0
        next_send = 0.0
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_send:
                s.sendto(hello, (host, port))
                next_send = now + 0.5
            s.settimeout(max(0.01, min(next_send, end) - time.monotonic()))
            try:
                data = s.recv(4096)
            except socket.timeout:
                continue
            found = cookie_of(data)
            if found is not None and found != cookie:
                # Each HelloVerifyRequest is answered with its cookie (a server may ask twice).
                cookie = found
                seq += 1
                hello = client_hello(cookie=cookie, random=random, message_seq=seq, record_seq=seq)
                next_send = 0.0
                continue
            if any(t == HT_SERVER_HELLO for t, _ in handshake_types(data)):
                return time.monotonic() - start
        return None
    finally:
        s.close()
