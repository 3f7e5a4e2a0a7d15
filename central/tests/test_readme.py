"""The README's hand run of brivel_lite, pasted as written, prints the role notice and the log lines
the README quotes, in order, and ends the program with status 0; it waits for lines, not for time."""
import json
import re

import readme_blocks

SECTION = "### Central service"


def test_hand_run_as_the_readme_says():
    block = readme_blocks.blocks(SECTION)[0]
    r = readme_blocks.run(readme_blocks.script(block))
    assert r.returncode == 0, r
    lines = r.stdout.splitlines()
    notice = json.loads(lines[0])
    assert notice["method"] == "local.gateway_role_change" and notice["params"] == {"role": 0}, r.stdout
    text = readme_blocks.text(SECTION).replace("\n", " ")
    assert '`{"id":N, "method":"local.gateway_role_change", "params":{"role":0}}`' in text
    assert re.match(r'\{"id":\d+, "method":"local\.gateway_role_change", "params":\{"role":0\}\}$', lines[0])
    assert lines[1] == "brivel_lite exit 0", r.stdout
    at = []
    for quoted in ("local server started at /tmp/brivel_lite.socket.", "hovo_agent connected.", "Bye."):
        assert f'"{quoted}"' in text, quoted
        at.append(next(i for i, line in enumerate(lines) if quoted in line))
    assert at == sorted(at), r.stdout
