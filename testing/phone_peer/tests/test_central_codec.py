"""The phone's primary-side codec of the central group against the layouts' own examples: profile
bits and signed fields, the group id, and the link messages byte for byte."""
import hashlib

import pytest

from phone_peer import advert, central


def test_profile_fields_and_layout():
    raw = central.profile(did=0x0102030405060708, group=0x1112131415161718, priority=5, link=3, rssi=-60)
    assert len(raw) == 23 and raw[1:9] == bytes(range(1, 9)) and raw[9:17] == bytes(range(0x11, 0x19))
    assert raw[17:21] == bytes([0, 0, 5, 0x13]) and raw[21] == 0xC4 and raw[22] == 1
    p = central.read_profile(raw)
    assert (p["priority"], p["role"], p["link"], p["rssi"], p["online"], p["fixed"]) == (5, 1, 3, -60, True, True)
    # Bit 0 set, bit 2 clear: fixed and offline. A short profile reads its missing bytes as zero.
    p = central.read_profile(bytes([1]) + raw[1:])
    assert p["fixed"] and not p["online"]
    assert central.read_profile(raw[:9])["group"] == 0


def test_group_id_is_the_digests_first_eight_bytes_little_endian():
    digest = hashlib.sha1(b"42brivel.group.v17").digest()
    assert central.group_id(42, 7) == int.from_bytes(digest[:8], "little")
    assert central.group_id(42, 7) != central.group_id(7, 42)


@pytest.mark.parametrize("encoded,raw", [
    (central.mips_pub(0, "bt/x"), b"\x12\x04bt/x"),                            # defaults not written
    (central.link_data(-1), b"\x08" + b"\xff" * 9 + b"\x01"),                  # ten-byte negative kind
    (central.client_info(5, 3), b"\x08\x05\x10\x03"),
    (central.mips_pub(300, "a/b", "c", b"{}"), b"\x08\xac\x02\x12\x03a/b\x1a\x01c\x22\x02{}"),
])
def test_link_messages_byte_for_byte(encoded, raw):
    assert encoded == raw


def test_reading_publications_and_frames():
    pub = central.mips_pub(9, "bridge/getDevList", "bt/reply", b'{"a":1}')
    kind, data = central.read_link_data(central.link_data(central.MIPS_PUB, pub))
    assert kind == 0 and central.read_mips_pub(data) == {
        "id": 9, "topic": "bridge/getDevList", "ret_topic": "bt/reply", "payload": b'{"a":1}'}
    assert central.read_link_data(central.link_data(-1))[0] == -1
    # An undeclared field is skipped; invalid UTF-8 in a topic fails, in the payload it does not.
    assert central.read_mips_pub(pub + b"\x4a\x01z")["id"] == 9
    with pytest.raises(ValueError):
        central.read_mips_pub(b"\x12\x02\xc3\x28")
    assert central.read_mips_pub(b"\x22\x02\xc3\x28")["payload"] == b"\xc3\x28"
    for bad in (b"\x12\x05ab", b"\x08", b"\x00\x01"):
        with pytest.raises(ValueError):
            central.read_mips_pub(bad)


def test_advert_carries_the_primary_profile_and_the_test_service():
    group = central.group_id(1001, 2002)
    rec = central.advert_record("phone", bytes(range(8)), did=77, group=group)
    back = advert.txt_decode(advert.txt_encode(rec))
    assert back["apps"] == [central.SERVICE_TYPE_ID, central.TEST_SERVICE_TYPE_ID]
    port, app_data = central.read_service_adv_data(back["apps_data"][0])
    p = central.read_profile(app_data)
    assert port == central.RMI_PORT and len(app_data) == 23 and (p["did"], p["group"], p["role"]) == (77, group, 1)
    assert central.read_service_adv_data(back["apps_data"][1]) == (central.RMI_PORT, b"")
    for bad in (b"", b"\x04", b"\x05\x83"):
        with pytest.raises(ValueError):
            central.read_service_adv_data(bad)
