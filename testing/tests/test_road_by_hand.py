"""The README's phone road by hand, its steps pasted together as written (their waits bounded), in
namespaces of their own as the section's first command makes them: every step ends as the README
says, the example program's lines included."""
import os
import re

import pytest

import readme_blocks
from program import TIME_SCALE, bin_path

SECTION = "### Phone road by hand"
NEEDED = ("hovo_agent", "ruxruntime", "brivel_lite", "ruxclient_road_client", "dtls_relay")
LOGS = "cat /tmp/road/phone.log /tmp/road/lite.log /tmp/road/runtime.err /tmp/road/rux.log"
UNTIL = re.compile(r"until (.+); do sleep 0\.1; done")


def test_the_steps_as_written_reach_the_phone_and_the_primary():
    if any(not os.path.exists(bin_path(n)) for n in NEEDED):
        pytest.skip("the road's programs are not built here")
    shell, *steps = readme_blocks.blocks(SECTION)
    assert shell == ["testing/nsrun --pid --tmpfs /run bash"]
    script = readme_blocks.script(*map(bounded, steps), [LOGS, "kill $(jobs -p); wait"])
    # The example program's exit status is the step's; it is echoed right after it.
    script = script.replace("--timeout 60\n", "--timeout 60; echo client=$?\n")
    r = readme_blocks.run(f"exec {shell[0][:-len(' bash')]} bash -c {quote(script)}", timeout=240 * TIME_SCALE)
    out = r.stdout
    gave_up = [line for line in out.splitlines() if line.startswith("gave up: ")]
    assert not gave_up, (gave_up, out[-4000:])
    text = readme_blocks.text(SECTION).replace("\n", " ")
    for quoted in ("account told", "runtime 2.10.57", "found PH416382", "connect_status 13 PH416382",
                   "connect_status 0 PH416382", "sent /tmp/road/block 100000 0", "done ok",
                   "relay dtls_relay: ready", "ok advertise", "app 16382 accepted", "block from=",
                   "start discovery primary...", "server 4004(10.231.13.2) found", "connect primary 4004",
                   "rux version = 2.10.57", "StartServer invoked"):
        assert quoted in text and quoted in out, (quoted, out[-4000:], r.stderr[-2000:])
    assert "client=0" in out and "len=100000" in out, out[-4000:]
    assert "nothing listens on /dev/log" not in out, out[-4000:]  # the runtime's records reach the file


def bounded(step):
    """The step with each of its waits ("until CONDITION; do sleep 0.1; done") given up after 20 s,
    stretched: a line that never comes ends the steps there, the logs and the condition shown,
    where the loop as written would hold them to the run's time-out."""
    seconds = int(20 * TIME_SCALE) + 1
    return [UNTIL.sub(lambda m: f"end=$((SECONDS + {seconds})); until {m[1]}; do [ $SECONDS -lt $end ] || "
                                f"{{ {LOGS}; echo gave up: until {quote(m[1])}; exit 1; }}; sleep 0.1; done", line)
            for line in step]


def quote(text):
    return "'" + text.replace("'", "'\"'\"'") + "'"
