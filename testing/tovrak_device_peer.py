#!/usr/bin/python3
"""The device side of the encrypted channel, written from the message description alone:
P-256 Diffie-Hellman (public keys as 64 bytes X||Y) and AES-256-ECB messages in attribute 0xFFF3.

Command line (for C++ tests):
  tovrak_device_peer.py pub <private scalar hex>               device public key, 128 hex digits
  tovrak_device_peer.py shared <private hex> <peer public hex> channel key, 64 hex digits
  tovrak_device_peer.py seal <key hex> <seq> <control> <body hex>   channel value [L, 0x93, ct]
  tovrak_device_peer.py open <key hex> <value hex>             prints "<seq> <control> <body hex>"
  tovrak_device_peer.py serve                                  prints "ready", then reads such commands
                                                               one per line and answers each with one line
                                                               ("error <reason>" when it fails)
"""
import contextlib
import io
import sys

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CHECK = 0xA5


def private_key(hexscalar):
    return ec.derive_private_key(int(hexscalar, 16), ec.SECP256R1())


def public_bytes(priv):
    n = priv.public_key().public_numbers()
    return n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big")


def shared(priv, peer64):
    pub = ec.EllipticCurvePublicNumbers(int.from_bytes(peer64[:32], "big"), int.from_bytes(peer64[32:], "big"),
                                        ec.SECP256R1()).public_key()
    return priv.exchange(ec.ECDH(), pub)


def seal(key, seq, control, body):
    plain = bytes([CHECK, len(body) + 1, seq >> 8 & 0xFF, seq & 0xFF, control]) + body
    plain += b"\0" * (-len(plain) % 16)
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    ct = e.update(plain) + e.finalize()
    return bytes([len(ct) + 1, 0x93]) + ct


def open_(key, value):
    if value[1] != 0x93 or value[0] != len(value) - 1 or (len(value) - 2) % 16:
        raise ValueError("not an encrypted channel value")
    d = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    plain = d.update(value[2:]) + d.finalize()
    if plain[0] != CHECK:
        raise ValueError("check byte wrong")
    m = plain[1]
    if any(plain[4 + m:]):
        raise ValueError("fill bytes not zero")
    return (plain[2] << 8) | plain[3], plain[4], plain[5:4 + m]


def serve():
    # One process for a whole test program: starting Python with its crypto library costs far more
    # than any of the commands.
    print("ready", flush=True)
    for line in sys.stdin:
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                rc = main(["serve"] + line.split())
            answer = out.getvalue().strip() if rc == 0 else "error usage"
        except (ValueError, IndexError) as e:
            answer = "error %s" % e
        print(answer.replace("\n", " "), flush=True)
    return 0


def main(a):
    if len(a) == 2 and a[1] == "serve":
        return serve()
    if a[1] == "pub":
        print(public_bytes(private_key(a[2])).hex())
    elif a[1] == "shared":
        print(shared(private_key(a[2]), bytes.fromhex(a[3])).hex())
    elif a[1] == "seal":
        print(seal(bytes.fromhex(a[2]), int(a[3]), int(a[4]), bytes.fromhex(a[5])).hex())
    elif a[1] == "open":
        seq, control, body = open_(bytes.fromhex(a[2]), bytes.fromhex(a[3]))
        print("%d %d %s" % (seq, control, body.hex() or "-"))
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
