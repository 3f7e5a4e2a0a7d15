"""The README's hand run of plovix, pasted as written, gives the lines the README quotes and a clean
stop."""
import re

import readme_blocks

SECTION = "### Indicator controller"


def test_start_lines_and_stop_as_the_readme_says():
    start = readme_blocks.blocks(SECTION)[0]
    wait = [readme_blocks.wait_until("grep -q local.query_status /tmp/plovix.log"),
            readme_blocks.said(SECTION, "kill $plovix; wait $plovix") + "; echo plovix=$?",
            readme_blocks.said(SECTION, "kill $hub; wait $hub")]
    r = readme_blocks.run(readme_blocks.script(start, wait))
    assert "plovix=0" in r.stdout, r
    with open("/tmp/plovix.log") as f:
        log = f.read()
    text = readme_blocks.text(SECTION).replace("\n", " ")
    quoted = re.findall(r'"([^"]+)"', text)
    for line in ("Plovix(ver: V1.0.0.003) firing up, built at", "gpio 36: export failed: No such file or directory",
                 "state was switched to 0/0", "connected with /tmp/hovo_agent.socket", "Plovix shutdown"):
        assert any(q.startswith(line) for q in quoted), line
        assert line in log, (line, log[-3000:])
    # "three `register` lines, the `bind` and a `local.query_status`"
    assert len(re.findall(r'"method":"register"', log)) == 3
    assert '{"address":1,"method":"bind"}' in log and "local.query_status" in log
    # one logger line per message, the messages sent included: no empty line after any of them
    assert all(re.match(r"\[\d+:\d{3}\] plovix \[\d+\]: ", line) for line in log.splitlines()), log
