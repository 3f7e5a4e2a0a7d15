"""The signed key agreement, black box: the handshake driver (the runtime's identity, certificate
store and account module, with the device image's commands stubbed first on PATH) against the
phone peer's own handshake side (testing/phone_peer/handshake.py) and against a second driver, with
certificates from an openssl test CA."""
import base64
import hashlib
import os

import pytest

from cloud_emulator import CertIssuer
from json_driver import JsonDriver
from phone_peer import handshake as hs

UID = "12345"


class Driver(JsonDriver):
    def __init__(self, workdir, device_id, credentials):
        control = os.path.join(workdir, "control")
        os.makedirs(control)
        with open(os.path.join(control, "rvget_did"), "w") as f:
            f.write(device_id + "\n")
        with open(os.path.join(control, "rvget_uid"), "w") as f:
            f.write(credentials.uid + "\n")
        settings = os.path.join(workdir, "settings")
        credentials.write_settings(settings)
        super().__init__("ruxruntime_handshake_driver", settings, control)

    def __call__(self, command, message=None, timeout=20):
        if message is not None:
            command += " " + hs.encode(message).hex()
        return super().__call__(command, timeout)


def msg(answer):
    return hs.decode(bytes.fromhex(answer["msg"]))


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    base = tmp_path_factory.mktemp("pki")
    ca = CertIssuer(str(base / "ca"))
    other_ca = CertIssuer(str(base / "other_ca"))

    def device(name, uid=UID, issuer=ca):
        did = hashlib.sha1(name.encode()).hexdigest()
        return hs.DeviceCredentials(issuer, uid, did, str(base / name), name)

    return {"ca": ca, "device": device, "a": device("phone-a"), "b": device("phone-b"),
            "other_ca": device("other-ca", issuer=other_ca), "other_uid": device("other-uid", uid="67890")}


@pytest.fixture
def drivers(tmp_path, pki):
    made = []

    def make(name, credentials):
        d = Driver(str(tmp_path / name), "blt.3." + name, credentials)
        made.append(d)
        assert d("prepare")["cert3_valid"]
        return d

    yield make
    for d in made:
        d.close()


def test_exchange_in_both_roles_agrees_on_the_key(pki, drivers):
    # Driver A against the phone as B.
    a = drivers("a", pki["a"])
    phone = pki["b"].side()
    hello = a("hello 3")
    assert hello["prepared"] and hello["valid"]
    raw = bytes.fromhex(hello["msg"])
    assert hs.field_numbers(raw) == [1, 3, 6]  # messageType and authStatus 0 are not written
    hello_msg = hs.decode(raw)
    assert len(hello_msg["publicKey"]) == 91 and hello_msg["verifyType"] == 3
    code, reply = phone.on_client_hello(hello_msg)
    assert code == 0
    done = a("auth_server", reply)
    assert done["result"] == 0 and done["valid"]
    assert done["common_name"] == "rux.%s.%s.14" % (UID, hashlib.sha1(b"phone-b").hexdigest())
    assert "|" in done["expiry"]
    final = msg(done)
    assert len(final["signedData"]) == 182 and len(final["signature"]) == 108
    assert final["signedData"] == hello_msg["publicKey"] + phone.public
    assert phone.auth_client(final) == 0
    assert bytes.fromhex(done["key"]) == phone.shared and len(phone.shared) == 32
    assert a.has_log("I HandShakeSession: authServer exit")

    # The phone as A against driver B.
    b = drivers("b", pki["b"])
    phone = pki["a"].side()
    answer = b("reply", phone.client_hello())
    assert answer["prepared"] and answer["result"] == 0
    reply = msg(answer)
    assert hs.field_numbers(bytes.fromhex(answer["msg"])) == [1, 2, 3, 4, 6, 14, 15]
    assert len(reply["signedData"]) == 182 and len(reply["signature"]) == 108
    code, final = phone.auth_server(reply)
    assert code == 0
    verdict = b("auth_client", final)
    assert verdict == {"result": 0, "key": phone.shared.hex()}
    assert b.has_log("I HandShakeSession: authClient, success")


def test_two_drivers_agree(pki, drivers):
    a, b = drivers("a", pki["a"]), drivers("b", pki["b"])
    reply = b("reply " + a("hello 1")["msg"])
    done = a("auth_server " + reply["msg"])
    verdict = b("auth_client " + done["msg"])
    assert done["result"] == 0 and verdict["result"] == 0 and done["key"] == verdict["key"]


def bad_signature(m):
    m["signature"] = base64.b64encode(b"\x01" * 17)  # not a whole number of AES blocks


REFUSALS = [
    # (case, peer credentials, change to the peer's message, code at A, code at B, log line)
    ("certificate under another CA", "other_ca", None, -149, -1, "Verify sign failed"),
    ("another uid", "other_uid", None, -149, -2, "peerUid 67890 does not match account uid 12345"),
    ("signature of a bad length", "b", bad_signature, -149, -3, "cannot verify peer signature"),
]


@pytest.mark.parametrize("case,peer,change,at_a,at_b,line", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(pki, drivers, case, peer, change, at_a, at_b, line):
    creds = pki[peer]
    # The peer's certificate is checked against the account's CA, whatever issued it.
    side = lambda: hs.Side(pki["ca"].pem, creds.cert_pem, creds.key, creds.uid)

    a = drivers("a", pki["a"])
    phone = side()
    _, reply = phone.on_client_hello(msg(a("hello 1")))
    if change:
        change(reply)
    assert a("auth_server", reply) == {"result": at_a}
    assert a.has_log("E HandShakeSession: " + line)

    b = drivers("b", pki["b"])
    phone = side()
    phone.check_cert = lambda pem: 0  # the phone goes on whatever it thinks of the driver
    _, final = phone.auth_server(msg(b("reply", phone.client_hello())))
    if change:
        change(final)
    assert b("auth_client", final) == {"result": at_b}
    assert b.has_log("E HandShakeSession: " + line)


def test_hello_refusals_and_a_reported_failure(pki, drivers):
    b = drivers("b", pki["b"])
    hello = pki["a"].side().client_hello()
    del hello["publicKey"]
    answer = b("reply", hello)
    assert answer["result"] == -4 and msg(answer)["authStatus"] == -2
    assert b.has_log("E HandShakeSession: peerPublickey is empty")
    hello["publicKey"] = b"\x30\x03\x02\x01\x00"
    answer = b("reply", hello)
    assert answer["result"] == -5 and msg(answer)["authStatus"] == -2
    assert b.has_log("E HandShakeSession: Cannot create shared key from peer public key 3003020100")

    # A refuses a reply without a usable public key: no secret, so nothing it signed can count.
    a = drivers("a", pki["a"])
    for key in (None, b"\x30\x03\x02\x01\x00"):
        _, reply = pki["b"].side().on_client_hello(msg(a("hello 1")))
        if key is None:
            del reply["publicKey"]
        else:
            reply["publicKey"] = key
        assert a("auth_server", reply) == {"result": -149}

    # A refuses a reply that reports B's failure before any cryptographic work.
    a.logs.clear()
    a("hello 1")
    assert a("auth_server", {"sessionId": "x", "authStatus": -2}) == {"result": -149}
    assert a.has_log("I HandShakeSession: authServer, already failed when server auth client")
    assert not a.has_log("Verify sign failed")
    # A message that does not parse (a session id that is not UTF-8) is no message.
    assert a("auth_server " + (bytes([0x0A, 0x01, 0xFF])).hex()) == {"parsed": False}


def test_unprepared_session_sends_nothing(pki, tmp_path):
    # Without the store's certificates the session stays unprepared and its hello is invalid.
    d = Driver(str(tmp_path / "a"), "blt.3.a", pki["a"])
    os.remove(str(tmp_path / "a" / "settings" / "cache"))
    try:
        hello = d("hello 1")
        assert hello == {"prepared": False, "valid": False, "session": hello["session"], "msg": ""}
        assert d.has_log("E HandShakeSession: preparedSession, cert3 is invalid, refresh asynchronous")
    finally:
        d.close()


class Relay:
    """Sits between A and B with an ECDH key pair of its own towards each: forwards the honest
    certificates and signedData, decrypts each signature under one secret and encrypts it under
    the other."""

    def __init__(self):
        self.key_a = hs.ec.generate_private_key(hs.ec.SECP256R1())
        self.key_b = hs.ec.generate_private_key(hs.ec.SECP256R1())

    def hello_to_b(self, hello):
        self.pub_a = hello["publicKey"]
        return dict(hello, publicKey=hs.der_public_key(self.key_b))

    def _reencrypt(self, m, from_key, from_peer, to_key, to_peer):
        sig = hs.aes_ecb_decrypt(hs.ecdh_secret(from_key, from_peer), base64.b64decode(m["signature"]))
        assert sig is not None
        out = dict(m, signature=base64.b64encode(hs.aes_ecb_encrypt(hs.ecdh_secret(to_key, to_peer), sig)))
        out["publicKey"] = hs.der_public_key(to_key)
        return out

    def reply_to_a(self, reply):
        self.pub_b = reply["publicKey"]
        return self._reencrypt(reply, self.key_b, self.pub_b, self.key_a, self.pub_a)

    def final_to_b(self, final):
        return self._reencrypt(final, self.key_a, self.pub_a, self.key_b, self.pub_b)


def test_relay_in_the_middle_is_refused(pki, drivers):
    # Both drivers: A refuses B's signature, which binds B's key to the relay's.
    a, b = drivers("a", pki["a"]), drivers("b", pki["b"])
    relay = Relay()
    reply = b("reply", relay.hello_to_b(msg(a("hello 1"))))
    assert reply["result"] == 0
    assert a("auth_server", relay.reply_to_a(msg(reply))) == {"result": -149}
    assert a.has_log("E HandShakeSession: authServer, signedData is not this exchange's public keys")

    # A phone that does not check what was signed goes on; driver B still refuses its final
    # message, whose signature binds the phone's key to the relay's.
    phone = pki["a"].side(check_binding=False)
    relay = Relay()
    reply = b("reply", relay.hello_to_b(phone.client_hello()))
    code, final = phone.auth_server(relay.reply_to_a(msg(reply)))
    assert code == 0  # fooled
    assert b("auth_client", relay.final_to_b(final)) == {"result": -3}
    assert b.has_log("E HandShakeSession: authClient, signedData is not this exchange's public keys")
