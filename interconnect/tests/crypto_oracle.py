#!/usr/bin/python3
"""Reference answers for the crypto tests, from Python's own base64, hashlib and hmac and from
python3-cryptography's AES and ECDH; written apart from the runtime's code so a fault is not
mirrored.

Each input line is "<op> <hex> [<hex>]"; each output line is the answer in hex (text answers are
hex of their ASCII)."""
import base64
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def answer(op, args):
    a = [bytes.fromhex(x) for x in args]
    if op == "b64":
        return base64.b64encode(a[0])
    if op == "b64url":
        return base64.urlsafe_b64encode(a[0]).replace(b"=", b".")
    if op == "sha1":
        return hashlib.sha1(a[0]).digest()
    if op == "hmac512":
        return hmac.new(a[0], a[1], hashlib.sha512).digest()
    if op == "aesenc":
        padder = padding.PKCS7(128).padder()
        plain = padder.update(a[1]) + padder.finalize()
        enc = Cipher(algorithms.AES(a[0]), modes.ECB()).encryptor()
        return enc.update(plain) + enc.finalize()
    if op == "ecdh":  # own P-256 scalar (big-endian), peer's DER SubjectPublicKeyInfo
        own = ec.derive_private_key(int.from_bytes(a[0], "big"), ec.SECP256R1())
        return own.exchange(ec.ECDH(), serialization.load_der_public_key(a[1]))
    raise ValueError(op)


for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    # An empty byte string travels as "-".
    args = ["" if p == "-" else p for p in parts[1:]]
    print(answer(parts[0], args).hex(), flush=True)
