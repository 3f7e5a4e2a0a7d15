"""The gateway record's identity files, the offline run log's file and the command-line socket,
with the engine (and the record driver standing in for the rule evaluator) inside testing/nsrun:
identity files on the tmpfs /data, a fake /etc/os-release bound over the real one."""
import json
import os
import subprocess
import time

import pytest

from conftest import Driver
from cli_client import (CliClient, agent_inject, dev_list, device_list, display, rule_entries, rule_inject, rule_list,
                        rule_remove)
from private_mounts import open_to_other_users, require_own_namespace
from program import TIME_SCALE, Program, wait_for

LOG_FILE = "/tmp/automation_offline_execute_log.log"
CONF = "/data/hovo/device.conf"
TOKEN = "/data/hovo/device.token"


@pytest.fixture
def identity():
    """Writes the identity files; a fake os-release is bound over /etc/os-release (this namespace
    only) for the test's length."""
    require_own_namespace("a fake /etc/os-release")
    os.makedirs("/data/hovo", exist_ok=True)
    fake = "/tmp/os-release.fake"
    with open(fake, "w") as f:
        f.write('NAME="Test"\nVELK_VERSION=4.2.0_0099\n')
    subprocess.run(["mount", "--bind", fake, "/etc/os-release"], check=True)

    def write(conf=None, token=None):
        for path, text in ((CONF, conf), (TOKEN, token)):
            if text is None:
                if os.path.exists(path):
                    os.unlink(path)
            else:
                with open(path, "w") as f:
                    f.write(text)

    yield write
    subprocess.run(["umount", "/etc/os-release"], check=True)
    for path in (CONF, TOKEN, LOG_FILE):
        if os.path.exists(path):
            os.unlink(path)


@pytest.fixture
def cli():
    opened = []

    def make():
        c = CliClient()
        opened.append(c)
        return c

    yield make
    for c in opened:
        c.close()


def started(engine):
    """Starts the engine (with its debug lines) and waits until its command socket answers."""
    run = engine("-D")
    probe = CliClient()

    def answers():
        try:
            return probe.request(rule_list(), timeout=0.2) == b""
        except (ConnectionRefusedError, FileNotFoundError):
            return False
    try:
        assert wait_for(answers), run.log()
    finally:
        probe.close()
    return run


def test_identity_files_and_a_pending_log_at_start(engine, identity):
    identity(conf="model=velk.gateway.t1\ndid=81234\n", token="0123456789abcde\n")  # 15 bytes
    pending = {"wlan_act_code_list": {"0": 2}, "wlan_avg_time_cost_succeed": [2, 2, 40]}
    with open(LOG_FILE, "w") as f:
        f.write(json.dumps(pending, separators=(",", ":"), sort_keys=True) + "\n")
    run = started(engine)
    run.wait_log(r"debug device::OfflineRunningLog: offline_log_data_ load form file: " +
                 json.dumps(pending, separators=(",", ":"), sort_keys=True).replace("[", r"\[").replace("]", r"\]"))
    # Said at creation; the first check, 0.1 s later, finds the same and says nothing more.
    run.wait_log(r"(?m)^gatewaytoken_ is empty\.$")
    time.sleep(1.0)  # plain time: it proves the check repeats nothing
    assert run.count(r"(?m)^gatewaytoken_ is empty\.$") == 1, run.log()
    # The did did not change at the check: no line for it.
    assert "GatewayInfoChange:" not in run.log()
    # Nothing stopped: the engine serves its socket.
    assert CliClient().request(rule_list()) == b""
    # The pending log is kept while the cloud is down.
    with open(LOG_FILE) as f:
        assert json.loads(f.read()) == pending


def test_missing_identity_files_and_a_malformed_log_never_stop_start_up(engine, identity, cli):
    identity()
    with open(LOG_FILE, "w") as f:
        f.write('{"wlan_avg_time_cost_succeed":[1,\n')
    run = started(engine)
    run.wait_log(r"warn device::OfflineRunningLog: Invalid json , parse_error: "
                 r'\{"wlan_avg_time_cost_succeed":\[1,\n')
    run.wait_log(r"(?m)^failed to open: /data/hovo/device\.conf$")
    run.wait_log(r"(?m)^failed to open: /data/hovo/device\.token$")
    run.wait_log(r"(?m)^without gateway did info in file: /data/hovo/device\.conf$")
    run.wait_log(r"debug device::OfflineRunningLog: offline_log_data_ load form file: null")
    assert cli().request(rule_list()) == b""


def test_requests_on_the_command_socket(engine, identity, cli):
    identity(conf="did=1\n", token="0123456789abcdef\n")
    run = started(engine)
    c = cli()
    # An empty datagram is consumed and gets no answer; the next request is served.
    assert c.request(b"", timeout=0.5) is None
    assert c.request(rule_list()) == b""
    # Not a request: no answer.
    assert c.request(b"\x08\x01", timeout=0.5) is None
    mark = run.mark()
    # A removal cut short is served by the branch the parser got to set (rule 0, never held).
    assert display(c.request(b"\x2a\x05\x08")) == "Removed"
    run.wait_log(r"warn cli: malformed request", after=mark)
    # Rule requests reach the rule pool: a rule that does not compile is answered with the
    # compiler's text, a good one is stored and listed, a removal answers "Removed".
    assert display(c.request(rule_inject(b'{"id":1}'))) == """Missing 'us_id':{"id":1}"""
    rule = {"us_id": 31, "timestamp": 1700000000, "trigger": [{"src": "user", "key": "user.click"}],
            "action_list": [{"id": 1, "type": 65535, "payload": {"value": 0}}]}
    assert display(c.request(rule_inject(json.dumps(rule).encode()))) == "OK"
    assert rule_entries(c.request(rule_list())) == [(31, 1)]
    assert display(c.request(rule_remove(31))) == "Removed"
    assert display(c.request(rule_remove(5))) == "Removed"
    assert c.request(rule_list()) == b""
    # No device is held by anyone: an empty list (an empty datagram).
    assert c.request(dev_list()) == b""
    # A hub message, handed to the hub link as if the hub had sent it.
    mark = run.mark()
    assert display(c.request(agent_inject(b'{"method":"no.such.method","id":77,"params":[]}'))) == "OK"
    run.wait_log(r'Received \{"id":77,"method":"no\.such\.method","params":\[\]\}', after=mark)
    assert display(c.request(agent_inject(b"not json"))) == (
        "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - "
        "invalid literal; last read: 'no'")
    # Bytes that are not UTF-8 fail the message's parse; the answer quotes them readably.
    text = display(c.request(agent_inject(b"\xff\xfe")))
    assert text.startswith("[json.exception.parse_error.101]")
    assert run.running()


def test_a_client_of_another_uid_gets_nothing(engine, identity, cli):
    open_to_other_users()  # the client's module may lie below a home folder of mode 0700
    identity()
    run = started(engine)
    mark = run.mark()
    code = ("import cli_client\n"
            "c = cli_client.CliClient('cli-nobody')\n"
            "print(repr(c.request(cli_client.agent_inject(b'{\"method\":\"x.y\",\"id\":5}'), timeout=0.7)))\n")
    out = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True,
                         timeout=10 * TIME_SCALE, preexec_fn=lambda: os.setresuid(65534, 65534, 65534))
    assert out.stdout.strip() == "None", out.stderr
    # Root is served, and the dropped message never reached the hub link.
    assert cli().request(rule_list()) == b""
    assert "x.y" not in run.log()[mark:]


def test_a_second_engine_fails_at_bind(engine, identity, workdir):
    identity()
    first = started(engine)
    second = Program("nubra-automation", "-d", os.path.join(workdir, "second"), cwd=workdir)
    try:
        assert second.wait_exit() != 0
        assert "bind: Address already in use" in second.log()
    finally:
        second.stop()
    assert first.running()


@pytest.fixture
def record_driver():
    runs = []

    def start(*args):
        d = Driver(*args, program="automation_record_driver")
        runs.append(d)
        return d

    yield start
    for d in runs:
        d.stop()


def test_offline_results_are_summed_into_the_file_and_held_devices_listed(hubs, identity, record_driver, cli):
    identity(conf="did=1\n", token="0123456789abcdef\n")
    d = record_driver()
    d.do("store", kind="wlan", count=2, succeed=1, cost=300, codes={"0": 1, "-2": 1})
    d.do("store", kind="wlan", count=1, succeed=1, cost=100, codes={"0": 1})
    d.do("store", kind="zigbee", count=1, succeed=1, cost=1, codes={})
    d.wait_log(r"warn device::OfflineRunningLog: unknown act_dev_type: zigbee \n")
    expect = {"wlan_act_code_list": {"-2": 1, "0": 2}, "wlan_avg_time_cost_succeed": [3, 2, 400]}
    with open(LOG_FILE) as f:
        assert f.read() == json.dumps(expect, separators=(",", ":"), sort_keys=True) + "\n"

    # The devices somebody holds are listed, with their properties.
    d.do("property", did="5001", name="power", value="on")
    devices = device_list(cli().request(dev_list()))
    assert [dev["did"] for dev in devices] == ["5001"]
    assert list(devices[0]["property"].values()) == ["on"]

    # The cloud coming up later: stores are no longer offline results.
    d.do("cloud", offline=0)
    d.do("store", kind="ipc", count=1, succeed=1, cost=1, codes={})
    d.wait_log(r"warn device::OfflineRunningLog: unknown act_dev_type: ipc \n")


def test_a_pending_log_is_uploaded_through_the_hub_at_the_first_tick_with_the_cloud_up(
        hub, cloud, identity, record_driver):
    identity(conf="did=1\n", token="0123456789abcdef\n")
    pending = {"ipc_act_code_list": {"-5001": 1}, "ipc_avg_time_cost_succeed": [1, 0, 0]}
    with open(LOG_FILE, "w") as f:
        f.write(json.dumps(pending, separators=(",", ":"), sort_keys=True) + "\n")
    record_driver("-c")
    got = cloud.next()
    assert got.obj["method"] == "_sync.offlineLocalAutoLog"
    assert got.obj["params"]["data"] == pending
    assert isinstance(got.obj["params"]["ts"], int)
    # Emptied once sent.
    assert wait_for(lambda: os.path.getsize(LOG_FILE) == 0)
