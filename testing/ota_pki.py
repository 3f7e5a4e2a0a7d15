#!/usr/bin/python3
"""Test PKI and signed gateway firmware packages.

make DIR: writes a root CA, an "open" intermediate CA and developer certificates with their keys
(EC P-256, v3, CA:TRUE on the authorities), plus variants for the failure cases:
  root.pem                 the device's root certificate
  open.pem                 intermediate under root
  dev.pem / dev.key        developer under open (serial 1000)
  dev_expired.pem/.key     validity ended yesterday
  dev_future.pem/.key      validity begins tomorrow
  dev_by_root.pem/.key     developer issued by root directly
  open_expired.pem         intermediate under root whose validity ended yesterday
  open_future.pem          intermediate under root whose validity begins tomorrow
  foreign_open.pem         intermediate under a different root
  dev_foreign.pem/.key     developer under foreign_open
server DIR: a CA (ca.pem) and a server certificate for localhost under it (server.pem/.key), and a
self-signed one (untrusted.pem/.key)
package OUT [--entry T0:T1:VERSION:FILE]... [--header-len N] [--count N]: writes an unsigned body
sign BODY OPEN_PEM DEV_PEM DEV_KEY OUT: body + open + developer certificate + signature over the
body, signed with `openssl dgst -sha256 -sign` (DER ECDSA).
"""
import datetime
import os
import struct
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _cert(cn, key, issuer_cn, issuer_key, serial, ca, start, end):
    b = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(_name(issuer_cn))
         .public_key(key.public_key()).serial_number(serial)
         .not_valid_before(start).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
    return b.sign(issuer_key, hashes.SHA256())


def _write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def _pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def make(directory):
    os.makedirs(directory, exist_ok=True)
    now = datetime.datetime.utcnow()
    day = datetime.timedelta(days=1)
    good = (now - day, now + 3650 * day)
    keys = {n: ec.generate_private_key(ec.SECP256R1()) for n in
            ("root", "open", "dev", "dev_expired", "dev_future", "dev_by_root", "foreign_root", "foreign_open",
             "dev_foreign")}
    root = _cert("Test Root", keys["root"], "Test Root", keys["root"], 1, True, *good)
    open_ = _cert("Test Open CA", keys["open"], "Test Root", keys["root"], 2, True, *good)
    open_expired = _cert("Test Open CA", keys["open"], "Test Root", keys["root"], 5, True, now - 30 * day, now - day)
    open_future = _cert("Test Open CA", keys["open"], "Test Root", keys["root"], 6, True, now + day, now + 30 * day)
    foreign_root_cn = "Foreign Root"
    foreign_open = _cert("Foreign Open CA", keys["foreign_open"], foreign_root_cn, keys["foreign_root"], 3, True,
                         *good)
    certs = {
        "root": root,
        "open": open_,
        "open_expired": open_expired,
        "open_future": open_future,
        "foreign_open": foreign_open,
        "dev": _cert("Developer", keys["dev"], "Test Open CA", keys["open"], 1000, False, *good),
        "dev_expired": _cert("Developer", keys["dev_expired"], "Test Open CA", keys["open"], 1001, False,
                             now - 30 * day, now - day),
        "dev_future": _cert("Developer", keys["dev_future"], "Test Open CA", keys["open"], 1002, False,
                            now + day, now + 30 * day),
        "dev_by_root": _cert("Developer", keys["dev_by_root"], "Test Root", keys["root"], 1003, False, *good),
        "dev_foreign": _cert("Developer", keys["dev_foreign"], "Foreign Open CA", keys["foreign_open"], 1004, False,
                             *good),
    }
    for name, cert in certs.items():
        _write(os.path.join(directory, name + ".pem"), _pem(cert))
    for name in ("dev", "dev_expired", "dev_future", "dev_by_root", "dev_foreign"):
        _write(os.path.join(directory, name + ".key"), _key_pem(keys[name]), 0o600)


def make_server(directory, host="localhost"):
    """A CA and a server certificate for host (and 127.0.0.1) under it, plus a self-signed server
    certificate that no CA vouches for: ca.pem, server.pem/.key, untrusted.pem/.key."""
    import ipaddress
    os.makedirs(directory, exist_ok=True)
    now = datetime.datetime.utcnow()
    day = datetime.timedelta(days=1)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = _cert("Test Server CA", ca_key, "Test Server CA", ca_key, 10, True, now - day, now + 365 * day)
    san = x509.SubjectAlternativeName([x509.DNSName(host), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))])
    for name, issuer_key, issuer_cn in (("server", ca_key, "Test Server CA"), ("untrusted", None, host)):
        key = ec.generate_private_key(ec.SECP256R1())
        b = (x509.CertificateBuilder().subject_name(_name(host)).issuer_name(_name(issuer_cn))
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(now - day).not_valid_after(now + 365 * day).add_extension(san, critical=False))
        cert = b.sign(issuer_key or key, hashes.SHA256())
        _write(os.path.join(directory, name + ".pem"), _pem(cert))
        _write(os.path.join(directory, name + ".key"), _key_pem(key), 0o600)
    _write(os.path.join(directory, "ca.pem"), _pem(ca))


def package_body(entries, header_len=17, count=None):
    """entries: (type0, type1, version, data bytes). Big-endian header and entry headers."""
    header = b"GWFW" + struct.pack(">HBIBBI", header_len, 1, 1700000000, len(entries) if count is None else count,
                                   0, 0x1234ABCD)
    header += b"\0" * max(0, header_len - len(header))
    body = header
    for t0, t1, version, data in entries:
        body += struct.pack(">IBBI", len(data) + 10, t0, t1, version) + data
    return body


def sign(body, open_pem, dev_pem, dev_key):
    """The signed package: body, both certificates and the DER signature over the body."""
    sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", dev_key], input=body, check=True,
                         stdout=subprocess.PIPE).stdout
    with open(open_pem, "rb") as f:
        open_text = f.read()
    with open(dev_pem, "rb") as f:
        dev_text = f.read()
    # Each certificate ends right at its END line; the signature follows the developer certificate.
    return body + open_text.rstrip(b"\n") + b"\n" + dev_text.rstrip(b"\n") + sig


def main(argv):
    if len(argv) >= 2 and argv[0] == "make":
        make(argv[1])
        return 0
    if len(argv) >= 2 and argv[0] == "server":
        make_server(argv[1])
        return 0
    if len(argv) >= 2 and argv[0] == "package":
        out, entries, header_len, count = argv[1], [], 17, None
        i = 2
        while i < len(argv):
            if argv[i] == "--entry":
                t0, t1, version, path = argv[i + 1].split(":", 3)
                with open(path, "rb") as f:
                    entries.append((int(t0), int(t1), int(version), f.read()))
            elif argv[i] == "--header-len":
                header_len = int(argv[i + 1])
            elif argv[i] == "--count":
                count = int(argv[i + 1])
            i += 2
        _write(out, package_body(entries, header_len, count))
        return 0
    if len(argv) == 6 and argv[0] == "sign":
        with open(argv[1], "rb") as f:
            body = f.read()
        _write(argv[5], sign(body, argv[2], argv[3], argv[4]))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
