"""tirrow's command families through the real hub: cloud requests from the cloud-client emulator,
local peers bound as hub clients (indicator 1, HomeKit 8, automation 16, bridge 32, central 128),
the real broker for the debug bridge, and stub commands first on PATH that record their
arguments (no real reboot, killall or Wi-Fi script ever runs).
Runs inside its own namespace; /var gets a tmpfs for the fixed pid file."""
import json
import os
import stat
import subprocess

import paho.mqtt.client as paho
import pytest

from awaiting import Deadline, next_matching
from broker import Broker
from cloud_emulator import CloudEmulator
from hub_client import HubClient
from private_mounts import private_tmpfs
from program import Program, wait_for

HUB_SOCKET = "/tmp/hovo_agent.socket"
STUBS = "/tmp/stubs"
CONF = "/tmp/conf/"
STORE = "/data/tirrow/"
PLUG_CONF = {"type": "plug", "mode": "alway_wake", "props": {"power": {"default": "off", "type": "status"}},
             "prop_trans": {"velk2korvex_upload": {}, "velk2korvex_prop": {}, "korvex2velk": {}}}
DEVICES = ["velk.1a", "velk.2b"]
STUB_NAMES = ["reboot", "tty0_disable", "killall", "wifi_info_clear.sh"]


@pytest.fixture(scope="module", autouse=True)
def private_var():
    private_tmpfs("/var")


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def make_stubs():
    """Each stub writes its arguments, one a line, to STUBS/<name>.args and exits with the status
    held in STUBS/<name>.status (0 when there is none). The Wi-Fi script also keeps what it read
    on its standard input in STUBS/<name>.stdin."""
    for name in STUB_NAMES:
        stdin = f"cat > {STUBS}/{name}.stdin\n" if name == "wifi_info_clear.sh" else ""
        write(f"{STUBS}/{name}", "#!/bin/sh\n" + stdin +
              f"for a in \"$@\"; do printf '%s\\n' \"$a\"; done > {STUBS}/{name}.args.tmp\n"
              f"mv {STUBS}/{name}.args.tmp {STUBS}/{name}.args\n"
              f"[ -f {STUBS}/{name}.status ] && exit $(cat {STUBS}/{name}.status)\nexit 0\n", 0o755)


def stub_args(name, timeout=5.0):
    path = f"{STUBS}/{name}.args"
    assert wait_for(lambda: os.path.exists(path), timeout=timeout), f"{name} was not run"
    with open(path) as f:
        return f.read().splitlines()


def make_conf_and_store():
    write(CONF + "type_models_map.conf", json.dumps({"plug": ["velk.plug.v1"]}))
    write(CONF + "devices/plug.conf", json.dumps(PLUG_CONF))
    write(CONF + "model_to_pid.conf", json.dumps({"velk.plug.v1": 1001}))
    os.makedirs(STORE, exist_ok=True)
    write(STORE + "device_properties.json", json.dumps({"dev_list": json.dumps(DEVICES)}))
    for did in DEVICES:
        mac = did.split(".")[1]
        write(STORE + did + ".json", json.dumps({did + ".mac": mac, did + ".model": "velk.plug.v1",
                                                  did + ".version": "1.2"}))


class Hub:
    def __init__(self):
        self.prog = None

    def start(self):
        if os.path.exists(HUB_SOCKET):
            os.unlink(HUB_SOCKET)
        self.prog = Program("hovo_agent", "-l", "7")
        assert wait_for(lambda: os.path.exists(HUB_SOCKET)), self.prog.log()
        return self

    def stop(self):
        self.prog.stop()


@pytest.fixture
def world():
    make_stubs()
    make_conf_and_store()
    cloud = CloudEmulator().start()
    hub = Hub().start()
    env = dict(os.environ, PATH=STUBS + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    # Never start the program unless the stubs are what it would find.
    for name in STUB_NAMES:
        found = subprocess.run(["sh", "-c", f'command -v "{name}"'], env=env, capture_output=True, text=True)
        assert found.stdout.strip() == f"{STUBS}/{name}", found.stdout
    tirrow = Program("tirrow", "-c", CONF, "-s", STORE, "-l", "7", env=env)
    tirrow.wait_log(r"connected to agent server\.")
    # Requests reach the program only once the hub holds all its registrations.
    hub.prog.wait_log(r"register key: set_bright_ct, fd: \d+", timeout=5)
    cloud.wait_connected()
    # The status query that leaves on connect holds the hub's first id, which this module's own
    # request ids would match, for 5 s: answer it so every request below is routed as one.
    item = next_matching(cloud.next, lambda r: isinstance(r.obj, dict) and r.obj.get("method") == "local.query_status",
                         what="local.query_status")
    mark = tirrow.mark()
    cloud.send({"id": item.obj["id"], "result": ["ok"]})
    tirrow.wait_log(r'"id":\d+,"result":\["ok"\]', after=mark)
    try:
        yield cloud, hub, tirrow
    finally:
        try:
            code = tirrow.stop(timeout=10)
        finally:
            hub.stop()
            cloud.stop()
    assert code == 0, tirrow.log()[-4000:]
    assert "Sanitizer" not in tirrow.log()


def answers(req_id):
    return lambda obj: isinstance(obj, dict) and obj.get("id") == req_id and ("result" in obj or "error" in obj)


def reply(cloud, req_id, timeout=10.0):
    """The answer to the cloud's request `req_id`; other traffic is skipped."""
    return next_matching(cloud.next, lambda r: answers(req_id)(r.obj), timeout, "answer to %d" % req_id).obj


def ask(cloud, req_id, method, params=None):
    msg = {"id": req_id, "method": method}
    if params is not None:
        msg["params"] = params
    cloud.send(msg)
    return reply(cloud, req_id)


def local_reply(client, req_id, timeout=10.0):
    return next_matching(client.recv, answers(req_id), timeout, "answer to %d" % req_id)


def drain(client, timeout=0.3):
    got = []
    quiet = Deadline(10, "%ss without a packet" % timeout)
    while not client.nothing(timeout):
        quiet.check()
        got.append(client.recv())
        quiet.saw(got[-1])
    return got


FAIL = {"code": -5032, "message": "fail"}


def test_each_method_family_is_answered_in_its_shape(world):
    cloud, hub, tirrow = world
    # Gateway system: the time zone, set, read back, and an unsafe name that changes nothing.
    assert ask(cloud, 1, "get_timezone") == {"id": 1, "code": 0, "result": ["readlink failed"]}
    assert ask(cloud, 2, "set_timezone", ["Europe/Berlin"]) == {"id": 2, "code": 0, "result": ["ok"]}
    assert wait_for(lambda: os.path.islink("/data/zoneinfo/localtime"))
    assert os.readlink("/data/zoneinfo/localtime") == "/usr/share/zoneinfo/Europe/Berlin"
    assert ask(cloud, 3, "get_timezone") == {"id": 3, "code": 0, "result": ["Europe/Berlin"]}
    for n, zone in enumerate(["../../etc/passwd", "/etc/passwd", "", "Asia/../../x"]):
        assert ask(cloud, 10 + n, "set_timezone", [zone])["result"] == ["ok"]
    tirrow.wait_log(r"refuse time zone name:Asia/\.\./\.\./x")
    assert ask(cloud, 20, "get_timezone")["result"] == ["Europe/Berlin"]
    # Device management: models and the paged device list.
    assert ask(cloud, 21, "get_model_id", ["velk.1a", "velk.ff", "x"]) == {"id": 21, "result": ["velk.plug.v1", ""]}
    page = ask(cloud, 22, "get_device_list")
    assert page == {"id": 22, "code": 0, "result": [
        {"did": "velk.1a", "model": "velk.plug.v1", "num": 1, "total": 2},
        {"did": "velk.2b", "model": "velk.plug.v1", "num": 2, "total": 2}]}
    # Firmware update and a refused request: answered with the fail code.
    assert ask(cloud, 23, "hoVO.subdev_ota") == {"id": 23, "error": FAIL}
    # A virtual report goes to the cloud as it is; one that is not JSON fails the rest.
    answer = ask(cloud, 24, "send_virtual_report", ['{"method":"event.v","params":[1]}', "{nope", '{"x":1}'])
    assert answer == {"id": 24, "error": FAIL}
    # Local peers: a registration answered to the program that sent it.
    with HubClient() as automation:
        automation.bind(16)
        automation.send({"_to": 4, "id": 25, "method": "local.reg_dev", "params": {"did": ["velk.1a", "velk.9"]}})
        assert local_reply(automation, 25) == {"_from": 4, "id": 25, "result": [{"did": "velk.1a", "ttl": 0}]}
    # Malformed params: a warning, nothing answered, and the program serves on.
    mark = tirrow.mark()
    cloud.send({"id": 26, "method": "set_timezone", "params": {"zone": 1}},
               {"id": 27, "method": "set_device_polling", "params": {"did": 1}},
               {"id": 28, "method": "send_data_frame", "params": {"cur": "x"}},
               {"id": 29, "method": "local.time", "params": "soon"})
    tirrow.wait_log(r"Exception", after=mark, count=4)
    assert ask(cloud, 30, "get_timezone")["result"] == ["Europe/Berlin"]
    assert tirrow.running()


def test_registrations_decide_who_gets_copies_and_a_hub_restart_asks_again(world):
    cloud, hub, tirrow = world
    peers = {addr: HubClient() for addr in (1, 8, 16, 32, 128)}
    try:
        for addr, client in peers.items():
            client.bind(addr)
        peers[8].send({"_to": 4, "id": 1, "method": "local.reg_pid", "params": {"pid": [1001]}})
        assert local_reply(peers[8], 1)["result"] == ["OK"]
        peers[16].send({"_to": 4, "id": 2, "method": "local.reg_dev", "params": {"did": ["velk.2b"]}})
        assert local_reply(peers[16], 2)["result"] == [{"did": "velk.2b", "ttl": 0}]
        # The bridge lists the devices: its pages, then one add notice per device with one mask.
        peers[32].send({"_to": 4, "id": 3, "method": "local.get_dev_list"})
        page = local_reply(peers[32], 3)
        assert page["last_package"] is True
        assert [d["did"] for d in page["result"]] == DEVICES
        got = {addr: [m for m in drain(c) if m.get("method") == "local.add_dev"] for addr, c in peers.items()}
        assert [m["params"]["did"] for m in got[8]] == DEVICES  # the product id of both
        assert [m["params"]["did"] for m in got[16]] == ["velk.2b"]
        assert got[1] == [] and got[32] == [] and got[128] == []

        # The central service subscribes to everything; the indicator is never a subscriber.
        peers[128].send({"_to": 4, "id": 4, "method": "local.subscribe_all_dev", "params": {}})
        assert local_reply(peers[128], 4)["result"] == {"code": 0}
        peers[16].send({"_to": 4, "id": 5, "method": "local.get_dev_list"})
        local_reply(peers[16], 5)
        got = {addr: [m for m in drain(c) if m.get("method") == "local.add_dev"] for addr, c in peers.items()}
        assert len(got[128]) == 2 and len(got[8]) == 2 and len(got[16]) == 1
        assert got[1] == [] and got[32] == []
        peers[16].send({"_to": 4, "id": 6, "method": "local.unreg_dev", "params": {"did": ["velk.2b"]}})
        assert local_reply(peers[16], 6)["result"] == ["OK"]
    finally:
        for client in peers.values():
            client.close()

    # The hub restarts: after the program's announcement the peers are asked again, except the
    # HomeKit peer whose product ids are known.
    mark = tirrow.mark()
    hub.stop()
    tirrow.wait_log(r"AgentConnection disconnected!", after=mark)
    hub.start()
    peers = {}
    try:
        for addr in (8, 16, 32, 128):
            peers[addr] = HubClient()
            peers[addr].bind(addr)
        tirrow.wait_log(r"connected to agent server\.", after=mark)
        wanted = {16: "local.query_dev", 32: "local.query_dev", 128: "local.query_central_status"}
        for addr, method in wanted.items():
            assert wait_for(lambda: any(m.get("method") == method for m in drain(peers[addr], 0.2)), timeout=5), addr
        assert not any(m.get("method") == "local.query_pid" for m in drain(peers[8]))
    finally:
        for client in peers.values():
            client.close()


def test_a_late_answer_times_out_and_changes_nothing(world):
    cloud, hub, tirrow = world
    mark = tirrow.mark()
    hub.stop()
    hub.start()
    with HubClient() as central:
        central.bind(128)
        tirrow.wait_log(r"connected to agent server\.", after=mark)
        query = next_matching(central.recv, lambda msg: msg.get("method") == "local.query_central_status",
                              what="local.query_central_status")
        # The answer comes only after the program gave up on every question it asked.
        assert wait_for(lambda: tirrow.count(r"query central status failed!") ==
                        tirrow.count(r'"method":"local.query_central_status"'), timeout=5)
        central.send({"_to": 4, "id": query["id"], "method": "local.subscribe_all_dev", "params": {}})
        # ...so it is handled as a subscription of its own: answered, no longer as a reply.
        assert local_reply(central, query["id"])["result"] == {"code": 0}


def test_status_notices_frames_and_the_join_seam(world):
    cloud, hub, tirrow = world
    # The cloud connected: the device manager asks the cloud side for the time.
    cloud.send({"id": 40, "method": "local.status", "params": "cloud_connected"})
    next_matching(cloud.next, lambda r: r.obj.get("method") == "local.query_time", what="local.query_time")
    # Frames: ok for each but the last, whose type then runs.
    mark = tirrow.mark()
    frames = ['{"a":', '[1,', '2]}']
    for cur, data in enumerate(frames):
        cloud.send({"id": 41 + cur, "method": "send_data_frame",
                    "params": {"data_tkn": 77, "cur": cur, "total": 3, "type": "other_type", "data": data}})
    assert reply(cloud, 41) == {"id": 41, "code": 0, "result": ["ok"]}
    assert reply(cloud, 42) == {"id": 42, "code": 0, "result": ["ok"]}
    tirrow.wait_log(r"got last pack, then will delete it, data_tkn:77", after=mark)
    tirrow.wait_log(r"!!! Undo !!!", after=mark)
    # Joining and the coordinator belong to the device model, which answers the join at once.
    cloud.send({"id": 50, "method": "hoVO.zb_start_provision", "params": {"duration": 60}})
    assert reply(cloud, 50) == {"id": 50, "result": ["ok"]}
    tirrow.wait_log(r"join_type:1, join_method:2, duration:60", after=mark)
    assert tirrow.running()


def test_reboot_telnet_wifi_and_soft_token_through_their_stubs(world):
    cloud, hub, tirrow = world
    with HubClient() as indicator:
        indicator.bind(1)
        indicator.send({"_to": 4, "id": 60, "method": "hoVO.reboot"})
        assert local_reply(indicator, 60) == {"_from": 4, "id": 60, "code": 0, "result": ["ok"]}
    assert stub_args("reboot") == []

    assert ask(cloud, 61, "disable_telnet_service") == {"id": 61, "code": 0, "result": ["ok"]}
    assert stub_args("tty0_disable") == []
    assert stub_args("killall") == ["dovrel"]
    write(f"{STUBS}/killall.status", "1")
    assert ask(cloud, 62, "disable_telnet_service") == {"id": 62, "error": FAIL}

    secret = "Pw-S3cret-4711"
    assert ask(cloud, 63, "set_ip_info", {"ssid": "home net", "pswd": secret}) == {"id": 63, "result": ["ok"]}
    # The password reaches the script on its standard input, never in its argument vector (which
    # every local user reads in the process list).
    assert stub_args("wifi_info_clear.sh") == ["home net"]
    with open(f"{STUBS}/wifi_info_clear.sh.stdin") as f:
        assert f.read() == secret + "\n"

    # The soft token: refused without the file, refused with bad params leaving the old file,
    # stored 0600 when valid; never in the log.
    token = "TokenKey-0xFEED"
    params = {"token_uuid": "u-1", "token_key": token}
    answer = ask(cloud, 64, "set_soft_token", params)
    assert answer == {"id": 64, "error": {"code": -5032, "message":
                                          "Set soft token failed, maybe mfi chip exist or factory failed."}}
    assert not os.path.exists("/data/hovo/hap_bak.conf")
    write("/data/hovo/hap_bak.conf", '{"old":1}', 0o600)
    assert ask(cloud, 65, "set_soft_token", {"token_uuid": "u-1"}) == {"id": 65, "error": FAIL}
    assert ask(cloud, 66, "set_soft_token", ["u-1"]) == {"id": 66, "error": FAIL}
    with open("/data/hovo/hap_bak.conf") as f:
        assert f.read() == '{"old":1}'
    assert ask(cloud, 67, "set_soft_token", params) == {"id": 67, "code": 0, "result": ["ok"]}
    with open("/data/hovo/hap_bak.conf") as f:
        assert json.load(f) == params
    assert stat.S_IMODE(os.stat("/data/hovo/hap_bak.conf").st_mode) == 0o600
    assert os.listdir("/data/hovo") == ["hap_bak.conf"]
    for line in tirrow.log().splitlines():
        assert secret not in line and token not in line, line


def test_get_ip_info_reports_a_dummy_wlan0(world):
    cloud, hub, tirrow = world
    write("/data/hovo/wifi.conf", 'ctrl_interface=/var/run\nnetwork={\n  scan_ssid=1\n  bssid=aa:bb\n'
          '  ssid="Home Net"\n  psk="has ssid inside"\n}\n')
    # A veth pair inside the test's own network namespace stands in for the Wi-Fi interface.
    cmds = [["ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "wlan0peer"],
            ["ip", "addr", "add", "10.77.0.5/24", "dev", "wlan0"],
            ["ip", "link", "set", "wlan0peer", "up"], ["ip", "link", "set", "wlan0", "up"],
            ["ip", "route", "add", "default", "via", "10.77.0.1", "dev", "wlan0"]]
    try:
        for cmd in cmds:
            subprocess.run(cmd, check=True)
        assert ask(cloud, 70, "get_ip_info") == {"id": 70, "result": [
            {"ssid": "Home Net", "ip": "10.77.0.5", "gw": "10.77.0.1"}]}
    finally:
        subprocess.run(["ip", "link", "del", "wlan0"], check=False)


def test_the_debug_bridge_relays_and_publishes(world):
    cloud, hub, tirrow = world
    broker = Broker(port=1883).start()
    watcher = paho.Client(client_id="bridge-watcher")
    try:
        assert ask(cloud, 80, "mqtt_publish", ["x/y", "z"]) == {"id": 80, "error": FAIL}
        assert ask(cloud, 81, "mqtt_subscribe", ["enable", "debug/in"]) == {"id": 81, "code": 0, "result": ["ok"]}
        assert wait_for(lambda: "zigbee_gateway_debug" in broker.log_text(), timeout=5), broker.log_text()[-2000:]
        received = []
        watcher.on_message = lambda c, u, m: received.append((m.topic, m.payload.decode()))
        watcher.connect("127.0.0.1", 1883, 60)
        watcher.subscribe("debug/out")
        watcher.loop_start()
        assert wait_for(lambda: broker.log_text().count("SUBSCRIBE") >= 2, timeout=5), broker.log_text()[-2000:]
        watcher.publish("debug/in", "hello").wait_for_publish()
        item = next_matching(cloud.next, lambda r: r.obj.get("method") == "event.gw_mqtt_report",
                             what="event.gw_mqtt_report")
        assert item.obj["params"] == ["debug/in", "hello"]
        assert ask(cloud, 82, "mqtt_publish", ["debug/out", "to the watcher"])["result"] == ["ok"]
        assert wait_for(lambda: ("debug/out", "to the watcher") in received, timeout=5)
        assert ask(cloud, 83, "mqtt_subscribe", ["disable"])["result"] == ["ok"]
        assert ask(cloud, 84, "mqtt_publish", ["debug/out", "again"]) == {"id": 84, "error": FAIL}
    finally:
        watcher.loop_stop()
        watcher.disconnect()
        broker.stop()
