"""The advertising side of the app connection protocol against the phone peer's own coding of it
(testing/phone_peer/app_conn.py): the remote app client stood up by its driver, the identity's
commands stubbed first on PATH, a 1.3 phone (JSON) and a 1.6 phone (protobuf). The phone writes
device information, pairs, authenticates and requests; the app accepts; payloads pass both ways;
the misbehaviours of a phone are refused with their log line and change nothing."""
import json
import os
import subprocess

import pytest

from phone_peer import app_conn
from time_scale import TIME_SCALE

BIN = os.environ.get("BIN_DIR", "build/bin")
TESTING_DIR = os.environ.get("TESTING_DIR", "testing")
PHONE_ID = "phone-id-hash-1"


class Driver:
    def __init__(self, tmp_path):
        control = tmp_path / "control"
        control.mkdir()
        (control / "rvget_did").write_text("device-1\n")
        (control / "rvget_uid").write_text("4242\n")
        env = dict(os.environ, PATH=os.path.join(TESTING_DIR, "rux_stubs") + ":" + os.environ["PATH"],
                   RUX_STUB_CONTROL=str(control))
        self.log_path = tmp_path / "driver.log"
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([os.path.join(BIN, "ruxruntime_appconn_driver"), PHONE_ID], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True,
                                     cwd=str(tmp_path))
        self.short = bytes.fromhex(json.loads(self.proc.stdout.readline())["short"])

    def __call__(self, op, data=b""):
        self.proc.stdin.write("%s %s\n" % (op, data.hex()))
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the driver ended; see " + str(self.log_path)
        out = json.loads(line)
        out["ret"] = bytes.fromhex(out["ret"]) if out["ret"] is not None else None
        return out

    def logged(self, text):
        self.log.flush()
        return self.log_path.read_text(errors="replace").count(text)

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=30 * TIME_SCALE) == 0
        self.log.close()


@pytest.fixture
def driver(tmp_path):
    d = Driver(tmp_path)
    yield d
    d.close()


VERSIONS = [pytest.param((1, 3), id="json-1.3"), pytest.param((1, 6), id="protobuf-1.6")]


def app_events(out, kind):
    return [e for e in out["events"] if e.get("app") == kind]


def sent(phone, out, attr=9, to="peer"):
    return [phone.read_conn_msg(bytes.fromhex(e["hex"]))[0] for e in out["events"]
            if e.get("notify") == attr and e["to"] == to]


def pair_and_auth(driver, phone):
    driver("devinfo", phone.device_info())
    driver("pairw", phone.pair_write(driver.short))
    assert phone.pair_answer(driver("pairr")["ret"]) is not None
    driver("authw", phone.auth_write(driver.short))
    assert phone.auth_answer(driver("authr")["ret"])


def connect(driver, phone, now=1000):
    out = driver("conn", phone.request(now, app_conn.curr_setting(phone.protobuf, prv=b"prv"),
                                       app_conn.curr_setting(phone.protobuf)))
    assert out["state"] == 1
    initiated = app_events(out, "initiated")
    out = driver("accept")
    assert sent(phone, out) == ["MSG_CON_REMOTE_ACCEPT_CONNECTION"]
    out = driver("conn", phone.conn_msg("MSG_CON_REMOTE_ACCEPT_CONNECTION", "", now))
    assert out["state"] == 5 and app_events(out, "result") == [{"app": "result", "code": 0}]
    return initiated[0]["compare"]


@pytest.mark.parametrize("version", VERSIONS)
def test_connection_payloads_and_disconnect(driver, version):
    phone = app_conn.Phone("phone", PHONE_ID, version)
    pair_and_auth(driver, phone)
    compare = connect(driver, phone)
    assert compare == phone.compare_value[:3].hex()  # both sides show the same digits

    # Two payloads back to back within one millisecond: both reach the app.
    first = driver("payload", phone.payload(b"one", 2000))
    second = driver("payload", phone.payload(b"two", 2000))
    got = app_events(first, "payload") + app_events(second, "payload")
    assert [bytes.fromhex(e["hex"]) for e in got] == [b"one", b"two"]

    # The app's payloads reach the phone, each with its own stamp.
    stamps = []
    for data in (b"\x00\x01", b"\x02"):
        out = driver("send", data)
        note = [e for e in out["events"] if e.get("notify") == 11]
        body, ts = phone.read_payload(bytes.fromhex(note[0]["hex"]))
        assert body == data and app_events(out, "sent") == [{"app": "sent", "code": 9}]
        stamps.append(ts)
    assert stamps[0] != stamps[1]

    # A second device asks while the connection lives: refused alone, in the reduced form. It
    # reached this client, so it speaks this client's encoding.
    other = app_conn.Phone("intruder", "second-device", version)
    out = driver("other", other.conn_msg("MSG_CON_REQUEST_CONNECTION", json.dumps({"name": "x"}), 5))
    assert out["state"] == 5 and not app_events(out, "disconnection")
    refusals = [bytes.fromhex(e["hex"]) for e in out["events"] if e.get("to") == "other"]
    assert [json.loads(r) for r in refusals] == [{"msg": "MSG_CON_REMOTE_REJECT_CONNECTION"}]

    out = driver("conn", phone.conn_msg("MSG_CON_REMOTE_DISCONNECT", "", 3000))
    assert out["state"] == 0 and app_events(out, "disconnection")


@pytest.mark.parametrize("version", VERSIONS)
def test_reconnect_and_repairing(driver, version):
    phone = app_conn.Phone("phone", PHONE_ID, version)
    pair_and_auth(driver, phone)
    first_key = phone.ltk
    connect(driver, phone)
    out = driver("disconnect")
    assert sent(phone, out) == ["MSG_CON_REMOTE_DISCONNECT"] and out["state"] == 0

    # Again with the stored key: authentication alone, no pairing and no compare number.
    phone.encrypted = False
    driver("authw", phone.auth_write(driver.short))
    assert phone.auth_answer(driver("authr")["ret"])
    phone.compare_value = b""
    assert connect(driver, phone, now=4000) == ""
    driver("disconnect")

    # Pairing again with the very same Pa and Na gives another key: the server nonce is fresh.
    na = phone.na
    driver("pairw", phone.pair_write(driver.short, na=na))
    assert phone.pair_answer(driver("pairr")["ret"]) not in (None, first_key)


@pytest.mark.parametrize("version", VERSIONS)
def test_misbehaving_phone(driver, version):
    phone = app_conn.Phone("phone", PHONE_ID, version)
    pair_and_auth(driver, phone)

    # A challenge of the wrong size: refused, and no answer is left to read.
    driver("authw", phone.auth_write(driver.short, size=16))
    assert driver.logged("auth w failed 005, wrong random size") == 1
    assert driver("authr")["ret"] == b""

    if phone.protobuf:
        # A pairing that names another device stores nothing.
        driver("pairw", phone.pair_write(b"zzz"))
        assert driver.logged("pair failed, idhash not equal.") == 1
        assert driver("pairr")["ret"] == b""

    # Garbage in every attribute: their log lines, no state change, the driver keeps serving.
    rows = [("devinfo", b"{not json", "Exception"),
            ("pairw", b"\xff\xfe", "parse fromArray failed!" if phone.protobuf else "Json exception"),
            ("authw", b"\xff\xfe", "parse fromArray failed!" if phone.protobuf else "auth w failed 007, exception"),
            ("conn", b"\xff\xfe", "parse fromArray failed!" if phone.protobuf else "Msg is ignored. Exception"),
            # Under the channel's encryption, as the attribute layer hands it over.
            ("payload", app_conn.aes_encrypt(phone.ltk, b"\xff\xfe"),
             "parse fromArray failed!" if phone.protobuf else "Ignore received payload")]
    for op, data, line in rows:
        before = driver.logged(line)
        out = driver(op, data)
        assert out["state"] == 0 and not out["events"], op
        assert driver.logged(line) > before, op
    # Still serving: a proper exchange after all that.
    pair_and_auth(driver, phone)
    connect(driver, phone, now=9000)
