"""The primary gateway's side of the central group, as the test phone plays it: the 23-byte
profile it advertises as the central data service's application data, the home's group id, and
the link messages (connect payload, data frame, publication) in their proto3 wire form, written
by hand from the message layout alone.

A publication travels without the first element of its topics; the receiver puts its own in
front (the secondary prefixes "local/" to the topic and "master/" to the return topic when the
frame comes from the primary)."""
import hashlib
import struct

from phone_peer.protowire import bytes_field, fields, int_field, signed32

SERVICE_TYPE = "urn:zanth-spec-v3:com.zeb.rux:service:zebhome-hub:00017805:1.0"
SERVICE_TYPE_ID = 6          # the central data service's id on the air
TEST_SERVICE_TYPE = "urn:zanth-spec-v3:service:rux-test:00000001:1"
TEST_SERVICE_TYPE_ID = 16382
RMI_PORT = 55683
GROUP_TEXT = "brivel.group.v1"  # the group derivation's fixed text, shared by every gateway
MIPS_PUB, MIPS_SUB, MIPS_UNSUB = 0, 1, 2
ROLE_PRIMARY = 1


def group_id(uid, homeid):
    """SHA-1 over decimal uid, the group text and decimal homeid; first 8 bytes, little-endian."""
    digest = hashlib.sha1(f"{uid}{GROUP_TEXT}{homeid}".encode()).digest()
    return int.from_bytes(digest[:8], "little")


def profile(did, group, role=ROLE_PRIMARY, online=True, fixed=True, priority=0, link=0, rssi=0, capability=1):
    """The 23-byte big-endian profile."""
    flags = (4 if online else 0) | (1 if fixed else 0)
    word = (priority & 0xFFFFFF) << 8 | (role & 0xF) << 4 | (link & 0xF)
    return struct.pack(">BQQIbB", flags, did, group, word, rssi, capability)


def read_profile(raw):
    """The fields of a profile; missing bytes of a short one read as zero."""
    raw = bytes(raw[:23]).ljust(23, b"\0")
    flags, did, group, word, rssi, capability = struct.unpack(">BQQIbB", raw)
    return {"online": bool(flags & 4), "fixed": bool(flags & 1), "did": did, "group": group,
            "priority": word >> 8, "role": word >> 4 & 0xF, "link": word & 0xF, "rssi": rssi,
            "capability": capability}


def service_adv_data(app_data=b"", rmi_port=RMI_PORT):
    """A service's advertising data: the short header (0x04, low byte of the RMI port), then its
    app data."""
    return bytes([0x04, rmi_port & 0xFF]) + app_data


def read_service_adv_data(raw):
    """(RMI port, app data) of the short form; ValueError for anything else."""
    if len(raw) < 2 or raw[0] != 0x04:
        raise ValueError("not the short service header")
    return 0xD900 | raw[1], bytes(raw[2:])


def advert_record(name, id_hash, did, group, sec=0):
    """The phone's advertising record (phone_peer.advert's form): the central data service with
    this home's profile as a primary, and the runtime's test service without app data; sec 2 asks
    for transport security."""
    return {"version": (1, 6), "apps": [SERVICE_TYPE_ID, TEST_SERVICE_TYPE_ID], "flags": b"\x00",
            "name": name.encode(), "id_hash": id_hash, "dev": 0, "sec": sec,
            "apps_data": [service_adv_data(profile(did, group)), service_adv_data()]}


def client_info(did, role):
    return int_field(1, did) + int_field(2, role)


def read_client_info(raw):
    out = {"client_did": 0, "role": 0}
    for number, kind, value in fields(raw):
        if kind == 0 and number == 1:
            out["client_did"] = value
        elif kind == 0 and number == 2:
            out["role"] = value & 0xFFFFFFFF
    return out


def link_data(kind, data=b""):
    """PbLinkData: 1 kind (int32, negative as ten bytes), 2 data."""
    return int_field(1, kind) + bytes_field(2, data)


def read_link_data(raw):
    kind, data = 0, b""
    for number, wire, value in fields(raw):
        if number == 1 and wire == 0:
            kind = signed32(value)
        elif number == 2 and wire == 2:
            data = value
    return kind, data


def mips_pub(msg_id, topic, ret_topic="", payload=b""):
    """PbMipsPub: 1 id, 2 topic, 3 ret_topic, 4 payload."""
    return (int_field(1, msg_id) + bytes_field(2, topic.encode()) + bytes_field(3, ret_topic.encode())
            + bytes_field(4, payload))


def read_mips_pub(raw):
    """ValueError on a malformed message or topics that are not UTF-8."""
    out = {"id": 0, "topic": "", "ret_topic": "", "payload": b""}
    for number, wire, value in fields(raw):
        if number == 1 and wire == 0:
            out["id"] = value & 0xFFFFFFFF
        elif number in (2, 3) and wire == 2:
            out["topic" if number == 2 else "ret_topic"] = value.decode("utf-8")  # strict
        elif number == 4 and wire == 2:
            out["payload"] = value
    return out


def publication(msg_id, topic, ret_topic="", payload=b""):
    """One link frame carrying a publication, ready to be sent as a block."""
    return link_data(MIPS_PUB, mips_pub(msg_id, topic, ret_topic, payload))
