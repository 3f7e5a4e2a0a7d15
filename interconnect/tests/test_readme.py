"""The README's hand run of ruxruntime, pasted as written, prints what the README says and its log
holds the lines it quotes, in order; the run waits for the log, not for time."""
import subprocess

import readme_blocks

SECTION = "### Interconnect runtime"


def test_start_request_and_stop_as_the_readme_says():
    block = readme_blocks.blocks(SECTION)[-1]
    r = readme_blocks.run(readme_blocks.script(block))
    assert r.returncode == 0, r
    lines = r.stdout.splitlines()
    assert lines[0] == "2.10.57" and lines[1].startswith("srw------- "), r.stdout[:500]
    text = readme_blocks.text(SECTION).replace("\n", " ")
    at = []
    for quoted in ("StartServer invoked", "registerApp: appId=0x1, roleType=2", "called appmanager RegisterApp",
                   "destroy: appId 1 role 2"):
        assert f'"{quoted}"' in text, quoted
        at.append(next(i for i, line in enumerate(lines) if " rux: " in line and quoted in line))
    assert at == sorted(at), at
    # the managers start before the pipe is served
    for started in ("DiscoveryManager init.", "AdvertisingManager init.", "InviteManager init."):
        assert next(i for i, line in enumerate(lines) if started in line) < at[0], started


def test_version_option_as_the_readme_says():
    version = readme_blocks.script(["build/bin/ruxruntime -v"])
    assert '`ruxruntime -v` prints "rux version = 2.10.57"' in readme_blocks.text(SECTION).replace("\n", " ")
    assert subprocess.run(["bash", "-c", version], capture_output=True, text=True).stdout == "rux version = 2.10.57\n"
