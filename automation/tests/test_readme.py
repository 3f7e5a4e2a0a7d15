"""The README's hand run of the automation engine, pasted as written (the rules driver fed the
lines the README gives it), gives the lines the README quotes, refuses a second engine and stops as
it says."""
import re

import readme_blocks

SECTION = "### Automation engine"


def test_start_commands_second_copy_and_stop_as_the_readme_says():
    start, devices, driver, inject = readme_blocks.blocks(SECTION)[:4]
    # the driver reads the lines the README puts under it
    driver = [driver[0] + " <<'LINES'"] + driver[1:] + ["LINES", "echo driver=$?"]
    engine = start[2].split(" > ")[0]
    # the lines the README says come later: the identity warning and the first LAN probes
    later = ("without gateway did info", "sendBroadcastPubSubScan", "send query")
    stop = [readme_blocks.wait_until(" && ".join(f"grep -q {w!r} /tmp/automation.log" for w in later)),
            f"{engine}; echo second=$?",
            readme_blocks.said(SECTION, "kill $engine; wait $engine") + "; echo engine=$?",
            readme_blocks.said(SECTION, "kill $hub; wait $hub")]
    r = readme_blocks.run(readme_blocks.script(start, devices, inject, driver, stop))
    out = r.stdout + r.stderr
    assert "driver=0" in r.stdout and "second=2" in r.stdout and "engine=1" in r.stdout, r
    text = readme_blocks.text(SECTION).replace("\n", " ")
    assert re.search(r"^OK$", r.stdout, re.M) and "prints \"OK\"" in text, r.stdout
    assert re.search(r"^\[\]$", r.stdout, re.M) and "(`[]` right after start" in text, r.stdout  # the device list
    for line in ("driver: ready", "debug Rule-1: excute action: id 1"):
        assert line in text and line in out, (line, out)
    assert re.search(r"nubra-automation: bind: Address already in use \(another copy is running, pid \d+\)", out), out
    assert "nubra-automation: bind: Address already in use (another copy is running, pid N)" in text
    with open("/tmp/automation.log") as f:
        log = f.read()
    for line in ('Sending {"method":"bind","address":16}', "info hovo::Agent: Established connection with hovo_agent",
                 "without gateway did info in file: /data/hovo/device.conf", "capture a SIGTERM signal: 15", "exit(1)",
                 "Established Agent::initWlanConnect server", "Established Agent::initPubSubConnect server",
                 "info Pool: The rule 1 has been added/updated.", "sendBroadcastPubSubScan device discovery."):
        assert line in text and line in log, (line, log[-3000:])
    # one register per method, in name order, before the connection line
    head = log.split("Established connection with hovo_agent")[0]
    keys = re.findall(r'Sending \{"method":"register","key":"([^"]+)"\}', head)
    assert keys and keys == sorted(keys), keys
    for path in ("/tmp/automation_offline_execute_log.log", "/data/hovo/device.conf", "/data/hovo/device.token"):
        assert path in text and path in log, path
    assert "send query" in log
