"""The README's hand runs of tirrow and its drivers, pasted as written, give the lines the README
quotes; tirrow refuses a second copy and stops cleanly."""
import json
import os
import re

import readme_blocks
from conftest import tirrow_road

SECTION = "### Gateway application"


def test_start_second_copy_and_stop_as_the_readme_says(private_var):
    start = readme_blocks.blocks(SECTION)[0]
    tirrow = start[-1].split(" > ")[0]
    steps = [readme_blocks.wait_until("grep -q 'onConnect: connected' /tmp/tirrow.log"),
             f"{tirrow}; echo second=$?",
             readme_blocks.said(SECTION, "kill $tirrow; wait $tirrow") + "; echo tirrow=$?",
             readme_blocks.said(SECTION, "kill $hub $broker; wait")]
    r = readme_blocks.run(readme_blocks.script(start, steps))
    assert "second=1" in r.stdout and "tirrow=0" in r.stdout, r
    assert not os.path.exists("/var/tirrow.pid")
    text = readme_blocks.text(SECTION).replace("\n", " ")
    # the second copy's refusal: a line naming the holder's pid and the pid file, then the quoted one
    refusal = r.stderr.splitlines()
    quoted = "There is already a progress running, exit now!!!"
    assert f'"{quoted}"' in text and quoted in refusal, r.stderr
    holder = refusal[refusal.index(quoted) - 1]
    assert "/var/tirrow.pid" in holder and any(word.isdigit() for word in holder.split()), holder
    with open("/tmp/tirrow.log") as f:
        log = f.read()
    for line in ("== tirrow", "== Revision: 4.0.1.001", "data dir:/data/tirrow/", "conf dir:gateway/conf/",
                 "pid_file:/var/tirrow.pid", "loop start", "Bye~"):
        assert line in text and line in log, (line, log[-3000:])
    # the bind, then one register per served method, and the MQTT client's "connected"
    sent = [line.split("send: ", 1)[1].split(" (")[0] for line in log.splitlines() if "send: {" in line]
    assert '{"address":4,"method":"bind"}' in text and sent[0] == '{"address":4,"method":"bind"}', sent[:3]
    assert '{"key":"<method>","method":"register"}' in text
    keys = [s[len('{"key":"'):-len('","method":"register"}')] for s in sent if s.endswith('"method":"register"}')]
    assert sent[1] == f'{{"key":"{keys[0]}","method":"register"}}'
    assert len(keys) == len(set(keys)), [k for k in keys if keys.count(k) > 1]  # each method once
    # the hub registered each served method tirrow sent, in its log file, not on the terminal
    with open("/tmp/hub.log") as f:
        hub_log = f.read()
    hub = [line.split("register key: ")[1].split(",")[0] for line in hub_log.splitlines() if "register key:" in line]
    assert keys and hub == keys, (keys, hub)
    assert "register key:" not in r.stdout + r.stderr
    assert "onConnect: connected" in log


def block(marker):
    return next(b for b in readme_blocks.blocks(SECTION) if any(marker in line for line in b))


def test_firmware_download_by_hand_as_the_readme_says():
    r = readme_blocks.run(readme_blocks.script(block("tirrow_ota_download_driver"),
                                               ["echo download=$?",
                                                readme_blocks.said(SECTION, "kill $server; wait $server")]),
                          timeout=120)
    lines = r.stdout.splitlines()
    assert "download=0" in lines, r
    assert "\x1b[" not in r.stdout + r.stderr, r  # its log lines go to no terminal here: no colour codes
    progress = [int(line.split()[1]) for line in lines if line.startswith("progress ")]
    assert progress and progress == sorted(progress) and progress[-1] == 100, lines
    assert lines[lines.index("download=0") - 1] == "finish 0", lines
    with open("/tmp/dl/f", "rb") as got, open("/tmp/fw.bin", "rb") as sent:
        assert got.read() == sent.read()


def test_heartbeat_by_hand_as_the_readme_says():
    r = readme_blocks.run(readme_blocks.script(block("tirrow_heartbeat_driver")))
    assert r.returncode == 0, r
    beats = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    assert len(beats) == 1 and beats[0]["method"] == "event.gw.heartbeat" and "id" in beats[0], r.stdout
    fields = beats[0]["params"][0]
    # wpa_cli, wlan0 and /tmp/setupcode.json are missing here: each of their fields alone shows it
    assert (fields["rssi"], fields["ip"], fields["setupcode"]) == (-1, "", ""), fields
    assert fields["ssid"] == "wifi.conf not exist" and '"wifi.conf not exist"' in readme_blocks.text(SECTION), fields
    assert fields["free_mem"] > 0 and fields["run_time"] > 0, fields


def test_heartbeat_driver_prints_its_one_line_alone():
    """Its standard output is the message alone; the readers' log lines go to standard error,
    without colour codes when that is no terminal."""
    r = readme_blocks.run(readme_blocks.script(block("tirrow_heartbeat_driver")))
    assert r.returncode == 0, r
    assert len(r.stdout.splitlines()) == 1 and r.stdout.startswith("{"), r.stdout
    assert "\x1b[" not in r.stderr, r.stderr


def test_translated_switch_report_line_the_readme_quotes(private_var):
    """"A report of one logs "on bacnet2specs device: <did> report, model=<model>" at level 7"."""
    fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "spec_switch")
    did, model = "velk.c1", "velk.switch_tl.t1"
    devices = {did: {"model": model, "version": "3.0", "korvex_did": "1001", "auth_status": "AuthDone"}}
    quoted = "on bacnet2specs device: <did> report, model=<model>"
    assert f'"{quoted}"' in readme_blocks.text(SECTION).replace("\n", " ")
    with tirrow_road(devices, fixtures) as (state, _, ctl):
        ctl.report(did, [{"res_name": "4.2.85", "value": 1}])
        state["tirrow"].wait_log(re.escape(quoted.replace("<did>", did).replace("<model>", model)))
