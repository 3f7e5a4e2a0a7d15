"""tirrow on the real hub with the cloud-client emulator: it dials the hub until it is there, binds
address 4 and registers every served method in table order, does it all again after the hub
restarts, receives cloud requests through the hub, and keeps known test secrets out of its log; and
it joins the local broker as the Zigbee controller's client.
Runs inside its own namespace; /var gets a tmpfs (with the checkout and build bound back where they
lie below it) so the fixed pid file stays inside the test."""
import json
import os
import re

import paho.mqtt.client as paho
import pytest

from awaiting import next_matching
from broker import Broker
from cloud_emulator import CloudEmulator
from conftest import zigbee_subscriptions
from hub_client import HubClient
from private_mounts import private_tmpfs
from program import Program, wait_for

HUB_SOCKET = "/tmp/hovo_agent.socket"

# Every method of the table except the two that only local programs send, in table order.
METHODS = [
    "hoVO.zb_start_provision", "hoVO.zb_end_provision", "remove_device", "get_device_prop",
    "get_device_prop_exp", "set_device_polling", "set_device_prop", "get_properties", "set_properties",
    "action", "local.reg_dev", "local.unreg_dev", "local.get_dev_list", "local.reg_pid", "local.unreg_pid",
    "local.identify_dev", "local.status", "local.time", "local.sync_properties", "get_zigbee_channel",
    "get_zigbee_version", "get_coordinator_info", "get_timezone", "set_timezone", "mqtt_subscribe",
    "mqtt_publish", "get_model_id", "disable_telnet_service", "get_device_list", "send_virtual_report",
    "get_ip_info", "set_ip_info", "get_homekit_set_alarm", "set_transmit_power", "get_transmit_power",
    "send_data_frame", "hoVO.subdev_ota", "set_subdev_downgrade", "hoVO.ota", "hoVO.get_ota_state",
    "hoVO.get_ota_progress", "hoVO.reboot", "set_soft_token",
    "get_prop", "toggle_plug", "toggle_ctrl_neutral", "toggle_light", "toggle_device", "set_curtain_level",
    # (the accessory rows' get_device_prop, set_device_prop and get_device_prop_exp are registered
    # above, once)
    "get_prop_plug", "get_prop_ctrl_neutral", "get_prop_sensor_ht", "ctrl_device_prop", "set_bright", "set_power", "increase_bright",
    "decrease_bright", "adjust_bright", "adjust_ct", "set_ct", "increase_ct", "decrease_ct", "set_rgb",
    "get_rgb", "adjust_curtain_level", "toggle_smart_light", "set_ac", "get_com_cfg", "set_spk_vol",
    "set_door_vol", "set_bright_ct",
]

SECRETS = ["Pw-S3cret-4711", "TokenKey-0xFEED", "IC-83FED3407A93", "SetupCode-11122333"]


@pytest.fixture(scope="module", autouse=True)
def private_var():
    private_tmpfs("/var")
    os.makedirs("/tmp/conf", exist_ok=True)  # an empty configuration folder: every file is optional


@pytest.fixture
def cloud():
    emu = CloudEmulator().start()
    yield emu
    emu.stop()


@pytest.fixture
def hubs():
    started = []

    def start():
        if os.path.exists(HUB_SOCKET):
            os.unlink(HUB_SOCKET)
        hub = Program("hovo_agent", "-l", "7")
        started.append(hub)
        assert wait_for(lambda: os.path.exists(HUB_SOCKET)), hub.log()
        return hub

    yield start
    for hub in started:
        hub.stop()


@pytest.fixture
def tirrow():
    prog = Program("tirrow", "-c", "/tmp/conf", "-s", "/data/tirrow/", "-l", "7")
    prog.wait_log(r"loop start")
    yield prog
    assert prog.stop() == 0, prog.log()[-4000:]
    assert "Sanitizer" not in prog.log()


def registrations(hub, after=0):
    """The bind and register lines the hub logged for tirrow, once all of them are there."""
    hub.wait_log(r"register key: set_bright_ct, fd: \d+", after=after, timeout=5)
    text = hub.log()[after:]
    bind = re.search(r"bind addr: 00000004, fd: (\d+)", text)
    assert bind, text[-3000:]
    keys = re.findall(r"register key: (\S+), fd: " + bind.group(1) + r"\n", text[bind.end():])
    return keys


def test_binds_and_registers_in_order_once_the_hub_appears_and_after_it_restarts(hubs, cloud, tirrow):
    tirrow.wait_log(r"connect fail, errno:2", count=2)  # no hub yet: dialled once a second
    # The first failure is a warning naming the socket; the repeats are debug lines with a count.
    fails = [l for l in tirrow.log().splitlines() if "connect fail, errno:2" in l]
    assert "[W]" in fails[0] and "No such file or directory: /tmp/hovo_agent.socket; dialling again" in fails[0], fails
    assert "[D]" in fails[1] and "/tmp/hovo_agent.socket (2 in a row)" in fails[1], fails
    hub = hubs()
    assert registrations(hub) == METHODS
    tirrow.wait_log(r"connected to agent server\.")

    mark = tirrow.mark()
    hub.stop()
    tirrow.wait_log(r"AgentConnection disconnected!", after=mark)
    hub = hubs()
    assert registrations(hub) == METHODS
    # (A dial may still reach the old hub while it exits; that link just drops and is dialled again.)
    assert tirrow.running()


def test_cloud_requests_arrive_and_secrets_never_reach_the_log(hubs, cloud, tirrow):
    hub = hubs()
    cloud.wait_connected()
    registrations(hub)
    pw, token, code, setup = SECRETS
    mark = tirrow.mark()
    cloud.send({"id": 101, "method": "set_ip_info", "params": {"ssid": "home-net", "pswd": pw}})
    cloud.send({"id": 102, "method": "set_soft_token", "params": {"token_uuid": "u-1", "token_key": token}})
    cloud.send({"id": 103, "method": "send_virtual_report",
                "params": [{"data": {"list": [{"install_code": code, "setupcode": setup}]}}]})
    cloud.send({"id": 104, "method": "set_device_prop",
                "params": {"did": "velk.0", "props": [{"res_name": "8.0.2085", "value": code}]}})
    tirrow.wait_log(r'"id":104\b', after=mark)  # not a random id that starts with 104
    log = tirrow.log()
    assert '"ssid":"home-net"' in log  # the messages arrived and were logged
    for line in log.splitlines():
        for secret in SECRETS:
            assert secret not in line, line
    assert tirrow.running()


def test_connects_to_the_broker_as_the_zigbee_client_and_masks_install_codes():
    broker = Broker(port=1883).start()
    prog = Program("tirrow", "-c", "/tmp/conf", "-s", "/data/tirrow/", "-l", "7")
    try:
        prog.wait_log(r"connected to borker\.", timeout=5)
        assert wait_for(lambda: zigbee_subscriptions(broker)), broker.log_text()[-2000:]
        controller = paho.Client(client_id="scripted-controller")
        controller.connect("127.0.0.1", 1883, 60)
        controller.loop_start()
        code = "IC-83FED3407A93"
        mark = prog.mark()
        for msg in ({"cmd": "report", "did": "velk.0", "params": [{"res_name": "8.0.2085", "value": code}]},
                    {"cmd": "write_rsp", "id": 77, "did": "velk.0", "install_code": code, "results": []}):
            controller.publish("zigbee/send", json.dumps(msg), qos=0).wait_for_publish()
        prog.wait_log(r'"id":77\b', after=mark)
        controller.loop_stop()
        controller.disconnect()
        assert code not in prog.log()
    finally:
        assert prog.stop() == 0, prog.log()[-4000:]
        broker.stop()
    assert "Sanitizer" not in prog.log()


def test_intake_filters_repeats_by_sender_and_answers_unreadable_requests(hubs, cloud, tirrow):
    hub = hubs()
    cloud.wait_connected()
    registrations(hub)
    # The status query goes out on every connect.
    item = next_matching(cloud.next, lambda r: isinstance(r.obj, dict) and r.obj.get("method") == "local.query_status",
                         what="local.query_status")
    assert isinstance(item.obj["id"], int) and item.obj["id"] > 0

    mark = tirrow.mark()
    cloud.send({"id": 300, "method": "local.status", "params": "cloud_connected"})
    cloud.send({"id": 300, "method": "local.status", "params": "cloud_connected"})  # a retry
    tirrow.wait_log(r"resend message, ignore\.", after=mark)

    with HubClient() as local:
        local.bind(16)
        # The same id from a local program is its own message, not a repeat of the cloud's.
        local.send({"_to": 4, "id": 300, "method": "local.status", "params": "x"})
        # A request that cannot be read is answered, to its sender, with the params error.
        local.send({"_to": 4, "id": 301, "method": 5})
        reply = local.recv()
        assert reply == {"_from": 4, "error": {"code": -5005, "message": "params error"}, "id": 301}, reply
    assert tirrow.log()[mark:].count("resend message, ignore.") == 1
    assert tirrow.running()
