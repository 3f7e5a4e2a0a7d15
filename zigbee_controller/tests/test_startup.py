"""Start-up of ostrel: usage, missing configuration, single instance."""
import os
import subprocess
import time

from conftest import OSTREL, Ostrel
from ostrel_plug_stage import PlugStage
from program import wait_for


def test_without_f_prints_usage_and_exits_0():
    for argv in ([OSTREL], [OSTREL, "-d"], [OSTREL, "stray"], [OSTREL, "-f"]):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        assert r.returncode == 0, argv
        assert "\nUsage: ostrel[options] [type] [M:must][O:optional]\n" in r.stdout
        assert "[options] [type]\n" in r.stdout
        assert "-f        string    [M]configuratrion file addr:/data/zigbee/ostrel.conf\n" in r.stdout


def test_missing_configuration_is_reported_every_second_and_process_stays_up():
    p = Ostrel(conf_path="/tmp/absent/ostrel.conf")
    try:
        line = r"ostrel.conf cant not open in /tmp/absent/ostrel.conf\n"
        seen = len(p.wait_for(line, stream="stdout", timeout=6))
        p.wait_for(r"/tmp/absent/ostrel.conf: No such file or directory; retrying every second\n", stream="stdout")
        first = time.monotonic()
        p.wait_for(line, stream="stdout", count=seen + 3, timeout=8)
        assert p.alive()
        # once a second, not faster: three more lines take at least about three seconds
        assert time.monotonic() - first >= 2.5
    finally:
        p.stop()


def test_empty_configuration_counts_as_missing():
    p = Ostrel(conf_text="")
    try:
        p.wait_for(r"cant not open", stream="stdout")
        assert p.alive()
    finally:
        p.stop()


def test_second_instance_warns_and_exits_254():
    with open("/tmp/agent.pid", "w") as f:
        f.write("123456789\n")  # left by an earlier run with a longer pid
    first = Ostrel(conf_path="/tmp/absent.conf")
    try:
        first.wait_for(r"cant not open", stream="stdout")
        r = subprocess.run([OSTREL, "-f", "/tmp/other.conf"], capture_output=True, text=True, timeout=10)
        assert r.returncode == 254
        assert r.stdout == "Warning: Ostrel Program Has Started!"
        assert first.alive()
        with open("/tmp/agent.pid") as f:
            assert f.read() == f"{first.proc.pid}\n"
    finally:
        first.stop()
    # Once the first has gone the lock is free again.
    again = Ostrel(conf_path="/tmp/absent.conf")
    try:
        again.wait_for(r"cant not open", stream="stdout")
    finally:
        again.stop()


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
        assert wait_for(lambda: len(st.ostrel.log()) > mark, timeout=1.0) is None, st.ostrel.log()[mark:][-3000:]
        assert st.ostrel.running()
