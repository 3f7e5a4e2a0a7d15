#!/usr/bin/python3
"""The lock's side of the key exchange and frame format, written from the frame description alone.

Library use: derive_key(), decrypt_frame(), encrypt_frame(). Command line (for C++ tests):
  lock_frame_peer.py derive <randstr hex> <randG> <randL>    prints the 16-byte key in hex
  lock_frame_peer.py check <key hex> <type> <data hex> <frame hex>
      exits 0 when the frame decrypts to that type and data with valid pad bytes, else prints why
"""
import hashlib
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MAGIC = b"\x4d\x4c"


def derive_key(rand_str: bytes, rand_g: int, rand_l: int) -> bytes:
    assert len(rand_str) == 16
    return hashlib.sha1(rand_str + struct.pack("<II", rand_g, rand_l)).digest()[:16]


def _ecb(key: bytes):
    return Cipher(algorithms.AES(key), modes.ECB())


def decrypt_frame(key: bytes, frame: bytes):
    """Returns (type, data); raises ValueError on any malformed frame."""
    if not frame or len(frame) % 16:
        raise ValueError("frame length %d is not whole blocks" % len(frame))
    d = _ecb(key).decryptor()
    plain = d.update(frame) + d.finalize()
    if plain[:2] != MAGIC:
        raise ValueError("no frame marker")
    body = plain[3:]
    pad = body[-1]
    # A frame whose data end exactly on a block edge carries no pad bytes; then the last byte is data.
    if 1 <= pad <= 16 and pad <= len(body) and body[-pad:] == bytes([pad]) * pad:
        data = body[:-pad]
    else:
        data = body
    return plain[2], data


def encrypt_frame(key: bytes, type_: int, data: bytes) -> bytes:
    body = MAGIC + bytes([type_]) + data
    rem = len(body) % 16
    if rem:
        body += bytes([16 - rem]) * (16 - rem)
    e = _ecb(key).encryptor()
    return e.update(body) + e.finalize()


def main(argv):
    if argv[1] == "derive":
        print(derive_key(bytes.fromhex(argv[2]), int(argv[3]), int(argv[4])).hex())
        return 0
    if argv[1] == "check":
        key, type_, data, frame = bytes.fromhex(argv[2]), int(argv[3], 0), bytes.fromhex(argv[4]), bytes.fromhex(argv[5])
        # The exact ciphertext must be what an independent encoder produces: this pins the pad rule
        # (including "no pad on an exact fill") that decrypt_frame alone cannot tell apart.
        want = encrypt_frame(key, type_, data)
        if frame != want:
            print("frame differs: got %s want %s" % (frame.hex(), want.hex()))
            return 1
        got_type, got_data = decrypt_frame(key, frame)
        if got_type != type_ or (got_data != data and len(data) % 16 != 13):
            print("decrypted to type %d data %s" % (got_type, got_data.hex()))
            return 1
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
