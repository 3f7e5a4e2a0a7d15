"""The engine as a process: printing options, the working directory and its store, SIGTERM, and
its link to the real hub when the hub is missing, comes up, and goes away."""
import os
import re
import signal
import socket
import sqlite3
import stat
import subprocess

import pytest

from conftest import engine_bound
from program import TIME_SCALE, bin_path

USAGE = ("Usage: {}/nubra-automation [OPTION]...\n"
         "Nubra automation module\n"
         "\n"
         "Options:\n"
         "  -d               Specify the data directory. (default: current working directory)\n"
         "  -D               Log debug lines too.\n"
         "  -h               Show this message.\n")


@pytest.mark.parametrize("args, out", [
    (["-v"], "1.6.0_0040\n"),
    (["-r"], "1.0.0_0001\n"),
    (["-m"], "20\n"),
    (["-h"], None),
    (["-v", "-d", "{w}/x"], "1.6.0_0040\n"),  # the parse ends at -v: x is never made
    (["-m", "-v"], "20\n"),
])
def test_printing_options_exit_1_and_create_nothing(engine, workdir, args, out):
    run = engine(*[a.format(w=workdir) for a in args])
    assert run.wait_exit() == 1
    expected = USAGE.format(os.environ["BIN_DIR"]) if out is None else out
    assert run.log() == expected
    assert os.listdir(workdir) == []


def test_d_before_a_printing_option_creates_and_enters_the_directory_only(engine, workdir):
    run = engine("-d", "data", "-v")
    assert run.wait_exit() == 1
    assert run.log() == "1.6.0_0040\n"
    made = os.path.join(workdir, "data")
    assert stat.S_IMODE(os.stat(made).st_mode) == 0o700
    assert os.listdir(made) == []  # the store is opened only after the options


def test_d_below_a_regular_file_warns_once_and_exits_1(engine, workdir):
    open(os.path.join(workdir, "file"), "w").close()
    run = engine("-d", "file/sub")
    assert run.wait_exit() == 1
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d warn main: file/sub: Not a directory\n", run.log())


# (arguments, exit status, standard output, the line on standard error before the usage; None: nothing
# on standard error). A wrong command line names the mistake and makes no file.
COMMAND_LINE = [
    (["-V"], 0, "nubra-automation 1.6.0_0040\n", None),
    (["--version"], 0, "nubra-automation 1.6.0_0040\n", None),
    (["--help"], 1, "usage", None),  # as -h
    (["-x"], 2, "Unexpected option: '?'.\n", "nubra-automation: unknown option '-x'"),
    (["-d", "data", "-xv"], 2, "Unexpected option: '?'.\n", "nubra-automation: unknown option '-x'"),
    (["--bogus"], 2, "Unexpected option: '?'.\n", "nubra-automation: unknown option '--bogus'"),
    (["-d"], 2, "Unexpected option: '?'.\n", "nubra-automation: option '-d' needs a directory"),
    (["data"], 2, "", "nubra-automation: unexpected argument 'data'"),
]


@pytest.mark.parametrize("args, status, out, err", COMMAND_LINE, ids=[" ".join(c[0]) for c in COMMAND_LINE])
def test_command_line_table(workdir, args, status, out, err):
    r = subprocess.run([bin_path("nubra-automation"), *args], cwd=workdir, capture_output=True, text=True,
                       timeout=5 * TIME_SCALE)
    usage = USAGE.format(os.environ["BIN_DIR"])
    assert r.returncode == status
    assert r.stdout == (usage if out == "usage" else out)
    assert r.stderr == ("" if err is None else err + "\n" + usage)
    made = os.listdir(workdir)
    assert made == (["data"] if "-d" in args[:1] and len(args) > 1 else [])
    if made:
        assert os.listdir(os.path.join(workdir, "data")) == []  # no store


def test_d_makes_a_private_directory_with_the_store_and_sigterm_ends_with_1(engine, workdir):
    run = engine("-d", "data")
    run.wait_log(r"connect\(\): No such file or directory")
    made = os.path.join(workdir, "data")
    assert stat.S_IMODE(os.stat(made).st_mode) == 0o700
    store = os.path.join(made, "db.unqlite")
    assert stat.S_IMODE(os.stat(store).st_mode) == 0o600
    # The engine goes on starting after the line waited for: its next lines can follow the mark.
    mark = run.mark()
    os.kill(run.pid, signal.SIGHUP)  # a closed terminal or a log rotation never ends it
    assert run.stop(signal.SIGTERM) == 1
    assert "capture a SIGTERM signal: 15\nexit(1)\n" in run.log()[mark:]


def test_sigint_ends_through_the_loop_as_sigterm_does(engine, workdir):
    run = engine()
    run.wait_log(r"connect\(\): No such file or directory")
    mark = run.mark()
    assert run.stop(signal.SIGINT) == 1
    assert "capture a SIGTERM signal: 2\nexit(1)\n" in run.log()[mark:]
    store = os.path.join(workdir, "db.unqlite")
    assert stat.S_IMODE(os.stat(store).st_mode) == 0o600
    with sqlite3.connect(store) as db:  # closed whole
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)


def test_a_second_engine_stops_at_the_command_socket_naming_the_first(engine, workdir):
    first = engine("-d", "first")
    first.wait_log(r"connect\(\)")
    second = engine("-d", "second")
    assert second.wait_exit() == 2
    assert f"nubra-automation: bind: Address already in use (another copy is running, pid {first.pid})\n" \
        in second.log()
    assert first.running()


def test_without_d_the_store_is_in_the_start_directory(engine, workdir):
    run = engine()
    run.wait_log(r"connect\(\)")
    assert os.path.exists(os.path.join(workdir, "db.unqlite"))


def test_engine_waits_for_the_hub_binds_once_it_listens_and_rebinds_after_a_drop(engine, hubs):
    run = engine()
    run.wait_log(r"warn hovo::Agent: connect\(\): No such file or directory")
    # The engine tries every 2 s; the tries after the first say nothing until it gets in.
    hub = hubs.start(offline=True)
    tries = run.wait_log(r"info hovo::Agent: Established connection with hovo_agent after (\d+) failures\n",
                         timeout=5)
    assert int(tries.group(1)) >= 1
    assert run.count(r"connect\(\)") == 1
    engine_bound(hub)
    assert " debug " not in run.log()  # the default level: bind, registers and tries unsaid

    mark = run.mark()
    hub.stop()
    # Dropped: the engine tries again at once (failing once the hub's socket is gone, or binding
    # while the stopping hub still listens, or getting in and losing it while it registers), then
    # every 2 s.
    lost = run.wait_log(r"info hovo::Agent: Lost connection with hovo_agent\n(.*)\n", after=mark)
    assert re.search(r"warn hovo::Agent: connect\(\): |Established connection with hovo_agent"
                     r"|warn hovo::Agent: Error while register rpc method ", lost.group(1))
    hub2 = hubs.start(offline=True)
    run.wait_log(r"Established connection with hovo_agent", after=mark)
    engine_bound(hub2)
    assert run.running()


def test_unregistered_method_is_warned_about_and_never_answered(engine, hubs, clients):
    run = engine()
    hub = hubs.start(offline=True)
    engine_bound(hub)
    peer = clients(32, hub)
    peer.send({"_to": 16, "id": 3, "method": "nope", "from": "x", "params": {}})
    run.wait_log(r'warn hovo::Agent: Unexpected RPC method "nope"\.')
    peer.send({"_to": 16, "id": 4})  # a reply nobody waits for, without a method
    run.wait_log(r"warn hovo::Agent: Neither 'sid', 'id' or 'method' exist in message:\{\"_from\":32,\"id\":4\}")
    assert peer.nothing()
    assert run.running()


# Messages whose "id" is no number: each is dropped with the dispatch's line naming the type, a
# request as well as a reply, and never answered.
BAD_IDS = [
    ({"_to": 16, "id": "7", "method": "local.query_dev", "params": {}}, "string"),
    ({"_to": 16, "id": True, "method": "local.query_dev", "params": {}}, "boolean"),
    ({"_to": 16, "id": None, "method": "local.query_dev", "params": {}}, "null"),
    ({"_to": 16, "id": "2", "result": []}, "string"),
]


def test_a_message_whose_id_is_no_number_is_dropped_with_one_line(engine, hubs, clients):
    run = engine()
    hub = hubs.start(offline=True)
    engine_bound(hub)
    hub.wait_log(r"register key: local.query_dev")
    peer = clients(32, hub)
    for message, kind in BAD_IDS:
        mark = run.mark()
        peer.send(message)
        run.wait_log(r"Agent::feed\(\) exception: \[json\.exception\.type_error\.302\] "
                     rf"type must be number, but is {kind}\n", after=mark)
    # Served in order on one link: the first answer the peer gets is the one to this request.
    peer.send({"_to": 16, "id": 8, "method": "local.query_dev", "params": {}})
    assert peer.recv()["id"] == 8
    assert run.count(r"Agent::feed\(\) exception: ") == len(BAD_IDS)
    assert run.running()


def test_a_lan_port_held_elsewhere_is_named_once_and_taken_when_free(engine):
    held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    held.bind(("0.0.0.0", 54325))
    run = engine("-D")
    run.wait_log(r"warn hovo::Agent: bind\(\): Address already in use \(UDP port 54325\)\n")
    # two tries of the hub, 2 s apart (debug lines): the port was tried again meanwhile
    run.wait_log(r"debug hovo::Agent: hub not reached, try 2", timeout=5)
    held.close()
    tries = run.wait_log(r"Established Agent::initWlanConnect server after (\d+) failures", timeout=5)
    assert 2 <= int(tries.group(1)) <= 6  # one try each 2 s, not ten a second
    assert run.count(r"UDP port 54325") == 1  # the retries in between said nothing
