"""Black-box tests of the basic-information requests: version and API level, the id hashes from the
stub identity commands without and with an account, the short id hash following a login, a login
notice that makes the cloud emulator receive the certificate requests and the settings file gain
the certificates (logout clears them), a stop while the certificates wait for room on a full disk,
and every other request answered while the cloud is silent or absent. The real ruxruntime runs in testing/nsrun's namespace."""
import hashlib
import json
import os
import signal
import subprocess

import pytest

import rux_ipc
from awaiting import Deadline
from cloud_emulator import CertIssuer, CloudEmulator
from conftest import DATA_DIR, TIME_SCALE
from private_mounts import FullDisk, private_tmpfs
from time_scale import plain_time

DEVICE_ID = "blt.3.1abcd9876"
UID = "12345"
DID = hashlib.sha1(DEVICE_ID.encode()).hexdigest()
SHORT_WITH_ACCOUNT = hashlib.sha1(UID.encode()).hexdigest()[0] + DID[:2]
SETTINGS = os.path.join(DATA_DIR, "cache")


@pytest.fixture
def control(stub_device):
    (stub_device / "rvget_uid").write_text("")
    if os.path.exists(SETTINGS):
        os.unlink(SETTINGS)
    return stub_device


@pytest.fixture
def cloud():
    c = CloudEmulator(per_request=True).start()
    yield c
    c.stop()


@pytest.fixture
def rt(control, start_daemon):
    d = start_daemon()
    d.wait_listening()
    return d


def ask(c, msg_type, kind, timeout=5.0):
    env = c.request(rux_ipc.CLASS_BASIC_INFO, msg_type, None, timeout=timeout)
    assert env is not None, "no answer to type %d" % msg_type
    return rux_ipc.decode("rux.runtime.ipc." + kind, env["packed_para"])["value"]


def notify(c, uid, status):
    c.send(rux_ipc.CLASS_BASIC_INFO, 5, ("rux.runtime.data.AccountStatus", {"uid": uid, "status": status}))


def settings():
    try:
        with open(SETTINGS) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def test_version_api_level_and_id_hashes_follow_the_account(rt, control):
    c = rux_ipc.IpcClient(client_id="cli00001")
    try:
        assert ask(c, 2, "StringValue") == "2.10.57"
        assert ask(c, 3, "IntValue") == 4
        # Without an account the id hash is the device id's hash.
        assert ask(c, 1, "StringValue") == DID
        assert ask(c, 4, "StringValue") == DID[:3]
        # Unknown types and the server-key notice are not answered; the bad status only logged.
        c.send(rux_ipc.CLASS_BASIC_INFO, 7)
        c.send(rux_ipc.CLASS_BASIC_INFO, 6)
        notify(c, UID, 2)
        rt.wait(r"RUXBasicInfoProc: account status invalid, status = 2")
        rt.wait(r"invalid message, msg_class\(4\), msg_type\(7\)")
        assert c.recv(timeout=plain_time(0.3)) is None
        # A login: the short id hash the manager keeps follows the account. A client registered on
        # the connection is told of the change once the manager holds the new hash.
        env = c.request(rux_ipc.CLASS_CLIENT, 1, ("IPCParam.RegisterRUXClient", {}))
        assert rux_ipc.decode("rux.runtime.ipc.IntValue", env["packed_para"])["value"] == 0
        (control / "rvget_uid").write_text(UID)
        notify(c, UID, 0)
        deadline = Deadline(30, "account change (callback 23)")
        while True:
            deadline.check()
            env = c.recv()
            assert env is not None, "no account change reached the client"
            deadline.saw(env)
            if (env["msg_class"], env["msg_type"]) == (rux_ipc.CLASS_CLIENT, 23):
                break
        assert ask(c, 4, "StringValue") == SHORT_WITH_ACCOUNT
        full = ask(c, 1, "StringValue")
        assert full.startswith(SHORT_WITH_ACCOUNT) and full != DID
    finally:
        c.close()


def test_login_fetches_certificates_and_logout_clears_them(tmp_path, cloud, rt, control):
    ca = CertIssuer(str(tmp_path / "ca"))
    ca.serve(cloud)
    (control / "rvget_uid").write_text(UID)
    c = rux_ipc.IpcClient()
    try:
        notify(c, UID, 0)
        methods = []
        deadline = Deadline(30, "_sync.rux_get_cert")
        while "_sync.rux_get_cert" not in methods:
            methods.append(deadline.next(cloud.next).obj["method"])
        assert [m for m in methods if "cert" in m] == ["_sync.rux_lv2_cert", "_sync.rux_get_cert"]
        # The certificates are stored before the manager hears of the account change.
        rt.wait(r"SMGR_ServiceManagerV2: accountChanged, result")
        assert {"cert2", "cert3", "keypair"} <= set(settings())
        (control / "rvget_uid").write_text("")
        mark = rt.syslog.mark()
        notify(c, "", 1)
        rt.syslog.wait(r"SMGR_ServiceManagerV2: accountChanged, result", mark=mark)
        assert not {"cert2", "cert3", "keypair"} & set(settings())
    finally:
        c.close()


@pytest.fixture
def small_data_disk():
    """DATA_DIR on a small disk of the test's own, taken away again after the test."""
    os.makedirs(DATA_DIR, exist_ok=True)
    private_tmpfs(DATA_DIR, size="64k")
    yield FullDisk(DATA_DIR)
    subprocess.run(["umount", "-l", DATA_DIR], check=True)


@pytest.mark.parametrize("freed", [False, True], ids=["still_full", "freed_before_the_stop"])
def test_stop_with_certificates_pending(tmp_path, cloud, control, start_daemon, small_data_disk, freed):
    ca = CertIssuer(str(tmp_path / "ca"))
    ca.serve(cloud)
    rt = start_daemon()
    rt.wait_listening()
    disk = small_data_disk.fill()
    (control / "rvget_uid").write_text(UID)
    c = rux_ipc.IpcClient()
    try:
        notify(c, UID, 0)
        rt.wait(r"settings_linux: cannot save settings:disk full, trying again")
        rt.wait(r"SMGR_ServiceManagerV2: accountChanged, result")
    finally:
        c.close()
    if freed:
        disk.free()
    mark = rt.syslog.mark()
    rt.proc.send_signal(signal.SIGTERM)
    status = rt.proc.wait(10 * TIME_SCALE)
    rt.syslog.wait(r"runtime_linux: stopped", mark=mark)
    disk.free()
    not_saved = r"<11>.*settings_linux: settings not saved at the stop: %s \(disk full\)" % SETTINGS
    assert (status, rt.syslog.count(not_saved, mark)) == ((0, 0) if freed else (1, 1))
    stored = {"cert2", "cert3", "keypair"} & set(settings())
    assert stored == ({"cert2", "cert3", "keypair"} if freed else set())
    assert not [n for n in os.listdir(DATA_DIR) if n.endswith(".tmp")]

    (control / "rvget_uid").write_text("")
    again = start_daemon()
    again.wait_listening()
    assert {"cert2", "cert3", "keypair"} & set(settings()) == stored


@pytest.mark.parametrize("style", ["silent", "absent"])
def test_requests_answered_while_the_cloud_hangs(cloud, rt, control, style):
    if style == "silent":
        cloud.reply_style = "silent"
    else:
        cloud.drop()
    (control / "rvget_uid").write_text(UID)
    c = rux_ipc.IpcClient()
    try:
        mark = rt.syslog.mark()
        notify(c, UID, 0)
        if style == "silent":
            cloud.received.get(timeout=10)  # the login's work is waiting on the cloud now
        # The pipe keeps answering: the login runs on its own worker.
        for _ in range(5):
            assert ask(c, 2, "StringValue") == "2.10.57"
        if style == "silent":
            # Answered while the login was still waiting on the silent cloud.
            assert rt.syslog.count(r"SMGR_ServiceManagerV2: accountChanged, result", mark) == 0
        rt.syslog.wait(r"RUXBasicInfoProc: HandleNotifyAccountStatus", mark=mark)
    finally:
        c.close()


def test_at_the_default_level_requests_write_nothing(control, start_daemon, monkeypatch):
    """Without RUX_LOG_LEVEL the runtime logs at info: the per-request lines (debug) stay out of
    the system log, and a refusal still gets its line."""
    monkeypatch.delenv("RUX_LOG_LEVEL", raising=False)
    d = start_daemon()
    d.wait_listening()
    c = rux_ipc.IpcClient(client_id="cli00002")
    try:
        # A refused request's line marks a point in the log: what was written before it is read
        # once it is, the connection's own lines included.
        refused = r"invalid message, msg_class\(4\), msg_type\(7\)"
        c.send(rux_ipc.CLASS_BASIC_INFO, 7)
        d.syslog.wait(refused, mark=d.mark)
        mark = d.syslog.mark()
        for _ in range(20):
            assert ask(c, 2, "StringValue") == "2.10.57"
            assert ask(c, 1, "StringValue") == DID
        c.send(rux_ipc.CLASS_BASIC_INFO, 7)
        d.syslog.wait(refused, mark=mark)
        # Start-up's own threads may still write their lines; none comes from the requests' road.
        road = ("sdkclient:", "RUXBasicInfoProc:", "ResponseMessageHelper:", "Runtime:", "pipe-conn:",
                "ZebIdentity")
        assert [line for line in d.syslog.since(mark) if "msg_type(7)" not in line and any(t in line for t in road)] == []
    finally:
        c.close()
