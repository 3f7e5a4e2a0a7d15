"""A phone's side of the app connection protocol, connecting (Phone) or advertising (Advertiser): its own coding of the
ConnectionProto messages (proto3 wire format written by hand) and of their JSON forms, and its own
cryptography (python3-cryptography): P-256 ECDH with DER SubjectPublicKeyInfo keys, the pairing
derivations over HMAC-SHA-512, AES-256-ECB with PKCS#7 padding for the challenge and the channel.

A peer of version 1.4 or later speaks protobuf; an older one JSON. Device information and the
request object are JSON for every peer. Phone keeps what the connecting side keeps: its key pair,
the long-term key, the last challenge, and its own send stamps (milliseconds, never repeated).
Advertiser keeps what the advertising side keeps for one connecting peer: the last pairing
request, the kept authentication answer, the key, and the last message and payload stamps."""
import base64
import hmac
import hashlib
import json
import os

from cryptography.hazmat.primitives import padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from phone_peer.protowire import bytes_field, fields, int_field, key, varint

VERSION = 0x106
# The pairing protocol's fixed HMAC key, the same on every device (a salt, not a secret).
PAIRING_SALT = bytes([0x5A, 0x65, 0x62, 0x50, 0x61, 0x69, 0x72, 0x2D,
                      0x4B, 0x36, 0x31, 0xA7, 0x3C, 0x0E, 0x91, 0xD4])

ATTR_PAIR, ATTR_CONN_MSG, ATTR_PAYLOAD, ATTR_DEVICE_INFO, ATTR_AUTH = 8, 9, 11, 12, 13

# Message schemas: field number -> (name, kind); 'i' varint (int32/int64), 's' string, 'b' bytes,
# 'm' embedded message.
CONNECTION_MSG = {1: ("ver", "i"), 2: ("ts", "i"), 3: ("payload", "b"), 4: ("msg", "s")}
PAYLOAD_MSG = {1: ("ver", "i"), 2: ("ts", "i"), 3: ("payload", "s")}
PAIR_WRITE = {1: ("ver", "i"), 2: ("Pa", "s"), 3: ("Na", "s"), 4: ("idHash", "b")}
PAIR_READ = {1: ("ver", "i"), 2: ("Pb", "s"), 3: ("Nb", "s"), 4: ("Cb", "s")}
AUTH_WRITE = {1: ("data", "s"), 2: ("idHash", "b")}
AUTH_READ = {1: ("response", "s")}
IP_SUB = {1: ("macAddr", "s"), 2: ("ipv4Addr", "s"), 3: ("ipv6Addr", "s")}
CONN_SETTING = {1: ("commType", "i"), 3: ("ip", "m")}
CURR_SETTING = {1: ("appPrivSetting", "b"), 2: ("connSetting", "m")}
SUBS = {("connSetting", "m"): CONN_SETTING, ("ip", "m"): IP_SUB}


def encode(schema, msg):
    out = bytearray()
    for number in sorted(schema):
        name, kind = schema[number]
        if name not in msg:
            continue
        value = msg[name]
        if kind == "i":
            out += int_field(number, value)
            continue
        if kind == "m":
            value = encode(SUBS[(name, kind)], value)
        elif kind == "s":
            value = value.encode()
        out += bytes_field(number, value)
    return bytes(out)


def decode(schema, data):
    """Known fields by name, unknown ones skipped; ValueError for a broken message."""
    msg = {}
    for number, wire, value in fields(data, fixed=False):
        if wire == 0 and value >= 1 << 63:
            value -= 1 << 64
        if number in schema:
            name, kind = schema[number]
            if kind == "s":
                value = value.decode()
            elif kind == "m":
                value = decode(SUBS[(name, kind)], value)
            msg[name] = value
    return msg


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text.replace("\n", ""))


def aes_encrypt(key, data):
    padder = padding.PKCS7(128).padder()
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(padder.update(data) + padder.finalize()) + enc.finalize()


def aes_decrypt(key, data):
    dec = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(dec.update(data) + dec.finalize()) + unpadder.finalize()


def curr_setting(protobuf, comm_type=2, ipv4="", prv=b""):
    """The connecting app's current setting (an IP link) in the peer's form."""
    if protobuf:
        conn = {"commType": comm_type}
        if comm_type == 2:
            conn["ip"] = {"ipv4Addr": ipv4}
        return encode(CURR_SETTING, {"appPrivSetting": prv, "connSetting": conn})
    names = {1: "COMM_TYPE_BT", 2: "COMM_TYPE_IP", 4: "COMM_TYPE_WIFI_P2P", 8: "COMM_TYPE_WIFI_SOFTAP"}
    obj = {"commType": names.get(comm_type, "COMM_TYPE_NONE")}
    if ipv4:
        obj["IP_IPV4_ADDR"] = ipv4
    if prv:
        obj["appPrivSetting"] = prv.decode()
    return json.dumps(obj, separators=(",", ":"), sort_keys=True).encode()


class Phone:
    """The connecting device's protocol state towards one advertising peer."""

    def __init__(self, name, id_hash, version=(1, 6)):
        self.name, self.id_hash, self.version = name, id_hash, version
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.public = self.key.public_key().public_bytes(serialization.Encoding.DER,
                                                         serialization.PublicFormat.SubjectPublicKeyInfo)
        self.ltk = b""
        self.compare_value = b""
        self.challenge = b""
        self.last_ts = 0
        self.encrypted = False

    @property
    def protobuf(self):
        return self.version >= (1, 4)

    def _secret(self, peer_der):
        peer = serialization.load_der_public_key(peer_der)
        return self.key.exchange(ec.ECDH(), peer)

    def derive_key(self, info, extra, peer_der):
        prk = hmac.new(PAIRING_SALT, self._secret(peer_der), hashlib.sha512).digest()
        return hmac.new(prk, b"ZebConnect" + info + extra, hashlib.sha512).digest()

    def derive_with_keys(self, nonce, extra, peer_der):
        n = nonce or bytes(8)
        return hmac.new(self._secret(peer_der), self.public + peer_der + n + extra, hashlib.sha512).digest()

    def stamp(self, now_ms):
        """The send stamp: the clock, or the last stamp plus one when the clock has not moved."""
        self.last_ts = max(now_ms, self.last_ts + 1)
        return self.last_ts

    # ---- writes and their answers ----
    def device_info(self, tes=False):
        return json.dumps({"name": self.name, "idHash": self.id_hash[:3], "tes": tes, "type": 9,
                           "ver": self.version[0] << 8 | self.version[1], "fullBasic": True},
                          separators=(",", ":")).encode()

    def pair_write(self, target_short, na=None):
        self.na = na if na is not None else os.urandom(16)
        if self.protobuf:
            return encode(PAIR_WRITE, {"Pa": b64(self.public), "Na": b64(self.na), "idHash": target_short})
        return json.dumps({"Pa": b64(self.public), "Na": b64(self.na)}).encode()

    def pair_answer(self, answer):
        """Checks the confirmation and derives the key; the key, or None when pairing failed."""
        if not answer:
            return None
        msg = decode(PAIR_READ, answer) if self.protobuf else json.loads(answer)
        pb, nb, cb = (unb64(msg.get(k, "")) for k in ("Pb", "Nb", "Cb"))
        if not (pb and nb and cb):
            return None
        if not hmac.compare_digest(cb, self.derive_with_keys(b"", nb, pb)):
            return None
        # The compare number the user sees matches the other side's: the same empty-nonce value.
        self.compare_value = cb
        self.nb = nb
        self.ltk = self.derive_key(self.na, nb, pb)[:32]
        return self.ltk

    def auth_write(self, target_short, first_byte=None, size=15, key=None):
        body = bytearray(os.urandom(12)) + self_short(target_short)
        if first_byte is not None:
            body[0] = first_byte
        self.challenge = bytes(body[:size]) if size <= 15 else bytes(body) + bytes(size - 15)
        data = b64(aes_encrypt(key or self.ltk, self.challenge))
        if self.protobuf:
            return encode(AUTH_WRITE, {"data": data, "idHash": target_short})
        return json.dumps({"data": data}).encode()

    def auth_answer(self, answer):
        if not answer:
            return False
        msg = decode(AUTH_READ, answer) if self.protobuf else json.loads(answer)
        res = unb64(msg.get("response", msg.get("res", "")))
        if not res:
            return False
        plain = bytearray(aes_decrypt(self.ltk, res))
        if len(plain) != 15:
            return False
        plain[0] = (plain[0] - 1) & 0xFF
        ok = bytes(plain) == self.challenge
        self.encrypted = self.encrypted or ok
        return ok

    def request(self, now_ms, curr, target):
        def wrap(setting):
            return b64(aes_encrypt(self.ltk, setting) if self.encrypted else setting)
        payload = json.dumps({"name": self.name, "idHash": self.id_hash, "currSetting": wrap(curr),
                              "targetSetting": wrap(target), "security": 2, "connLevel": "Auto"})
        return self.conn_msg("MSG_CON_REQUEST_CONNECTION", payload, now_ms)

    def conn_msg(self, name, payload, now_ms):
        ts = self.stamp(now_ms)
        if self.protobuf:
            return encode(CONNECTION_MSG, {"ver": VERSION, "ts": ts, "payload": payload.encode(), "msg": name})
        obj = {"msg": name, "ver": VERSION, "ts": ts}
        if payload:
            obj["payload"] = payload
        return json.dumps(obj).encode()

    def payload(self, data, now_ms):
        """A payload write, encrypted while the channel is."""
        ts = self.stamp(now_ms)
        if self.protobuf:
            value = encode(PAYLOAD_MSG, {"ver": VERSION, "ts": ts, "payload": b64(data)})
        else:
            value = json.dumps({"ver": VERSION, "ts": ts, "payload": b64(data)}).encode()
        return aes_encrypt(self.ltk, value) if self.encrypted else value

    # ---- what the advertising side notifies ----
    def read_conn_msg(self, value):
        """(name, ts) of a notified connection message; None when it does not decode."""
        try:
            if self.protobuf:
                msg = decode(CONNECTION_MSG, value)
                return msg.get("msg", ""), msg.get("ts", 0)
            msg = json.loads(value)
            return msg.get("msg", ""), msg.get("ts", 0)
        except (ValueError, UnicodeDecodeError):
            return None

    def read_payload(self, value):
        """(bytes, ts) of a notified payload (decrypted while the channel is encrypted)."""
        if self.encrypted:
            value = aes_decrypt(self.ltk, value)
        msg = decode(PAYLOAD_MSG, value) if self.protobuf else json.loads(value)
        return unb64(msg.get("payload", "")), msg.get("ts", 0)


def self_short(target_short):
    """The challenge's last three bytes: the first three characters of the server's id hash."""
    return bytearray(target_short[:3])


def supp_setting(comm_type=2, ipv4=""):
    """The advertising app's supported settings (protobuf): one connection setting."""
    conn = encode(CONN_SETTING, {"commType": comm_type, "ip": {"ipv4Addr": ipv4}} if comm_type == 2
                  else {"commType": comm_type})
    return bytes_field(2, key(1, 2) + varint(len(conn)) + conn)  # written even when empty


class Advertiser:
    """The advertising device's protocol state towards one connecting peer of version 1.4 or
    later (protobuf). A fault makes it misbehave on purpose: "wrong_cb" answers pairing with a
    confirmation value that does not match, "empty" answers the pairing read with nothing."""

    def __init__(self, short):
        self.short = short
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.public = self.key.public_key().public_bytes(serialization.Encoding.DER,
                                                         serialization.PublicFormat.SubjectPublicKeyInfo)
        self.nb = os.urandom(16)
        self.pa = self.na = None
        self.ltk = b""
        self.compare_number = ""
        self.answer = b""
        self.tes = False
        self.fault = None
        self.last_ts = 0
        self.last_msg = None
        self.last_payload_ts = None

    def _secret(self, peer_der):
        return self.key.exchange(ec.ECDH(), serialization.load_der_public_key(peer_der))

    def stamp(self, now_us):
        self.last_ts = max(now_us, self.last_ts + 1)
        return self.last_ts

    def on_pair_write(self, value):
        """Keeps Pa and Na of a request naming this device; False when it was not taken."""
        try:
            msg = decode(PAIR_WRITE, value)
            if msg.get("idHash") and msg["idHash"] != self.short:
                return False
            pa, na = unb64(msg.get("Pa", "")), unb64(msg.get("Na", ""))
        except (ValueError, UnicodeDecodeError):
            return False
        if not (pa and na):
            return False
        self.pa, self.na = pa, na
        return True

    def pair_read(self):
        if self.fault == "empty" or self.pa is None:
            return b""
        secret = self._secret(self.pa)
        # The peer's key first (role 0), an empty nonce as eight zero bytes.
        cb = hmac.new(secret, self.pa + self.public + bytes(8) + self.nb, hashlib.sha512).digest()
        self.compare_number = cb[:3].hex()
        if self.fault == "wrong_cb":
            cb = bytes([cb[0] ^ 1]) + cb[1:]
        else:
            prk = hmac.new(PAIRING_SALT, secret, hashlib.sha512).digest()
            self.ltk = hmac.new(prk, b"ZebConnect" + self.na + self.nb, hashlib.sha512).digest()[:32]
        return encode(PAIR_READ, {"Pb": b64(self.public), "Nb": b64(self.nb), "Cb": b64(cb)})

    def on_auth_write(self, value):
        try:
            msg = decode(AUTH_WRITE, value)
            if msg.get("idHash") and msg["idHash"] != self.short:
                return False
            plain = aes_decrypt(self.ltk, unb64(msg.get("data", ""))) if self.ltk else b""
        except (ValueError, UnicodeDecodeError):
            return False
        if len(plain) != 15:
            return False
        self.answer = bytes([(plain[0] + 1) & 0xFF]) + plain[1:]
        self.tes = True
        return True

    def auth_read(self):
        if not self.answer:
            return b""
        return encode(AUTH_READ, {"response": b64(aes_encrypt(self.ltk, self.answer))})

    def seal(self, value):
        """Settings, status and payloads travel under the key once authentication passed."""
        return aes_encrypt(self.ltk, value) if self.tes else value

    def open(self, value):
        return aes_decrypt(self.ltk, value) if self.tes else value

    def on_conn_msg(self, value):
        """(name, payload text) of a new connection message; None for a retransmission or garbage."""
        try:
            msg = decode(CONNECTION_MSG, value)
        except ValueError:
            return None
        name, ts = msg.get("msg", ""), msg.get("ts", 0) & 0xFFFFFFFF
        if (name, ts) == self.last_msg:
            return None
        self.last_msg = (name, ts)
        return name, msg.get("payload", b"").decode(errors="replace")

    def on_payload(self, value):
        """The app bytes of a new payload; None for a retransmission or garbage."""
        try:
            msg = decode(PAYLOAD_MSG, self.open(value))
        except ValueError:
            return None
        ts = msg.get("ts", 0) & 0xFFFFFFFF
        if ts == self.last_payload_ts:
            return None
        self.last_payload_ts = ts
        return unb64(msg.get("payload", ""))

    def conn_msg(self, name, now_us, payload=""):
        return encode(CONNECTION_MSG, {"ver": VERSION, "ts": self.stamp(now_us), "payload": payload.encode(),
                                       "msg": name})

    def payload(self, data, now_us):
        return self.seal(encode(PAYLOAD_MSG, {"ver": VERSION, "ts": self.stamp(now_us), "payload": b64(data)}))
