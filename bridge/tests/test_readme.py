"""The README's hand run of pemmis, pasted as written, gives the lines the README quotes and a clean
stop."""
import re

import readme_blocks

SECTION = "### Bridge"


def test_start_lines_and_stop_as_the_readme_says():
    start = readme_blocks.blocks(SECTION)[0]
    # the second properties_changed report is the last start line the README names
    wait = [readme_blocks.wait_until("[ $(grep -c properties_changed /tmp/pemmis.log) -ge 2 ]"),
            readme_blocks.said(SECTION, "kill $pemmis; wait $pemmis") + "; echo pemmis=$?",
            readme_blocks.said(SECTION, "kill $hub; wait $hub")]
    r = readme_blocks.run(readme_blocks.script(start, wait))
    assert "pemmis=0" in r.stdout, r
    with open("/tmp/pemmis.log") as f:
        log = f.read()
    text = readme_blocks.text(SECTION).replace("\n", " ")
    for line in ("== Nubra Pemmis", "== Revision: 1.0.7", "device gateway load conf",
                 "=============did=123456=============", "register methods ...",
                 "Terminated received, run data saved, exiting"):
        assert f'"{line}"' in text and line in log, (line, log[-3000:])
    assert "\x1b[" not in log  # coloured only on a terminal
    assert re.search(r'"method"\s*:\s*"bind"', log), log[-3000:]
    for method, to in (("local.query_dev", 16), ("local.query_pid", 8)):
        assert re.search(rf'"_to"\s*:\s*{to}\b.*{method}|{method}.*"_to"\s*:\s*{to}\b', log), (method, log[-3000:])
    reports = [line for line in log.splitlines() if "properties_changed" in line]
    assert len(reports) >= 2 and all(re.search(r'"_to"\s*:\s*8\b', line) for line in reports[:2]), reports
