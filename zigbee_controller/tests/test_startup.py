"""Start-up of ostrel: usage, missing configuration, single instance."""
import os
import re
import shutil
import signal
import subprocess

import pytest

from conftest import OSTREL, Ostrel
from coordinator_emulator import CoordinatorEmulator
from ostrel_plug_stage import PlugStage
from program import TIME_SCALE, Program, plain_time, wait_for


USAGE_LINES = [
    "\nUsage: ostrel[options] [type] [M:must][O:optional]\n",
    "[options] [type]\n",
    "-f        string    [M]configuratrion file addr:/data/zigbee/ostrel.conf\n",
    "-d                  [O]debug output",
    "-r                  [O]reset the coordinator",
    "-h --help", "-V --version",
]


def run(*args):
    return subprocess.run([OSTREL, *args], capture_output=True, text=True, timeout=10 * TIME_SCALE)


NO_FILE = "ostrel: no configuration file (-f FILE)\n"


@pytest.mark.parametrize("args, code, stream, why", [
    (["-h"], 0, "stdout", ""),
    (["--help"], 0, "stdout", ""),
    (["-f", "/tmp/x.conf", "-h"], 0, "stdout", ""),
    # a command line that cannot run is a failure, never reported as success, and says what is wrong
    ([], 2, "stderr", NO_FILE),
    (["-d"], 2, "stderr", NO_FILE),
    (["stray"], 2, "stderr", "ostrel: 'stray' has no option before it\n"),
    (["-f"], 2, "stderr", NO_FILE),
])
def test_help_and_usage_errors(args, code, stream, why):
    r = run(*args)
    assert r.returncode == code, (args, r)
    for line in USAGE_LINES:
        assert line in getattr(r, stream), (args, line)
    assert r.stderr.startswith(why), (args, r.stderr)
    assert not os.path.exists("/tmp/agent.pid")


@pytest.mark.parametrize("args", [["-V"], ["--version"], ["-f", "/tmp/x.conf", "-V"]])
def test_version(args):
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, "ostrel 1.3.33\n", "")


def test_unknown_option_is_named_and_ignored():
    p = Ostrel(conf_text="dataPath:/data/zigbee\n", args=["-x"])
    try:
        p.wait_for(r"ostrel: unknown option -x ignored \(-h lists the options\)\n")
        p.wait_for(r"init timer status:0")
        assert p.alive()
    finally:
        p.stop()


# Each mistake is one line naming the file, the line and what is expected; nothing starts and
# nothing is written into the working directory.
@pytest.mark.parametrize("text, line", [
    ("", r"ostrel.conf cant not open in {conf}\n{conf}: empty file\n"),
    (None, r"ostrel.conf cant not open in {conf}\n{conf}: No such file or directory\n"),
    ("garbage here\n", r"{conf}:1: \"garbagehere\" is no \"key:value\" line"),
    ("dataPath:/data/zigbee\n# fine\n\nchp:jn5169\n", r"{conf}:4: unknown key \"chp\" \(known: chip, nxp_uart, dataPath"),
    ("chip:jn5168\ndataPath:/data/zigbee\n", r"{conf}:1: chip: unknown chip \"jn5168\" \(expected jn5169, jn5189 or efr32mg\)"),
    ("dataPath:/data/zigbe/typo/zigbee\n", r"{conf}:1: dataPath: /data/zigbe/typo/zigbee/: No such file or directory \(its parent must exist\)"),
    ("dataPath:/tmp/afile\n", r"{conf}:1: dataPath: /tmp/afile/: Not a directory"),
    ("dataPath:\n", r"{conf}:1: dataPath: empty"),
    ("chip:jn5169\nlogLevel:debug\n", r"{conf}: no dataPath line \(expected the data directory"),
])
def test_configuration_mistakes_stop_the_start(tmp_path, text, line):
    with open("/tmp/afile", "w") as f:
        f.write("x")
    conf = str(tmp_path / "ostrel.conf")
    if text is not None:
        with open(conf, "w") as f:
            f.write(text)
    r = subprocess.run([OSTREL, "-f", conf], capture_output=True, text=True, timeout=10 * TIME_SCALE, cwd=str(tmp_path))
    out = r.stdout + r.stderr
    assert r.returncode == 1, out
    assert re.search(line.format(conf=re.escape(conf)), out), out
    assert "init over" not in out
    assert sorted(os.listdir(tmp_path)) == (["ostrel.conf"] if text is not None else [])
    assert not os.path.exists("/data/zigbe")
    assert not os.path.exists("/tmp/agent.pid")


def test_data_directory_is_made_when_only_it_is_missing():
    shutil.rmtree("/data/zigbee", ignore_errors=True)
    p = Ostrel(conf_text="dataPath:/data/zigbee\n")
    try:
        p.wait_for(r"data directory /data/zigbee/ created")
        p.wait_for(r"init timer status:0")
        assert os.path.isdir("/data/zigbee")
    finally:
        p.stop()


def test_second_copy_names_the_running_one_and_sigterm_ends_cleanly():
    with open("/tmp/agent.pid", "w") as f:
        f.write("123456789\n")  # left by an earlier run with a longer pid
    first = Ostrel(conf_text="dataPath:/data/zigbee\n")
    try:
        first.wait_for(r"init timer status:0")
        r = run("-f", "/tmp/other.conf")
        assert r.returncode == 254
        assert r.stdout == f"Warning: Ostrel Program Has Started! (pid {first.pid}, /tmp/agent.pid)\n"
        assert first.alive()
        with open("/tmp/agent.pid") as f:
            assert f.read() == f"{first.pid}\n"
        os.kill(first.pid, signal.SIGHUP)  # a closed terminal or a log rotation never ends it
        assert Program.stop(first) == 0  # the fixture's stop would remove the pid file itself
        assert not os.path.exists("/tmp/agent.pid")
        assert "ostrel stopped" in first.log()
    finally:
        first.stop()
    # Once the first has gone the lock is free again.
    again = Ostrel(conf_text="dataPath:/data/zigbee\n")
    try:
        again.wait_for(r"init timer status:0")
        assert Program.stop(again, signal.SIGINT) == 0
        assert not os.path.exists("/tmp/agent.pid")
    finally:
        again.stop()


def test_a_missing_coordinator_line_is_said_once_and_the_tries_counted_when_it_comes():
    """At the default level a line missing at start-up is one line, not one a second: the tries
    after it back off and are counted when the line comes."""
    link = "/tmp/ttyNXP"
    p = Ostrel(conf_text=f"chip:jn5169\nnxp_uart:{link}\ndataPath:/data/zigbee\n")
    emu = None
    try:
        p.wait_for(r"nxp init: uart can't connect")
        mark = len(p.log())
        # Tries at 1, 3 and 7 s after the first: none of them may write a line.
        assert wait_for(lambda: len(p.log()) > mark, timeout=5.0 / TIME_SCALE) is None, p.log()[mark:]
        assert p.log().count("uart can't connect") == 1, p.log()
        emu = CoordinatorEmulator(link=link)
        p.wait_for(rf"coordinator line {link} opened after [2-9] failed tries", timeout=10)
        assert emu.wait_frame(0x0010, timeout=5) is not None  # the start-up exchange follows
    finally:
        p.stop()
        if emu:
            emu.close()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_ends_it_while_the_coordinator_line_is_missing(sig):
    """Start-up waits for the coordinator's serial device, trying again every second; a stop signal
    sent meanwhile ends the controller within a second, with the pid file removed."""
    p = Ostrel(conf_text="chip:jn5169\nnxp_uart:/dev/no-such-line\ndataPath:/data/zigbee\n")
    try:
        p.wait_for(r"nxp init: uart can't connect")
        p.proc.send_signal(sig)
        assert p.wait_exit(1.0) == 0, p.log()[-3000:]
        assert not os.path.exists("/tmp/agent.pid")
        assert "ostrel stopped" in p.log()
    finally:
        p.stop()


def test_banner_and_debug_lines_follow_the_level():
    # -d keeps debug lines whatever the file's logLevel says.
    conf = "chip : efr32mg # the coordinator\nlogLevel:error\ndataPath:/data/zigbee\n"
    p = Ostrel(conf_text=conf, args=["-d"])
    try:
        p.wait_for(r"init over", timeout=10)
        err = p.wait_for(r"\[banner\]: \d+ /\*                  sdk verion:1\.3\.33")
        assert err
        text = p.stderr()
        assert "[chip][efr32mg]" in text  # configuration lines at debug level, blanks removed
        assert "/*                  cpu endian:little" in text
        assert "**********init over**************" in text
        st = os.stat("/data/zigbee")
        assert st.st_mode & 0o777 == 0o755  # searchable data directory
    finally:
        p.stop()
    q = Ostrel(conf_text=conf.replace("logLevel:error", "logLevel:info"))
    try:
        q.wait_for(r"init timer status:0")  # info line without -d, after the configuration is read
        assert "[chip][efr32mg]" not in q.stderr()
        assert "sdk verion" not in q.stderr()
    finally:
        q.stop()


def test_at_level_error_nothing_is_written_idle_or_switching_a_plug():
    """A gateway's flash pays for every line: at logLevel:error the start-up's own tasks, the timers
    that idle work creates, and a plug switched from the north and its report write nothing."""
    with PlugStage(log_level="error") as st:
        mark = len(st.ostrel.log())
        # The coordinator task a few seconds after start-up (its channel query) and the timers
        # created meanwhile all ran within the window.
        assert st.emu.wait_frame(0x001A, timeout=10) is not None
        st.emu.clear()
        st.command({"cmd": "write", "id": 71, "did": st.did, "params": [{"res_name": "4.1.85", "value": 1}]})
        assert st.emu.wait_frame(0x0092) is not None
        st.wait_message(lambda m: m.get("cmd") == "report" and m.get("id") == 71)
        # Nothing more turns up while the answers of the last exchange are handled.
        assert wait_for(lambda: len(st.ostrel.log()) > mark, timeout=plain_time(1.0)) is None, st.ostrel.log()[mark:][-3000:]
        assert st.ostrel.running()


def test_at_the_default_level_an_idle_minute_after_start_up_writes_nothing():
    """After start-up (its network record read about 30 s in) an idle ostrel at the default level
    writes nothing: not the minute's network check with its frames and unchanged coordinator
    values, not the broker's ping answers."""
    with PlugStage(log_level=None) as st:
        # The child table's answer: start-up's last query, and its last line.
        st.ostrel.wait_log(r"get coor childtable(.|\n)*u16ReqId:\d+ u16PacketSize", timeout=45)
        st.emu.clear()
        mark = len(st.ostrel.log())
        # The next network check comes a minute after the first (5 s after start); two broker
        # pings fall within.
        assert st.emu.wait_frame(0x001A, timeout=45) is not None
        assert wait_for(lambda: len(st.ostrel.log()) > mark, timeout=1.0 / TIME_SCALE) is None, \
            st.ostrel.log()[mark:][-3000:]
        assert st.ostrel.running()


def test_at_the_default_level_no_line_per_mqtt_message_and_no_source_folders():
    """At the default level the controller prints no line per MQTT message (a command, its answer,
    a report, a ping), and its lines name a source file without the build machine's folders."""
    with PlugStage(log_level=None) as st:
        # The coordinator task a few seconds after start-up (its channel query) logs what it
        # learnt the first time, with its file.
        assert st.emu.wait_frame(0x001A, timeout=10) is not None
        st.ostrel.wait_log(r"SAVE COORDINATOR PANID:1a62! \(coordinator\.cpp:\d+\)", timeout=10)
        st.emu.clear()
        st.command({"cmd": "write", "id": 72, "did": st.did, "params": [{"res_name": "4.1.85", "value": 1}]})
        assert st.emu.wait_frame(0x0092) is not None
        st.wait_message(lambda m: m.get("cmd") == "report" and m.get("id") == 72)
        log = st.ostrel.log()
        assert "Topic[" not in log, log[-3000:]
        assert not re.search(r"\(/[^ ()]*:\d+\)", log), log[-3000:]
        assert st.ostrel.running()

