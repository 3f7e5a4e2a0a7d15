"""A phone's side of the signed key agreement between two devices of one account, with its own
coding of the handshake message (proto3 wire format written by hand) and its own cryptography
(python3-cryptography): P-256 ECDH with DER SubjectPublicKeyInfo keys, ECDSA over SHA-1 with the
device certificate's key, AES-256-ECB with PKCS#7 padding under the ECDH secret, certificates
checked against the account's CA (ecdsa-with-SHA256 over the signed part) and by the uid in
"CN=rux.<uid>.<did>.<type>".

Side plays either role: A (connecting) sends client_hello, checks the reply with auth_server and
sends the final message it returns; B (accepting) answers with on_client_hello and checks the
final message with auth_client. Results are the device's codes: on_client_hello 0 or -1..-7,
auth_server 0 or -149, auth_client 0, -1 (other CA), -2 (other uid), -3 (signature).

With check_binding (the default) a side accepts a signature only over the exchange's own two public
keys, the peer's first; without it, it checks the signature over whatever signedData says, as
older phones do. DeviceCredentials issues a device certificate from a CertIssuer and writes the
runtime's settings file that holds it."""
import base64
import json
import os
import subprocess
import uuid

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from phone_peer.protowire import bytes_field, fields, int_field, raw_fields, signed32

# field number -> (name, kind): 's' UTF-8 string, 'b' bytes, 'i' int32
FIELDS = {1: ("sessionId", "s"), 2: ("messageType", "i"), 3: ("publicKey", "b"), 4: ("cert", "s"),
          5: ("authStatus", "i"), 6: ("verifyType", "i"), 14: ("signedData", "b"), 15: ("signature", "b")}
BY_NAME = {name: (num, kind) for num, (name, kind) in FIELDS.items()}

GENERAL_ERROR, ON_CLIENT_HELLO_ERROR, ON_AUTH_ERROR = -1, -2, -3
AUTH_SERVER_FAILED = -149


def encode(msg):
    """Bytes of a message dict: known fields in number order, zero and empty ones left out, then
    the raw unknown fields kept under "_unknown"."""
    out = bytearray()
    for num in sorted(FIELDS):
        name, kind = FIELDS[num]
        value = msg.get(name)
        if not value:
            continue
        out += int_field(num, value) if kind == "i" else bytes_field(num, value)
    return bytes(out) + msg.get("_unknown", b"")


def decode(data):
    """The dict of a message's bytes; ValueError for bytes that are no such message."""
    msg = {}
    unknown = bytearray()
    for num, wire, value, raw in raw_fields(data):
        field = FIELDS.get(num)
        if field is None or wire != (0 if field[1] == "i" else 2):
            unknown += raw
            continue
        name, kind = field
        if kind == "i":
            msg[name] = signed32(value)
        elif kind == "s":
            msg[name] = value.decode("utf-8")  # strict, like the device
        else:
            msg[name] = value
    if unknown:
        msg["_unknown"] = bytes(unknown)
    return msg


def field_numbers(data):
    """Field numbers of a message's bytes in the order written."""
    return [number for number, _, _ in fields(data)]


def aes_ecb_encrypt(key, data):
    padder = padding.PKCS7(128).padder()
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(padder.update(data) + padder.finalize()) + enc.finalize()


def aes_ecb_decrypt(key, data):
    """Plain bytes, or None when key, length or padding is wrong."""
    if len(key) != 32 or not data or len(data) % 16:
        return None
    dec = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    plain = dec.update(data) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(plain) + unpadder.finalize()
    except ValueError:
        return None


def der_public_key(private_key):
    return private_key.public_key().public_bytes(serialization.Encoding.DER,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)


def ecdh_secret(private_key, peer_der):
    """32 bytes, or None for a key that is no P-256 public key."""
    try:
        peer = serialization.load_der_public_key(peer_der)
    except (ValueError, TypeError):
        return None
    if not isinstance(peer, ec.EllipticCurvePublicKey) or not isinstance(peer.curve, ec.SECP256R1):
        return None
    return private_key.exchange(ec.ECDH(), peer)


def cert_uid(cert):
    cn = cert.subject.get_attributes_for_oid(x509.NameOID.COMMON_NAME)
    parts = cn[0].value.split(".") if cn else []
    return parts[1] if len(parts) > 1 else ""


class Side:
    def __init__(self, ca_pem, cert_pem, cert_key, uid, check_binding=True):
        self.ca = x509.load_pem_x509_certificate(ca_pem.encode())
        self.cert_pem = cert_pem
        self.cert_key = cert_key
        self.uid = uid
        self.check_binding = check_binding
        self.dh = ec.generate_private_key(ec.SECP256R1())
        self.public = der_public_key(self.dh)
        self.session_id = ""
        self.verify_type = 1
        self.shared = None
        self.hello_key = None  # B: the key of the client hello

    # ---- building blocks ----

    def sign(self, signed_data, key):
        sig = self.cert_key.sign(signed_data, ec.ECDSA(hashes.SHA1()))
        return base64.b64encode(aes_ecb_encrypt(key, sig))

    def message(self, signed_data, key):
        return {"sessionId": self.session_id, "messageType": 1, "publicKey": self.public, "cert": self.cert_pem,
                "signedData": signed_data, "signature": self.sign(signed_data, key), "verifyType": self.verify_type}

    def check_cert(self, pem):
        """0, -1 (not issued under the CA, or no certificate) or -2 (another uid)."""
        try:
            cert = x509.load_pem_x509_certificate(pem.encode())
            self.ca.public_key().verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(hashes.SHA256()))
        except (ValueError, TypeError, InvalidSignature):
            return -1
        return 0 if cert_uid(cert) == self.uid else -2

    def check_signature(self, msg, key, expected_signed_data):
        if self.check_binding and msg.get("signedData", b"") != expected_signed_data:
            return False
        try:
            sig = aes_ecb_decrypt(key or b"", base64.b64decode(msg.get("signature", b""), validate=True))
        except ValueError:
            return False
        if sig is None:
            return False
        cert = x509.load_pem_x509_certificate(msg["cert"].encode())
        try:
            cert.public_key().verify(sig, msg.get("signedData", b""), ec.ECDSA(hashes.SHA1()))
        except (InvalidSignature, ValueError):
            return False
        return True

    # ---- A ----

    def client_hello(self, verify_type=1):
        self.session_id = str(uuid.uuid4())
        self.verify_type = verify_type
        return {"sessionId": self.session_id, "messageType": 0, "publicKey": self.public, "verifyType": verify_type}

    def auth_server(self, reply):
        """(code, final message or None)."""
        if reply.get("authStatus", 0) < 0:
            return AUTH_SERVER_FAILED, None
        peer = reply.get("publicKey", b"")
        key = ecdh_secret(self.dh, peer)
        if self.check_cert(reply.get("cert", "")) != 0:
            return AUTH_SERVER_FAILED, None
        if not self.check_signature(reply, key, peer + self.public):
            return AUTH_SERVER_FAILED, None
        self.shared = key
        return 0, self.message(self.public + peer, key)

    # ---- B ----

    def on_client_hello(self, hello):
        """(code, reply): the reply is the server hello, or carries authStatus -2 after a failure."""
        self.session_id = hello.get("sessionId", "")
        self.verify_type = hello.get("verifyType", 0)
        peer = hello.get("publicKey", b"")
        if not peer:
            return -4, {"sessionId": self.session_id, "authStatus": ON_CLIENT_HELLO_ERROR}
        key = ecdh_secret(self.dh, peer)
        if key is None:
            return -5, {"sessionId": self.session_id, "authStatus": ON_CLIENT_HELLO_ERROR}
        self.shared = key
        self.hello_key = peer
        return 0, self.message(self.public + peer, key)

    def auth_client(self, final):
        cert_check = self.check_cert(final.get("cert", ""))
        if cert_check:
            return cert_check
        if not self.check_signature(final, self.shared, (self.hello_key or b"") + self.public):
            return -3
        return 0


def _openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True).stdout


class DeviceCredentials:
    """A device's certificate key pair and third-class certificate "CN=rux.<uid>.<did>.14", issued
    by a CertIssuer from a signing request made with the openssl command."""

    def __init__(self, issuer, uid, did, workdir, name="dev"):
        os.makedirs(workdir, exist_ok=True)
        key_path = os.path.join(workdir, name + ".key")
        _openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key_path)
        csr = _openssl("req", "-new", "-key", key_path, "-subj", "/CN=rux.%s.%s.14" % (uid, did), "-sha256").decode()
        with open(key_path, "rb") as f:
            self.key = serialization.load_pem_private_key(f.read(), None)
        self.cert_pem = issuer.sign(csr)
        self.ca_pem = issuer.pem
        self.uid = uid

    def side(self, check_binding=True):
        return Side(self.ca_pem, self.cert_pem, self.key, self.uid, check_binding)

    def settings(self):
        """Members of the runtime's settings file that hold these credentials (Base64 values)."""
        scalar = self.key.private_numbers().private_value
        point = self.key.public_key().public_bytes(serialization.Encoding.X962,
                                                   serialization.PublicFormat.UncompressedPoint)
        pair = {"priv_key": base64.b64encode(scalar.to_bytes((scalar.bit_length() + 7) // 8, "big")).decode(),
                "pub_key": base64.b64encode(point).decode(), "sentinel": True}
        b64 = lambda text: base64.b64encode(text.encode()).decode()
        return {"cert2": b64(self.ca_pem), "cert3": b64(self.cert_pem),
                "keypair": b64(json.dumps(pair, separators=(",", ":")))}

    def write_settings(self, settings_dir):
        os.makedirs(settings_dir, exist_ok=True)
        with open(os.path.join(settings_dir, "cache"), "w") as f:
            json.dump(self.settings(), f, separators=(",", ":"))
