"""The attribute manager, black box: the manager over the runtime's governors in a network
namespace of its own, driven by its stand-in app manager with recording app servers, against the
phone peer of testing/phone_peer from a second namespace over a veth pair. Every attribute is
reached both ways a phone reaches it: one URI per operation and batches posted to "32"."""
import base64
import json
import os
import struct

import pytest

from phone_peer import coap
from phone_peer.attributes import Phone, coap_message
from phone_peer.handshake import aes_ecb_decrypt, aes_ecb_encrypt
from line_driver import LineDriver
from veth_pair import VethPair

BIN = os.environ.get("BIN_DIR", "build/bin")
FAR_PEER = "10.231.7.1"  # the phone's address as the runtime sees it
SUFFIX = "-09da-4bed-9652-f507366fcfc5"
KEY = bytes(range(32))


def common_uuid(n):
    return "%08x%s" % (n, SUFFIX)


def app_uuid(app, n):
    return "%04x%04x%s" % (app, n, SUFFIX)


def handle(app, n):
    """Handles of the catalogue: 8 common ones, then 14 per allowed app id from 1 up."""
    return 8 + 14 * (app - 1) + (13 if n == 0xBEEF else n - 1)


def framed(value):
    return struct.pack("<H", len(value)) + value


class Driver(LineDriver):
    def __init__(self, prefix):
        super().__init__(prefix([os.path.join(BIN, "ruxruntime_attr_driver")]))

    def do(self, command, answer=None):
        self.send(command)
        return self.wait(answer or command.split()[0])


@pytest.fixture(scope="module")
def pair():
    with VethPair(near=FAR_PEER, far="10.231.7.2", name="atr") as p:
        yield p


@pytest.fixture
def runtime(pair):
    d = Driver(pair.run)
    assert d.do("init") == "init 1 56666"
    d.do("device gateway0 f00dcafe0123")
    d.do("server 1")
    d.do("server 3")
    d.do("update 1 2 3 66")  # app 1 on CoAP; app 3 on CoAP and BLE
    d.phone = Phone(pair.far, 56666)
    yield d
    d.phone.close()
    d.stop()


def uri_read(phone, uuid):
    answer, body = phone.read(uuid)
    assert answer.status == 205, uuid
    return base64.b64decode(json.loads(body)["value"])


def batch_read(phone, target):
    answer, responses = phone.batch(coap_message(0, target, port=56670, id_hash=b"phn"))
    assert answer.status == 204 and len(responses) == 1
    return responses[0]["value"] or b""


def test_common_attributes_in_both_protocols(runtime):
    phone = runtime.phone
    expected = {
        0: b"\x06\x01",                                  # version 1.6, minor first
        1: struct.pack("<II", 1, 3),                     # the registered app servers
        3: b"gateway0",
        4: b"f00dcafe0123",
        5: b"\x03\x00\x00\x00",
        6: b"\x02",
    }
    for number, value in expected.items():
        assert uri_read(phone, common_uuid(number)) == framed(value)
        assert batch_read(phone, number) == framed(value)
    # Attribute 7 and accepted invitations are published but answered with nothing.
    assert uri_read(phone, common_uuid(8)) == b""
    assert uri_read(phone, common_uuid(7)) == b""
    # Only reads are served: a write leaves nothing behind and is accepted as handled.
    assert phone.write(3, framed(b"evil")).status == 205
    runtime.wait("log E AttrMngr: operation not supported")
    assert uri_read(phone, common_uuid(3)) == framed(b"gateway0")
    # The BLE and Bluetooth governors have no platform object: Update skips them.
    runtime.wait("log I BLEGovernor: [")


def test_app_attributes_need_a_remote_client_made_by_device_information(runtime):
    phone = runtime.phone
    # No remote client yet: the read answers without a value, the write is refused.
    assert uri_read(phone, app_uuid(1, 2)) == b""
    runtime.wait("log E AttrMngr: remote client was not created yet.")
    assert phone.write(handle(1, 8), framed(b"hello")).status == 404
    # Device information that is not JSON, or whose name is no text, makes no client.
    for bad in (b"{", b'{"name": 5}', b"nonsense"):
        assert phone.write(handle(1, 12), framed(bad)).status == 404
        assert "Ignore Device Info. Json exception" in runtime.wait("log E AttrMngr: Ignore Device Info")
    assert runtime.do("clients 1") == "clients 1 0"
    info = b'{"name":"phone-a","idHash":"abcdef"}'
    assert phone.write(handle(1, 12), framed(info)).status == 205
    assert runtime.wait("devinfo ") == "devinfo %s phone-a" % info.hex()
    assert runtime.do("clients 1") == "clients 1 1"
    # The app's own attributes, both protocols.
    uuid_bytes = bytes.fromhex("ffff0001" + SUFFIX.replace("-", ""))  # the app's service uuid
    expected = {1: uuid_bytes, 2: b"text of 1", 3: b"\x01\x00", 4: b"\xde\xad"}
    for number, value in expected.items():
        assert uri_read(phone, app_uuid(1, number)) == framed(value)
        assert batch_read(phone, (1 << 16) | number) == framed(value)
    # Pairing and authentication reads come from the remote client.
    assert uri_read(phone, app_uuid(1, 8)) == framed(b"pair-read")
    assert batch_read(phone, (1 << 16) | 13) == framed(b"auth-read")


def test_writes_reach_the_remote_client_decrypted_per_attribute(runtime):
    phone = runtime.phone
    assert phone.write(handle(1, 12), framed(b"{}")).status == 205
    runtime.wait("devinfo ")
    runtime.do("key " + KEY.hex())
    runtime.do("status 8")
    # Pairing, auth and connection messages travel plain; the payload and the status encrypted.
    assert phone.write(handle(1, 8), framed(b"pair-1")).status == 205
    assert runtime.wait("pair ") == "pair " + b"pair-1".hex()
    phone.batch(coap_message(1, (1 << 16) | 13, framed(b"auth-1"), port=56670))
    assert runtime.wait("auth ") == "auth " + b"auth-1".hex()
    assert phone.write(handle(1, 9), framed(b"conn-1")).status == 205
    assert runtime.wait("connmsg ") == "connmsg " + b"conn-1".hex()
    assert phone.write(handle(1, 11), framed(aes_ecb_encrypt(KEY, b"secret payload"))).status == 205
    assert runtime.wait("payload ") == "payload " + b"secret payload".hex()
    status = uri_read(phone, app_uuid(1, 10))
    assert aes_ecb_decrypt(KEY, status[2:]) == b"\x08"
    # A length above what follows gives the app nothing, never bytes past the value.
    assert phone.write(handle(1, 11), b"\x40\x00" + b"x" * 16).status == 205
    runtime.wait("log E AttrMngr: getAttributeValue: length error!!")
    assert runtime.wait("payload ") == "payload -"
    assert phone.write(handle(1, 8), b"\x01").status == 205
    runtime.wait("log E AttrMngr: raw_value.size() < 2 !")


def test_rmi_attribute_reaches_the_interceptor_with_the_ip_link_kind(runtime):
    phone = runtime.phone
    value = framed(b"\x0a\x03rmi")
    assert phone.write(handle(1, 0xBEEF), value).status == 205
    assert runtime.wait("rmi ") == "rmi 2 " + value.hex()
    # Any app id, registered or not, goes to the interceptor unchanged.
    phone.batch(coap_message(1, (4 << 16) | 0xBEEF, b"\x00", port=56670))
    assert runtime.wait("rmi ") == "rmi 2 00"


def test_unknown_apps_and_withdrawal(runtime):
    phone = runtime.phone
    # App 2 is allowed but not registered: no server, -19, refused.
    phone.batch(coap_message(1, (2 << 16) | 12, framed(b"{}"), port=56670))
    runtime.wait("log E AttrMngr: appServer was not found.")
    runtime.wait("log D CoapGovernor: OnAttributeWriteRequest ret = -19")
    # App 1 goes: its attributes leave the CoAP server, the common ones stay for app 3.
    runtime.do("remove 1")
    assert phone.find(app_uuid(1, 1))[0].status == 404
    assert phone.find(app_uuid(3, 1))[0].status == 205
    assert phone.find(common_uuid(0))[0].status == 205
    runtime.do("remove 3")
    assert phone.find(common_uuid(0))[0].status == 404
    runtime.do("remove 3")
    runtime.wait("log E AttrMngr: RemoveAppServer: Error: app is not found! appId 3")
