"""The README's hand-run ostrel commands, run as written and pasted together, give the lines the
README quotes: no step may depend on how fast the one before it was."""
import glob
import shutil

import pytest

import readme_blocks

SECTION = "### Zigbee controller"


def block(marker):
    return next(b for b in readme_blocks.blocks(SECTION) if any(marker in line for line in b))


def wait_line(path, text):
    """A shell loop waiting at most 20 s (stretched) for a line in a file."""
    return [readme_blocks.wait_until(f"grep -qF '{text}' {path}")]


@pytest.fixture(autouse=True)
def fresh_data():
    for d in glob.glob("/data/zigbee*"):
        shutil.rmtree(d)


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def test_nxp_start_voltage_read_and_stop():
    start = block("coordinator_emulator.py --link /tmp/ttyNXP")
    voltage = block('\\"res_name\\":\\"0.14.85\\"')
    stop = ["kill $ostrel; wait $ostrel; echo ostrel=$?", "kill $emu $broker; wait"]
    r = readme_blocks.run(readme_blocks.script(start, voltage, stop))
    assert "ostrel=0" in r.stdout, r
    answer = next(line for line in r.stdout.splitlines() if "read_rsp" in line)
    assert '"id":71' in answer and "3300" in answer, r.stdout
    text = readme_blocks.text(SECTION).replace("\n", " ")
    err = read("/tmp/ostrel.err")
    for quoted in ("**********init over**************", "msoquitto connet result:0", "SEND TYPE[0x0010]",
                   "SEND TYPE[0x7ff4]", "ostrel stopped"):
        assert quoted in text and quoted in err, quoted
    assert "Subscribed (mid: 4): 0" in read("/tmp/ostrel.out")


def test_silicon_labs_host_heartbeat_is_seen_when_started_right_after_ostrel():
    """From the first step, as a reader goes: the NXP ostrel is stopped by the step itself."""
    start = block("coordinator_emulator.py --link /tmp/ttyNXP")
    host = block("silabs_host_emulator.py")
    assert host[0] == "kill $ostrel $emu; wait $ostrel $emu"
    done = wait_line("/tmp/ostrel.err", "set coordinator addr:")
    r = readme_blocks.run(readme_blocks.script(start, host, done, ["kill $ostrel; wait $ostrel; echo ostrel=$?",
                                                                  "kill $host $broker; wait"]))
    assert "ostrel=0" in r.stdout, r
    err = read("/tmp/ostrel.err")
    assert "silicon lab init: host link on the local broker" in err
    assert "000b57fffe123456" in err.split("set coordinator addr:")[1].splitlines()[0], err[-2000:]


def test_reset_at_start_through_the_stand_in_gpio_tree():
    start = block("coordinator_emulator.py --link /tmp/ttyNXP")
    reset = block("fake_gpio")
    banner = "*****************reset coordinator********************"
    stop = "kill $ostrel; wait $ostrel; kill $gpio $emu $broker; wait"
    assert stop in readme_blocks.text(SECTION).replace("\n", " ")
    r = readme_blocks.run(readme_blocks.script(start, reset, wait_line("/tmp/ostrel.err", banner),
                                               ["kill $ostrel; wait $ostrel; echo ostrel=$?",
                                                "kill $gpio $emu $broker; wait"]))
    assert "ostrel=0" in r.stdout, r
    assert banner in readme_blocks.text(SECTION) and banner in read("/tmp/ostrel.err")


def test_zcl_read_by_hand_reaches_the_plug_and_its_handler():
    files = block("/data/zigbee/device.info")
    start = block("coordinator_emulator.py --link /tmp/ttyNXP")
    read_cmd = block('\\"object\\":\\"zcl\\",\\"method\\":\\"read\\"')
    done = wait_line("/tmp/ostrel.err", "[PLUG] ATTRIBUTE READ RESPONSE")
    # as a reader goes: ostrel started, stopped, given the plug and started again
    r = readme_blocks.run(readme_blocks.script(start, files, read_cmd, done,
                                               ["kill $ostrel; wait $ostrel; echo ostrel=$?", "kill $emu $broker; wait"]))
    assert "ostrel=0" in r.stdout, r
    err = read("/tmp/ostrel.err")
    text = readme_blocks.text(SECTION).replace("\n", " ")
    for quoted in ("zcl read 0x1234 cluster:0x0006 attribute:0x0000 ep:1", "SEND TYPE[0x0100]",
                   "sZclWirelessPacket shortId:0x1234", "[PLUG] ATTRIBUTE READ RESPONSE"):
        assert quoted in text and quoted in err, quoted


def test_plug_stage_from_a_fresh_shell_and_beside_a_broker_left_running():
    """The end-to-end plug block as written, its >>> lines typed in, from a fresh namespace shell;
    with the first step's broker still there it says the port is taken, and a /data/zigbee written
    by hand stays."""
    lines = readme_blocks.section(SECTION)
    at = next(i for i, line in enumerate(lines) if "from ostrel_plug_stage import PlugStage" in line)
    stage = [lines[at][4:]]
    typed = "".join(line[8:] + "\n" for line in lines[at + 1:at + 3]) + "s.close()\n"
    assert typed.startswith("s.command(") and "s.wait_message(" in typed, typed
    r = readme_blocks.run(readme_blocks.script(stage), stdin=typed)
    assert r.returncode == 0 and "'write_rsp'" in r.stdout and "Traceback" not in r.stderr, r
    start = block("coordinator_emulator.py --link /tmp/ttyNXP")
    files = block("/data/zigbee/device.info")
    r = readme_blocks.run(readme_blocks.script(start, files, stage, ["kill $ostrel; wait $ostrel; kill $emu $broker; wait"]),
                          stdin="")
    assert "port 1883 is taken" in r.stderr, r
    assert '"velk.plug"' in read("/data/zigbee/device.info")


def test_unformed_coordinator_forms_its_network_and_a_snapshot_add_is_stored():
    """From the first step: the emulator without a network in its place, then (with the plug in
    the device list) a snapshot added by hand."""
    start = block("coordinator_emulator.py --link /tmp/ttyNXP >")
    unformed = block("--unformed")
    files = block("/data/zigbee/device.info")
    snapshot = block('\\"object\\":\\"snapshot\\"')
    assert files[0] == "kill $ostrel; wait $ostrel"  # the plug's block restarts ostrel itself
    r = readme_blocks.run(readme_blocks.script(
        start, unformed, files, snapshot, wait_line("/tmp/ostrel.err", "SEND TYPE[0x00a1]"),
        [readme_blocks.wait_until("[ -s /data/zigbee/sceneMap.json ]")],
        ["kill $ostrel; wait $ostrel; echo ostrel=$?", "kill $emu $broker; wait"]))
    assert "ostrel=0" in r.stdout, r
    assert "SEND TYPE[0x00a1]" in read("/tmp/ostrel.err"), read("/tmp/ostrel.err")[-3000:]
    assert "evening" in read("/data/zigbee/sceneMap.json")
