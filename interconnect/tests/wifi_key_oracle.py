#!/usr/bin/python3
"""Reference values for the Wi-Fi link credentials, from Python's own base64, hmac and
python3-cryptography's AES, and a MurmurHash2 written here; apart from the runtime's code so a
fault is not mirrored.

Each input line is one of
  psk <key hex> <random key> <iv hex>        -> the 16-character derived passphrase
  initkey <mac text hex> <iv hex> <block hex> -> the 16-character init key
  murmur <bytes hex> <seed>                   -> the 32-bit hash in decimal
  invitepwd <key hex> <random key>            -> the 16-character invitation password
and each output line the answer."""
import base64
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def cbc(key, iv, data):
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def murmur2(data, seed):
    m = 0x5BD1E995
    mask = 0xFFFFFFFF
    h = (seed ^ len(data)) & mask
    whole = len(data) // 4 * 4
    for i in range(0, whole, 4):
        k = int.from_bytes(data[i:i + 4], "little")
        k = (k * m) & mask
        k ^= k >> 24
        k = (k * m) & mask
        h = (h * m) & mask
        h ^= k
    tail = data[whole:]
    if tail:
        for i in reversed(range(len(tail))):
            h ^= tail[i] << (8 * i)
        h = (h * m) & mask
    h ^= h >> 13
    h = (h * m) & mask
    h ^= h >> 15
    return h


def answer(words):
    if words[0] == "psk":
        key, rk, iv = bytes.fromhex(words[1]), int(words[2]), bytes.fromhex(words[3])
        cipher = cbc(key, iv, bytes([rk]) * 64)
        digest = hmac.new(key, cipher, hashlib.sha256).digest()
        return base64.b64encode(digest).decode()[:16]
    if words[0] == "initkey":
        mac, iv, block = (bytes.fromhex(w) for w in words[1:4])
        key = (mac[1:] + bytes(16))[:16]
        return base64.b64encode(cbc(key, iv, block)).decode()[:16]
    if words[0] == "invitepwd":
        key, rk = bytes.fromhex(words[1]), int(words[2])
        cipher = cbc(key, bytes(16), bytes([rk]) * 64)
        digest = hmac.new(key, cipher, hashlib.sha256).digest() + bytes(32)
        return base64.b64encode(digest).decode()[:16]
    if words[0] == "murmur":
        return str(murmur2(bytes.fromhex(words[1]), int(words[2])))
    return "?"


for line in sys.stdin:
    if line.strip():
        print(answer(line.split()))
