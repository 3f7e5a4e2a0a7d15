"""The README's hand run of tirrow, pasted as written, gives the lines the README quotes, refuses a
second copy and stops cleanly."""
import os

import readme_blocks

SECTION = "### Gateway application"


def test_start_second_copy_and_stop_as_the_readme_says(private_var):
    start = readme_blocks.blocks(SECTION)[0]
    tirrow = start[-1].split(" > ")[0]
    steps = ["for i in $(seq 200); do grep -q 'onConnect: connected' /tmp/tirrow.log && break; sleep 0.1; done",
             f"{tirrow}; echo second=$?",
             "kill %3; wait %3; echo tirrow=$?", "kill %2 %1; wait"]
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
    # the hub registered each served method tirrow sent
    hub = [line.split("register key: ")[1].split(",")[0] for line in r.stdout.splitlines() if "register key:" in line]
    assert keys and hub == keys, (keys, hub)
    assert "onConnect: connected" in log
