"""The invited phone's reader of an invitation letter: Base64 text of a protobuf message, decoded
here from the wire format alone (no code shared with the runtime).

Run as `python3 -m phone_peer.letter` with one Base64 letter per line on stdin; each answer line is
the letter as JSON (text fields as text, byte fields as hex, apps as a list of {app_id, app_name}),
or null when the text is not a letter."""
import base64
import binascii
import json
import sys

from phone_peer.protowire import fields, signed32

# number -> (name, kind); kinds: int (signed 32-bit varint), uint, text, bytes, apps
FIELDS = {
    1: ("connect_type", "int"), 2: ("channel", "int"), 3: ("mac_addr", "text"), 4: ("pwd", "text"),
    5: ("ssid", "text"), 6: ("id_hash", "text"), 7: ("name", "text"), 8: ("bt_addr", "bytes"),
    9: ("letter_flag", "uint"), 10: ("letter_version", "uint"), 11: ("sdk_version", "bytes"),
    12: ("letter_role", "int"), 13: ("apps", "apps"), 14: ("device_type", "uint"), 15: ("letter_mode", "int"),
    16: ("coap_port", "uint"), 17: ("invite_type", "uint"), 18: ("disc_type", "uint"), 19: ("random_key", "uint"),
}


def decode(text):
    data = base64.b64decode(text, validate=True)
    letter = {"apps": [], "wire_numbers": []}
    for number, wire, value in fields(data):
        letter["wire_numbers"].append(number)
        if number not in FIELDS:
            continue
        name, kind = FIELDS[number]
        if kind == "int":
            letter[name] = signed32(value)
        elif kind == "uint":
            letter[name] = value & 0xFFFFFFFF
        elif kind == "text":
            letter[name] = value.decode("utf-8")
        elif kind == "bytes":
            letter[name] = value.hex()
        else:
            app = {}
            for n, _, v in fields(value):
                if n == 1:
                    app["app_id"] = v
                elif n == 2:
                    app["app_name"] = v.decode("utf-8", "replace")
            letter["apps"].append(app)
    return letter


def main():
    for line in sys.stdin:
        try:
            answer = decode(line.strip())
        except (ValueError, binascii.Error, UnicodeDecodeError):
            answer = None
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
