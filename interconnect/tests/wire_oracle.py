"""Oracle of the wire cross test: the hand-written codec of testing/rux_ipc.py on the other side
of the C++ library. Reads commands on standard input, one per line, answers one line each:

  gen SEED          -> lines "TYPE SENT WANT" (then "end"): every message type filled three ways
                       (all fields, some fields, none) with values drawn from SEED. SENT holds
                       a field 1000 unknown to every schema, then the fields in descending
                       order; WANT the fields ascending, then field 1000. A parser that knows
                       every field writes SENT back as WANT; one that keeps any other field as
                       unknown writes it after field 1000.
  decode TYPE HEX   -> the decoded message as compact JSON (bytes as hex), or "error: ..."
  split HEX         -> the bodies of the frames in HEX, comma-separated hex, or "error: ..."
  frame HEX...      -> the frames of the given bodies, one stream in hex
"""
import json
import random
import sys

import rux_ipc

STRINGS = ["", "a", "svc", "\u00e9t\u00e9", "\u4e2d\u6587", "x" * 130, "urn:zanth-spec-v3:service:input:00000001:1"]
INTS = [0, 1, -1, 127, 128, 300, 2**31 - 1, -2**31, 65535, -15]
UINTS = [0, 1, 127, 128, 255, 65535, 2**32 - 1]
FLOATS = [0.0, 1.5, -2.25, 3.0e10, -0.0]


def fill(rng, type_name, density, depth=0):
    msg = rux_ipc.new(type_name)
    for _, name, kind in rux_ipc.SCHEMAS[type_name]:
        if rng.random() > density:
            continue
        if kind == "int32":
            msg[name] = rng.choice(INTS)
        elif kind == "uint32":
            msg[name] = rng.choice(UINTS)
        elif kind == "bool":
            msg[name] = rng.random() < 0.7
        elif kind == "float":
            msg[name] = rng.choice(FLOATS)
        elif kind == "string":
            msg[name] = rng.choice(STRINGS)
        elif kind == "bytes":
            msg[name] = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
        elif kind == "rep string":
            msg[name] = [rng.choice(STRINGS) for _ in range(rng.randrange(0, 4))]
        elif kind == "packed uint32":
            msg[name] = [rng.randrange(256) for _ in range(rng.randrange(0, 200))]
        elif depth < 3:
            msg[name] = fill(rng, kind, density, depth + 1)
    return msg


def as_json(v):
    if isinstance(v, dict):
        return {k: as_json(x) for k, x in sorted(v.items())}
    if isinstance(v, list):
        return [as_json(x) for x in v]
    if isinstance(v, (bytes, bytearray)):
        return "hex:" + bytes(v).hex()
    return v


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "gen":
            rng = random.Random(int(words[1]))
            for type_name in sorted(rux_ipc.SCHEMAS):
                for density in (1.0, 0.5, 0.0):
                    msg = fill(rng, type_name, density)
                    parts = [rux_ipc.encode(type_name, {name: msg[name]})
                             for _, name, _ in rux_ipc.SCHEMAS[type_name]]
                    sentinel = bytes([0xC0, 0x3E, rng.randrange(1, 128)])  # field 1000, varint
                    sent = sentinel + b"".join(reversed(parts))
                    want = rux_ipc.encode(type_name, dict(msg, _unknown=[sentinel]))
                    print(type_name, sent.hex(), want.hex())
            print("end")
        elif words[0] == "decode":
            data = bytes.fromhex(words[2]) if words[2] != "-" else b""
            try:
                msg = rux_ipc.decode(words[1], data)
                print(json.dumps(as_json(msg), separators=(",", ":"), ensure_ascii=False))
            except rux_ipc.DecodeError as e:
                print("error:", e)
        elif words[0] == "split":
            reader = rux_ipc.FrameReader()
            data = bytes.fromhex(words[1])
            try:
                bodies = []
                for i in range(0, len(data), 7):  # odd pieces, so headers split too
                    bodies += reader.feed(data[i:i + 7])
                print(",".join(b.hex() for b in bodies))
            except rux_ipc.FramingError as e:
                print("error:", e)
        elif words[0] == "frame":
            print(b"".join(rux_ipc.frame(bytes.fromhex(h)) for h in words[1:]).hex())
        sys.stdout.flush()


if __name__ == "__main__":
    main()
