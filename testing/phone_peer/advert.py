"""The phone's side of the advertising record: a BLE payload writer and reader and a DNS-SD TXT
writer and reader, written from the format alone (no code shared with the runtime).

A record is a dict: version (major, minor), apps (ids), flags, name, id_hash (bytes), dev, sec,
apps_data (list of bytes, one per app), truncated.

Run as `python3 -m phone_peer.advert` with one JSON command per line on stdin:
  {"op": "decode-ble" | "decode-txt", "hex": "..."}  -> the record as JSON, or null
  {"op": "encode-ble" | "encode-txt", "record": {...}} -> {"hex": "..."}
Byte fields travel as hex text."""
import base64
import json
import sys


def _utf8_prefix(data):
    """The longest prefix made of whole UTF-8 sequences, judged by lead bytes."""
    pos = 0
    while pos < len(data):
        c = data[pos]
        if c < 0x80:
            n = 1
        elif c >> 5 == 0b110:
            n = 2
        elif c >> 4 == 0b1110:
            n = 3
        elif c >> 3 == 0b11110:
            n = 4
        elif c >> 2 == 0b111110:
            n = 5
        elif c >> 1 == 0b1111110:
            n = 6
        else:
            break
        if pos + n > len(data):
            break
        pos += n
    return data[:pos]


def _name(raw):
    if raw.endswith(b"\xff"):
        return _utf8_prefix(raw[:-1]) + b".."
    return _utf8_prefix(raw)


def _apps_data_value(entries):
    n = len(entries)
    bitmap = bytearray()
    i = 0
    while True:
        bits = min(7, max(0, n - i))
        b = (1 << bits) - 1
        if i + 7 < n:
            b |= 0x80
        bitmap.append(b)
        i += 7
        if i >= n:
            break
    out = bytes(bitmap)
    for e in entries:
        out += bytes([len(e)]) + e
    return out


def _read_apps_data(value, app_count):
    if not value:
        return None
    bits = []
    pos = 0
    while True:
        b = value[pos]
        pos += 1
        bits += [(b >> k) & 1 for k in range(7)]
        if pos >= len(value):
            return None
        if not b & 0x80:
            break
    if len(bits) < app_count:
        return None
    entries = []
    for i in range(app_count):
        if not bits[i]:
            entries.append(b"")
            continue
        if pos >= len(value):
            return None
        n = value[pos]
        pos += 1
        if len(value) - pos < n:
            return None
        entries.append(value[pos:pos + n])
        pos += n
    return entries


def ble_encode(rec):
    order = sorted(range(len(rec["apps"])), key=lambda i: rec["apps"][i])
    order = [i for i in order if rec["apps"][i] < 16383]
    ids = [rec["apps"][i] for i in order]
    major, minor = rec["version"]
    body = bytearray([0x11, 0x10, (major & 15) << 4 | (minor & 15)])
    if ids and len(ids) <= 4 and all(1 <= i <= 4 for i in ids):
        bits = 0
        for i in ids:
            bits |= 1 << (i - 1)
        body.append(bits << 4 | 1)
    else:
        body += bytes([0x01, len(ids)])
        for i in ids:
            body += bytes([i]) if i < 64 else bytes([0x40 + i // 256, i % 256])
    flags = rec["flags"]
    if flags:
        two = len(flags) >= 2
        body.append(((flags[0] & 7) | (8 if two else 0)) << 4 | 2)
        if two:
            body.append(flags[1])
    idh = rec["id_hash"][:15]
    body.append(len(idh) << 4 | 4)
    body += idh
    if flags and not flags[0] & 1:
        dev = rec["dev"] & 0xFFFFFFFF
        if dev <= 7:
            body.append(dev << 4 | 5)
        else:
            body += bytes([0x85, dev & 0xFF, (dev >> 8) & 0xFF, (dev >> 16) & 0xFF])
        body.append((rec["sec"] & 15) << 4 | 6)
    data = rec.get("apps_data") or []
    if data and len(data) == len(rec["apps"]):
        value = _apps_data_value([data[i] for i in order])
        body += bytes([len(value) << 4 | 7]) if len(value) <= 15 else bytes([7, len(value)])
        body += value
    room = max(0, min(15, 16 - len(body)))
    name = _utf8_prefix(rec.get("name", b"")[:room])
    if name:
        body.append(len(name) << 4 | 3)
        body += name
    return bytes([len(body) - 1]) + bytes(body)


def ble_decode(data):
    if len(data) < 2:
        return None
    el = {}
    pos = 2
    while pos < len(data):
        head = data[pos]
        t, h = head & 15, head >> 4
        rest = data[pos + 1:]
        used = 0
        val = None
        if t >= 10:
            break
        if t == 0:
            if h == 1:
                if len(rest) < 1:
                    break
                val, used = [rest[0] >> 4, rest[0] & 15], 1
            elif h == 2:
                if len(rest) < 2:
                    break
                val, used = [rest[0], rest[1]], 2
            else:
                val = []
        elif t == 1:
            val = []
            if h:
                val = [k + 1 for k in range(4) if h >> k & 1]
            elif rest:
                count, used, bad = rest[0], 1, False
                for _ in range(count):
                    if used >= len(rest) or rest[used] >= 0x80:
                        bad = True
                        break
                    if rest[used] < 0x40:
                        val.append(rest[used])
                        used += 1
                    else:
                        if used + 1 >= len(rest):
                            bad = True
                            break
                        val.append((rest[used] & 0x3F) * 256 + rest[used + 1])
                        used += 2
                if bad:
                    break
        elif t == 2:
            val = [h]
            if h & 8:
                if len(rest) < 1:
                    break
                val, used = [h, rest[0]], 1
        elif t in (3, 4, 9):
            if len(rest) < h:
                break
            val, used = (bytes(rest[:h]) if h else None), h
        elif t == 5:
            if head & 0x80:
                if len(rest) < 3:
                    break
                val, used = 0x80000000 + rest[2] * 65536 + rest[1] * 256 + rest[0], 3
            else:
                val = (head >> 4) & 7
        elif t in (6, 8):
            val = h
        elif t == 7:
            n = h
            if h == 0:
                if len(rest) < 1:
                    break
                n, used = rest[0], 1
            if len(rest) - used < n:
                break
            val, used = bytes(rest[used:used + n]), used + n
        if val is not None:
            if t == 3 and t in el:
                el[t] += val
            elif t == 8 and t in el:
                el[t].append(val)
            elif t not in el:
                el[t] = [val] if t == 8 else val
        pos += 1 + used
    if not all(k in el for k in (0, 1, 2, 4)):
        return None
    version = el[0] if len(el[0]) == 2 else [0, 0]
    rec = {"version": version, "apps": el[1], "flags": bytes(el[2]), "id_hash": el[4],
           "name": _name(el[3]) if 3 in el else b"", "dev": el.get(5, 3), "sec": el.get(6, 0),
           "apps_data": [], "truncated": len(data) < data[0] + 2}
    if version[0] != 0:
        if 7 in el:
            entries = _read_apps_data(el[7], len(rec["apps"]))
            if entries is None:
                return None
            rec["apps_data"] = entries
    elif 8 in el:
        rec["apps_data"] = [bytes(el[8])]
    elif 9 in el:
        rec["apps_data"] = [el[9]]
    else:
        return None
    if not rec["apps"] or not rec["id_hash"]:
        return None
    return rec


def txt_encode(rec):
    major, minor = rec["version"]
    entries = [
        b"version=%d" % (major * 65536 + minor),
        b"dev=%d" % rec["dev"],
        b"name=" + rec.get("name", b""),
        b"idHash=" + base64.b64encode(rec["id_hash"]),
        b"flags=" + base64.b64encode(rec["flags"]),
        b"sec=%d" % rec["sec"],
        b"apps=" + json.dumps(rec["apps"], separators=(",", ":")).encode(),
    ]
    if rec.get("apps_data"):
        entries.append(b"appsData=" + base64.b64encode(_apps_data_value(rec["apps_data"])))
    return b"".join(bytes([len(e)]) + e for e in entries)


def _decimal(text):
    s = text.decode("latin-1").lstrip(" \t\n\v\f\r")
    sign, digits = 1, ""
    if s[:1] in ("+", "-"):
        sign, s = (-1 if s[0] == "-" else 1), s[1:]
    for c in s:
        if not c.isdigit() or not c.isascii():
            break
        digits += c
    v = sign * int(digits) if digits else 0
    return max(-2 ** 31, min(2 ** 31 - 1, v))


def txt_decode(data):
    rec = {"version": [1, 0], "apps": [], "flags": b"", "id_hash": b"", "name": b"", "dev": 3, "sec": 0,
           "apps_data": [], "truncated": False}
    pos = 0
    while pos < len(data):
        n = data[pos]
        if n == 0 or pos + 1 + n > len(data):
            break
        entry = data[pos + 1:pos + 1 + n]
        pos += 1 + n
        key, eq, value = entry.partition(b"=")
        if not eq or not key:
            continue
        try:
            if key == b"idHash":
                rec["id_hash"] = base64.b64decode(value, validate=True)[:255]
            elif key == b"dev":
                rec["dev"] = _decimal(value) & 0xFFFFFFFF
            elif key == b"sec":
                rec["sec"] = _decimal(value) & 0xFF
            elif key == b"apps":
                apps = json.loads(value)
                apps = apps if isinstance(apps, list) else [apps]
                if not all(isinstance(a, int) and not isinstance(a, bool) for a in apps):
                    return None
                rec["apps"] += [a & 0xFFFF for a in apps]
            elif key == b"name":
                rec["name"] = _name(value)
            elif key == b"flags":
                rec["flags"] = base64.b64decode(value, validate=True)
            elif key == b"version":
                v = _decimal(value) & 0xFFFFFFFF
                rec["version"] = [(v >> 16) & 0xFF, v & 0xFF]
            elif key == b"appsData":
                entries = _read_apps_data(base64.b64decode(value, validate=True), len(rec["apps"]))
                if entries is not None:
                    rec["apps_data"] = entries
        except ValueError:
            return None
    if not rec["apps"] or not rec["id_hash"]:
        return None
    return rec


def _to_json(rec):
    if rec is None:
        return None
    out = dict(rec)
    for k in ("flags", "id_hash", "name"):
        out[k] = rec[k].hex()
    out["apps_data"] = [e.hex() for e in rec["apps_data"]]
    return out


def _from_json(obj):
    rec = dict(obj)
    for k in ("flags", "id_hash", "name"):
        rec[k] = bytes.fromhex(obj.get(k, ""))
    rec["apps_data"] = [bytes.fromhex(e) for e in obj.get("apps_data", [])]
    return rec


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "decode-ble":
            out = _to_json(ble_decode(bytes.fromhex(cmd["hex"])))
        elif op == "decode-txt":
            out = _to_json(txt_decode(bytes.fromhex(cmd["hex"])))
        elif op == "encode-ble":
            out = {"hex": ble_encode(_from_json(cmd["record"])).hex()}
        else:
            out = {"hex": txt_encode(_from_json(cmd["record"])).hex()}
        print(json.dumps(out, sort_keys=True), flush=True)


if __name__ == "__main__":
    main()
