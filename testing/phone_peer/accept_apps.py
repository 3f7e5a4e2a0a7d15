"""The invited phone's accepted-apps record (AppManagerProto.AcceptInvitationApps), the value of its
attribute 00000008-09da-4bed-9652-f507366fcfc5: written here from the wire format alone (no code
shared with the runtime).

Run as `python3 -m phone_peer.accept_apps` with one JSON record per line on stdin; each answer line
is the record's bytes in hex. Record members: field_1, version (major << 16 | minor), field_3 (hex),
name (text, or name_hex for raw bytes), id_hash (hex), device_type, security_mode (signed),
apps ([{app_id, app_data (hex)}]), bt_addr (hex)."""
import json
import sys

from phone_peer.protowire import bytes_field as chunk, int_field as scalar, key, varint


def app(entry):
    body = scalar(1, entry.get("app_id", 0)) + chunk(2, bytes.fromhex(entry.get("app_data", "")))
    # An app at its defaults is still an element of the list: written with an empty body.
    return key(8, 2) + varint(len(body)) + body


def encode(record):
    name = bytes.fromhex(record["name_hex"]) if "name_hex" in record else record.get("name", "").encode()
    out = scalar(1, record.get("field_1", 0))
    out += scalar(2, record.get("version", 0))
    out += chunk(3, bytes.fromhex(record.get("field_3", "")))
    out += chunk(4, name)
    out += chunk(5, bytes.fromhex(record.get("id_hash", "")))
    out += scalar(6, record.get("device_type", 0))
    out += scalar(7, record.get("security_mode", 0))
    for entry in record.get("apps", []):
        out += app(entry)
    out += chunk(9, bytes.fromhex(record.get("bt_addr", "")))
    return out


def main():
    for line in sys.stdin:
        line = line.strip()
        if line:
            print(encode(json.loads(line)).hex())


if __name__ == "__main__":
    main()
