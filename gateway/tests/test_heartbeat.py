"""The gateway heartbeat filled by its status readers inside the namespace: a stub wpa_cli first on
PATH, a setup-code file, a stand-in wlan0 with an address and a Wi-Fi configuration; then each source
taken away, every reader falling back on its own value while the heartbeat is still sent."""
import json
import os
import subprocess

import pytest
from time_scale import TIME_SCALE

STUBS = "/tmp/stubs"
SETUP = "/tmp/setupcode.json"
WIFI = "/data/hovo/wifi.conf"


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def heartbeat():
    os.makedirs("/tmp/conf", exist_ok=True)
    os.makedirs("/tmp/store", exist_ok=True)
    env = dict(os.environ, PATH=STUBS + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    driver = os.path.join(os.environ.get("BIN_DIR", "build/bin"), "tirrow_heartbeat_driver")
    out = subprocess.run([driver, "/tmp/conf/", "/tmp/store/"], env=env, capture_output=True, text=True, timeout=10 * TIME_SCALE)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = [line for line in out.stdout.splitlines() if line.startswith("{")]
    assert len(lines) == 1, out.stdout
    msg = json.loads(lines[0])
    # The id is taken before the work starts (the driver's sender counts from 100).
    assert msg["method"] == "event.gw.heartbeat" and msg["id"] == 101, msg
    assert len(msg["params"]) == 1
    log = "\n".join(line for line in (out.stdout + out.stderr).splitlines() if not line.startswith("{"))
    return msg["params"][0], log


@pytest.fixture
def sources():
    write(f"{STUBS}/wpa_cli", "#!/bin/sh\n[ \"$1\" = signal_poll ] || exit 1\n"
          "printf 'RSSI=-47\\nLINKSPEED=72\\nNOISE=9999\\nFREQUENCY=2412\\nAVG_RSSI=-60\\n'\n", 0o755)
    write(SETUP, json.dumps({"setupcode": "111-22-333"}))
    write(WIFI, 'ctrl_interface=/var/run/wpa_supplicant\nnetwork={\n\tbssid=aa:bb\n\tscan_ssid=1\n'
                '\tpsk="thessidpass"\nssid="Home Net"\n}\n')
    # A stand-in interface of the namespace's own (a veth pair: the dummy driver may be missing).
    subprocess.run(["ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "wlanpeer0"], check=True)
    subprocess.run(["ip", "addr", "add", "10.77.0.5/24", "dev", "wlan0"], check=True)
    subprocess.run(["ip", "link", "set", "wlan0", "up"], check=True)
    yield
    subprocess.run(["ip", "link", "del", "wlan0"], check=False)


def test_every_field_comes_from_its_source(sources):
    p, output = heartbeat()
    assert p["rssi"] == -47
    assert p["ip"] == "10.77.0.5"
    assert p["setupcode"] == "111-22-333"
    assert p["ssid"] == "Home Net"
    with open("/proc/uptime") as f:
        assert abs(p["run_time"] - int(float(f.read().split()[0]))) <= 2
    # Five fields joined by "|" (the running-task count moves between two reads).
    fields = p["load_avg"].split("|")
    assert len(fields) == 5 and "/" in fields[3] and " " not in p["load_avg"], p["load_avg"]
    assert p["free_mem"] > 0
    assert p["tz"].startswith("GMT")
    assert "111-22-333" not in output  # the code is sent, never logged


def test_each_reader_falls_back_alone(sources):
    write(f"{STUBS}/wpa_cli", "#!/bin/sh\nexit 1\n", 0o755)
    os.unlink(SETUP)
    os.unlink(WIFI)
    subprocess.run(["ip", "link", "del", "wlan0"], check=True)
    p, output = heartbeat()
    assert p["rssi"] == -1
    assert p["ip"] == ""
    assert p["setupcode"] == ""
    assert p["ssid"] == "wifi.conf not exist"
    assert p["run_time"] > 0 and p["free_mem"] > 0 and p["load_avg"]
    assert "open:/tmp/setupcode.json failed." in output
