"""The README's Wi-Fi tool commands, run as written, give what the README says they print."""
import os
import stat

import readme_blocks

SECTION = "### Wi-Fi tools"


def test_ssid_wait_as_the_readme_runs_it(run_dir):
    scan = readme_blocks.blocks(SECTION)[0]
    r = readme_blocks.run(readme_blocks.script(scan, [readme_blocks.said(SECTION, "kill $wpa; wait $wpa")]))
    # (the emulator prints its own lines around them)
    assert "\n[WPA2-PSK-CCMP][ESS]\nstatus 0\n" in r.stdout, r
    # Without the emulator: the statuses and lines the README quotes.
    r = readme_blocks.run(readme_blocks.script([scan[-1]]))
    assert r.stdout == "status 3\n"
    quoted = readme_blocks.text(SECTION).replace("\n", " ")
    for line in r.stderr.splitlines():
        assert f'"{line}"' in quoted, line


def test_wpa_conf_gen_as_the_readme_runs_it():
    block = readme_blocks.blocks(SECTION)[1]
    r = readme_blocks.run(readme_blocks.script(block))
    summary = r.stdout.splitlines()[0]
    assert f'"{summary}"' in readme_blocks.text(SECTION).replace("\n", " ")
    assert r.returncode == 0
    assert stat.S_IMODE(os.stat("/tmp/wpa.conf").st_mode) == 0o600
    # The refusal the README quotes, for the same file without its network name.
    with open("/tmp/wifi.conf", "w") as f:
        f.write('psk="secret-pass"\n')
    r = readme_blocks.run(readme_blocks.script(block[1:]))
    assert r.stderr.splitlines()[0] in readme_blocks.text(SECTION).replace("\n", " "), r
