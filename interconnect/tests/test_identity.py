"""Identity, account module, certificate store and cloud client channel, black box: the identity
driver against the per-request cloud emulator, with the device image's commands stubbed first on
PATH and certificates issued by an openssl test CA."""
import base64
import hashlib
import json
import os
import queue
import stat
import subprocess
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from awaiting import Deadline
from cloud_emulator import CertIssuer, CloudEmulator
from json_driver import JsonDriver
from private_mounts import FullDisk, private_tmpfs
from program import wait_for

SCALE = float(os.environ.get("TEST_TIME_SCALE", "1"))
DEVICE_ID = "blt.3.1abcd9876"
DID = hashlib.sha1(DEVICE_ID.encode()).hexdigest()
UID = "12345"
UID_CHAR = hashlib.sha1(UID.encode()).hexdigest()[0]


class Driver(JsonDriver):
    def __init__(self, settings_dir, control_dir):
        super().__init__("ruxruntime_identity_driver", settings_dir, control_dir)


@pytest.fixture
def control(tmp_path):
    d = tmp_path / "control"
    d.mkdir()

    def write(command, text):
        (d / command).write_text(text)

    write("rvget_did", DEVICE_ID + "\n")
    write("rvget_uid", UID + "\n")
    write.dir = str(d)
    return write


@pytest.fixture
def cloud():
    c = CloudEmulator(per_request=True).start()
    yield c
    c.stop()


@pytest.fixture
def driver(tmp_path, control):
    drivers = []

    def start():
        d = Driver(str(tmp_path / "settings"), control.dir)
        drivers.append(d)
        return d

    yield start
    for d in drivers:
        if d.proc.poll() is None:
            d.close()


def requests(cloud):
    """What the cloud received since the last call, in arrival order."""
    out = []
    deadline = Deadline(10, "50 ms without a request")
    while True:
        deadline.check()
        try:
            out.append(cloud.received.get(timeout=0.05))
        except queue.Empty:
            return out
        deadline.saw(out[-1])


def test_id_hashes_and_uid_sources(cloud, control, driver):
    cloud.answer("_sync.get_uid", {"result": {"uid": 777}})
    d = driver()
    # The uid command's answer wins; the cloud is not asked.
    assert d("uid") == {"uid": UID}
    assert d("identity") == {"did": DID, "didHash": DID[:2], "idHash": UID_CHAR + DID[:-1],
                             "shortIdHash": UID_CHAR + DID[:2]}
    assert requests(cloud) == []
    # Without a uid from the command the cloud's uid is taken, but the device counts as logged out.
    control("rvget_uid", "")
    assert d("uid") == {"uid": "777"}
    got = requests(cloud)
    assert [r.raw for r in got] == [b'{"id":%d,"method":"_sync.get_uid","params":null}' % got[0].obj["id"]]
    # A logon rebuilds the identity; the cloud's uid does not make the device logged in, and no
    # certificate is asked for while it is not.
    d("logon 999")
    assert d("identity")["idHash"] == DID
    assert [r.obj["method"] for r in requests(cloud)] == ["_sync.get_uid"]
    # A reply without a uid leaves it unknown; an error reply is a failure with its id and code.
    for reply, want in [({"result": {}}, {"status": -1, "has_uid": False}),
                        ({"id": 3}, {"status": 0, "has_uid": False}),
                        (lambda r: {"id": 7, "error": {"code": -3, "message": "no"}}, {"status": -1, "id": 7, "code": -3})]:
        cloud.answer("_sync.get_uid", reply)
        answer = d("ot_uid")
        assert {k: answer[k] for k in want} == want, reply
    assert d.has_log("E OtChannel: GetUid id 7 error code -3 message no")
    assert d("uid") == {"uid": ""}


def test_device_id_missing_at_start_is_built_at_next_use(cloud, control, driver):
    control("rvget_did", "")
    d = driver()
    assert d("identity") == {"did": "", "didHash": "", "idHash": "", "shortIdHash": ""}
    assert d.has_log("E sysinfo: get did failed")
    control("rvget_did", DEVICE_ID)
    assert d("identity")["idHash"] == UID_CHAR + DID[:-1]


LIST_AA = {"code": 0, "message": "ok", "result": {"devices": [{"didHash": "zz", "did": "x"}, {"didHash": "aa", "did": "y"}]}}
LIST_GG = {"result": {"devices": [{"didHash": "gg", "did": "y"}]}}
EMPTY = {"code": 0, "message": "ok", "result": {"devices": []}}


def test_verify_device_strategies(cloud, control, driver):
    d = driver()
    d("timeout %d" % int(300 * SCALE))
    local = UID_CHAR
    other = "0" if local != "0" else "1"
    # (cloud style, check_dids answer, command, expected answer, didHash asked of the cloud or None)
    rows = [
        ("whole", LIST_AA, f"verify {local}aa 0", {"status": 0, "changed": False}, None),
        ("whole", LIST_AA, f"verify {local}aa 1", {"status": 1, "changed": True}, "aa"),
        ("whole", EMPTY, f"verify {local}aa 1", {"status": 1, "changed": False}, None),
        ("whole", EMPTY, f"verify {local}bb 1", {"status": 2, "changed": True}, "bb"),
        ("silent", LIST_GG, f"verify {local}gg 1", {"status": -1, "changed": True}, "gg"),
        ("whole", LIST_GG, f"verify {local}gg 1", {"status": 1, "changed": True}, "gg"),  # -1 asks again
        ("hangup", LIST_AA, f"verify {local}cc 1", {"status": -1, "changed": True}, "cc"),
        ("whole", lambda r: b"not json", f"verify {local}dd 1", {"status": -1, "changed": True}, "dd"),
        ("whole", {"result": {"devices": [{"didHash": 5}]}}, f"verify {local}ee 1", {"status": -1, "changed": True}, "ee"),
        ("whole", {"result": {"devices": {"didHash": "ff"}}}, f"verify {local}ff 1", {"status": -1, "changed": True}, "ff"),
        ("whole", LIST_AA, f"verify {other}aa 1", {"status": 2, "changed": True}, None),
        ("whole", LIST_AA, f"verify {other}aa 1", {"status": 2, "changed": False}, None),
        ("whole", LIST_AA, f"verify {local}aa 7", {"status": 0, "changed": False}, None),
        # The account character alone proves another account, never the same one: a candidate
        # stays not yet verified, even once a handshake has verified a device of that short form.
        ("whole", LIST_AA, f"verify_uid {local}zz", {"status": 0, "changed": False}, None),
        ("whole", LIST_AA, f"now {local}zz", {"status": 0}, None),
        ("whole", LIST_AA, f"set_verify {local}zz 1", {"old": 0}, None),
        ("whole", LIST_AA, f"verify_uid {local}zz", {"status": 0, "changed": False}, None),
        ("whole", LIST_AA, f"now {local}zz", {"status": 1}, None),
        ("whole", LIST_AA, f"verify_uid {other}zz", {"status": 2, "changed": False}, None),
        ("whole", LIST_AA, f"now {other}zz", {"status": 2}, None),
        ("whole", LIST_AA, f"set_verify {local}a 1", {"old": 0}, None),
        ("whole", LIST_AA, f"now {local}a", {"status": 0}, None),
        ("whole", LIST_AA, f"now {local}aa", {"status": 1}, None),
    ]
    for style, reply, command, want, asked in rows:
        cloud.reply_style = style
        cloud.answer("_sync.rux_check_dids", reply)
        assert d(command) == want, command
        got = requests(cloud)
        if asked is None:
            assert got == [], command
        else:
            assert [r.raw for r in got] == [b'{"id":%d,"method":"_sync.rux_check_dids","params":{"devices":'
                                            b'[{"didHash":"%s"}]}}' % (got[0].obj["id"], asked.encode())], command
    assert d.has_log("E ZebIdentity: verifyDevice: , invalid verify strategy")
    # Logged out: -1 stored, changed only the first time.
    control("rvget_uid", "")
    assert d(f"verify {local}aa 1") == {"status": -1, "changed": True}
    assert d(f"verify {local}aa 1") == {"status": -1, "changed": False}


def test_channel_failures_are_bounded_and_never_an_answer(cloud, driver):
    d = driver()
    d("timeout %d" % int(500 * SCALE))
    long_list = {"result": {"devices": [{"didHash": "%02x" % (i % 256), "did": "d" * 40} for i in range(300)]}}
    huge = {"result": {"devices": [{"didHash": "aa", "did": "d" * 70000}]}}
    cases = [
        ("split", LIST_AA, 0, 2),
        ("whole", long_list, 0, 300),  # longer than one read
        ("whole", huge, -1, 0),  # longer than the reply cap
        ("silent", LIST_AA, -6, 0),
        ("hangup", LIST_AA, -1, 0),
        ("whole", lambda r: b'{"id":1,"result":{"devices":[', -1, 0),  # cut short
        ("whole", lambda r: b"[1,2]", -1, 0),  # JSON, but not an object
    ]
    for style, reply, status, count in cases:
        cloud.reply_style = style
        cloud.answer("_sync.rux_check_dids", reply)
        start = time.monotonic()
        answer = d("check_dids")
        assert (answer["status"], len(answer["devices"])) == (status, count), style
        assert time.monotonic() - start < 5 * SCALE
        got = requests(cloud)
        assert [r.raw for r in got] == [b'{"id":%d,"method":"_sync.rux_check_dids","params":{"devices":[]}}'
                                        % got[0].obj["id"]]
    assert d.has_log("E OtChannel: PostRequest, no reply within")
    cloud.drop()
    assert d("lv2")["status"] == -6
    assert d.has_log("E OtChannel: createConn, Connect to server error: 127.0.0.1:54322:1 ")
    assert d.has_log("E NetWorkApiManager: GetNubraSecondClassCert error")
    # A login without a cloud stores nothing and logs the codes.
    d("logon " + UID)
    assert d.has_log("E Account-CertSavingManager: getCert2FromNetwork, get cert2 from network, code -6")
    assert d.has_log("E Account-CertSavingManager: getCert3FromNetwork, get cert3 from network fail, code -6")
    assert d("certs") == {"cert2": "", "cert3": "", "pub": "", "has_priv": False, "cert3_valid": False}


def test_third_class_request_text(cloud, driver):
    d = driver()
    cloud.answer("_sync.rux_get_cert", {"code": 3, "message": "m", "result": {"cert": "C"}})
    csr = "-----BEGIN CERTIFICATE REQUEST-----\nx\n"
    answer = d("get_cert dïd h9 4294967295 " + csr.encode().hex())
    assert answer == {"status": 0, "code": 3, "message": "m", "cert": "C"}
    got = requests(cloud)
    b64 = base64.b64encode(csr.encode()).decode()
    want = ('{"id":%d,"method":"_sync.rux_get_cert","params":{"csr":"%s","deviceType":4294967295,"did":"dïd",'
            '"didHash":"h9"}}' % (got[0].obj["id"], b64)).encode()
    assert [r.raw for r in got] == [want]


def read_store(path):
    with open(path) as f:
        return json.load(f)


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True, text=True).stdout


def test_login_fetches_stores_reloads_and_logout_clears(tmp_path, cloud, driver):
    ca = CertIssuer(str(tmp_path / "ca"))
    ca.serve(cloud)
    cloud.reply_style = "split"  # every reply arrives in two writes
    d = driver()
    d("logon " + UID)
    got = requests(cloud)
    assert [r.obj["method"] for r in got] == ["_sync.rux_lv2_cert", "_sync.rux_get_cert"]
    assert got[0].raw == b'{"id":%d,"method":"_sync.rux_lv2_cert","params":null}' % got[0].obj["id"]
    params = got[1].obj["params"]
    assert got[1].raw == ('{"id":%d,"method":"_sync.rux_get_cert","params":{"csr":"%s","deviceType":14,"did":"%s",'
                          '"didHash":"%s"}}' % (got[1].obj["id"], params["csr"], DID, DID[:2])).encode()
    csr = base64.b64decode(params["csr"]).decode()
    req = tmp_path / "req.pem"
    req.write_text(csr)
    out = subprocess.run(["openssl", "req", "-in", str(req), "-verify", "-noout", "-subject"], capture_output=True,
                         text=True, check=True)
    assert out.stdout.strip() == "subject=CN = rux.%s.%s.14" % (UID, DID)
    csr_key = serialization.load_pem_public_key(openssl("req", "-in", str(req), "-noout", "-pubkey").encode())
    raw_point = csr_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)

    certs = d("certs")
    assert certs["cert2"] == ca.pem and certs["cert3"].startswith("-----BEGIN CERTIFICATE-----")
    assert certs["pub"] == raw_point.hex() and certs["has_priv"] and certs["cert3_valid"]
    assert d("check_certs") == {"valid": True}

    store_path = tmp_path / "settings" / "cache"
    assert stat.S_IMODE(os.stat(store_path).st_mode) == 0o600
    store = read_store(store_path)
    assert sorted(store) == ["cert2", "cert3", "keypair"]
    assert base64.b64decode(store["cert2"]).decode() == ca.pem
    assert base64.b64decode(store["cert3"]).decode() == certs["cert3"]
    record = base64.b64decode(store["keypair"]).decode()
    pair = json.loads(record)
    assert record == '{"priv_key":"%s","pub_key":"%s","sentinel":true}' % (pair["priv_key"], pair["pub_key"])
    assert base64.b64decode(pair["pub_key"]) == raw_point
    scalar = int.from_bytes(base64.b64decode(pair["priv_key"]), "big")
    assert ec.derive_private_key(scalar, ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint) == raw_point
    # The private key and the stored record never reach a log line.
    assert not [l for l in d.logs if pair["priv_key"] in l or store["keypair"] in l or "keypair" in l]
    d.close()

    # A new process finds all three in the settings file without asking the cloud.
    d = driver()
    d("logon " + UID)
    assert requests(cloud) == []
    again = d("certs")
    assert (again["cert3"], again["pub"], again["cert3_valid"]) == (certs["cert3"], certs["pub"], True)
    d("logout")
    assert sorted(read_store(store_path)) == []
    assert d("certs") == {"cert2": "", "cert3": "", "pub": "", "has_priv": False, "cert3_valid": False}
    d.close()


def test_stored_cert3_without_its_key_pair_is_fetched_again(tmp_path, cloud, driver):
    ca = CertIssuer(str(tmp_path / "ca"))
    ca.serve(cloud)
    d = driver()
    d("logon " + UID)
    first = d("certs")
    d.close()
    store_path = tmp_path / "settings" / "cache"
    store = read_store(store_path)
    del store["keypair"]
    store_path.write_text(json.dumps(store))
    requests(cloud)

    d = driver()
    d("logon " + UID)
    assert [r.obj["method"] for r in requests(cloud)] == ["_sync.rux_get_cert"]
    now = d("certs")
    assert now["cert3_valid"] and now["pub"] != first["pub"] and now["cert3"] != first["cert3"]
    assert sorted(read_store(store_path)) == ["cert2", "cert3", "keypair"]


def wait_for_members(path, members, timeout=10):
    """Waits until the settings file holds exactly these members (it is replaced whole, by rename)."""
    if not wait_for(lambda: path.exists() and sorted(read_store(path)) == members, timeout):
        raise AssertionError("%s never held %s" % (path, members))


def test_certificates_fetched_on_a_full_disk_are_stored_once_there_is_room(tmp_path, cloud, driver):
    ca = CertIssuer(str(tmp_path / "ca"))
    ca.serve(cloud)
    settings = tmp_path / "settings"
    settings.mkdir()
    private_tmpfs(str(settings), size="64k")
    disk = FullDisk(str(settings)).fill()
    d = driver()
    d("logon " + UID)
    certs = d("certs")
    assert certs["cert3_valid"]
    disk.free()
    # No further change: the retry writes what the store holds.
    wait_for(lambda: (settings / "cache").exists() and sorted(read_store(settings / "cache")) ==
             ["cert2", "cert3", "keypair"], timeout=8)
    said = [line for line in d.logs if "cannot save settings" in line]
    d.proc.kill()
    d.proc.wait()
    requests(cloud)

    d = driver()
    d("logon " + UID)
    assert requests(cloud) == [], "the restart fetched the certificates again"
    again = d("certs")
    assert (again["cert3"], again["pub"], again["cert3_valid"]) == (certs["cert3"], certs["pub"], True)
    assert said == ["E settings_linux: cannot save settings:disk full, trying again"]


def test_check_refreshes_missing_certificates_on_the_worker(tmp_path, cloud, driver):
    ca = CertIssuer(str(tmp_path / "ca"))
    ca.serve(cloud)
    store_path = tmp_path / "settings" / "cache"
    # Nothing cached: both refreshes are posted, second class first, and the check answers at once.
    d = driver()
    assert d("check_certs") == {"valid": False}
    assert cloud.next(5 * SCALE).obj["method"] == "_sync.rux_lv2_cert"
    assert cloud.next(5 * SCALE).obj["method"] == "_sync.rux_get_cert"
    wait_for_members(store_path, ["cert2", "cert3", "keypair"])
    certs = d("certs")
    assert certs["cert2"] == ca.pem and certs["cert3_valid"] and d("check_certs") == {"valid": True}
    assert requests(cloud) == []
    d.close()

    # A valid cert2 but no usable cert3 (its stored key pair is gone and the cloud refuses a new
    # one at logon): only the third-class refresh is posted.
    store = read_store(store_path)
    del store["keypair"]
    store_path.write_text(json.dumps(store))
    cloud.answer("_sync.rux_get_cert", {"code": 1, "message": "busy"})
    d = driver()
    d("logon " + UID)
    assert [r.obj["method"] for r in requests(cloud)] == ["_sync.rux_get_cert"]
    assert not d("certs")["cert3_valid"]
    ca.serve(cloud)
    assert d("check_certs") == {"valid": False}
    assert cloud.next(5 * SCALE).obj["method"] == "_sync.rux_get_cert"
    wait_for_members(store_path, ["cert2", "cert3", "keypair"])
    assert d("certs")["cert3_valid"]
    assert requests(cloud) == []


def test_account_notices(cloud, driver):
    d = driver()
    d("logout")  # before any logon: the listener hears an empty old uid
    assert d.has_log("D ZebAccountStateListener: onAccountLogout: old uid: ")
    d("logon")  # an empty uid changes nothing and still logs
    assert d.has_log("I ZebAccountDelegate: new Account logon")
    assert not d.has_log("onAccountLogin")
    d("change 5 5")
    assert d.has_log("D ZebAccountStateListener: onAccountChange: old uid: 5, new uid: 5")
    assert requests(cloud) == []
