"""Black-box tests of the daemon ruxruntime: its command line, the version file, the pipe's access
rules and start-up order, and requests through the pipe as the app manager's log lines show them.
Each test runs the real daemon in testing/nsrun's namespace with its syslog collected here."""
import os
import select
import signal
import socket
import stat
import subprocess
import time

import pytest

import rux_ipc
from conftest import BIN_DIR, DATA_DIR, TIME_SCALE
from time_scale import plain_time

BIN = os.path.join(BIN_DIR, "ruxruntime")
PIPE = rux_ipc.PIPE_PATH
Z = "ZebAppProto."


USAGE = "Usage: ruxruntime [options...]\n  -h  Get help for commands\n  -v  Show version number and quit\n"
PID_FILE = "/run/ruxruntime.pid"


# (arguments, standard output, exit status, what standard error holds: the usage follows a mistake)
@pytest.mark.parametrize("args,out,status,err", [
    (["-h"], USAGE, 0, ""),
    (["--help"], USAGE, 0, ""),
    (["-v"], "rux version = 2.10.57\n", 0, ""),
    (["-V"], "rux version = 2.10.57\n", 0, ""),
    (["--version"], "rux version = 2.10.57\n", 0, ""),
    (["-v", "extra"], "rux version = 2.10.57\n", 0, ""),
    (["-v", "-h"], "rux version = 2.10.57\n", 0, ""),
    (["extra"], "", 255, "ruxruntime: unexpected argument 'extra'\n" + USAGE),
    (["-x"], "", 255, "invalid option -- 'x'\n" + USAGE),
    (["--bogus"], "", 255, "unrecognized option '--bogus'\n" + USAGE),
])
def test_command_line(args, out, status, err):
    r = subprocess.run([BIN, *args], capture_output=True, text=True, timeout=10 * TIME_SCALE)
    assert (r.stdout, r.returncode) == (out, status)
    assert r.stderr.endswith(err) if err else r.stderr == ""


def test_second_copy_refuses_and_sigterm_stops_cleanly(start_daemon):
    first = start_daemon()
    first.wait_listening()
    with open(PID_FILE) as f:
        assert f.read() == f"{first.proc.pid}\n"
    second = subprocess.run([BIN], capture_output=True, text=True, timeout=10 * TIME_SCALE)
    assert second.returncode == 1
    assert second.stderr == f"ruxruntime: another copy is running (pid {first.proc.pid}, {PID_FILE})\n"
    # The first keeps its pipe: a client still gets in.
    c = rux_ipc.IpcClient()
    c.close()
    mark = first.syslog.mark()
    first.proc.send_signal(signal.SIGHUP)  # a closed terminal or a log rotation never ends it
    first.proc.send_signal(signal.SIGTERM)
    assert first.proc.wait(10 * TIME_SCALE) == 0
    first.syslog.wait(r"runtime_linux: signal 15: stopping the runtime", mark)
    first.syslog.wait(r"runtime_linux: stopped", mark)
    assert not os.path.exists(PID_FILE)
    assert open(os.path.join(DATA_DIR, "rux_version")).read() == "2.10.57"
    # Nothing left that blocks the next start.
    again = start_daemon()
    again.wait_listening()


def _remove_data():
    subprocess.run(["rm", "-rf", DATA_DIR], check=True)


def test_version_file_written_kept_and_a_plain_file_in_its_folder_place_refused(start_daemon, syslog):
    version = os.path.join(DATA_DIR, "rux_version")
    os.makedirs("/data/local", exist_ok=True)
    # A plain file where the data directory belongs is the operator's: the runtime leaves it and
    # does not start, and says why on standard error and in the log.
    _remove_data()
    with open(DATA_DIR, "w") as f:
        f.write("junk")
    mark = syslog.mark()
    try:
        r = subprocess.run([BIN], capture_output=True, text=True, timeout=10 * TIME_SCALE)
        assert r.returncode == 1
        assert r.stderr.endswith(f"ruxruntime: {DATA_DIR} is not a directory: move it away, then start again; "
                                 "not starting\n"), r.stderr
        syslog.wait(r"runtime_linux: /data/local/rux exists but NOT directory", mark)
        assert open(DATA_DIR).read() == "junk"
        assert not os.path.exists(PID_FILE)
    finally:
        os.unlink(DATA_DIR)
    d = start_daemon()
    d.wait_listening()
    assert open(version).read() == "2.10.57"
    assert stat.S_ISDIR(os.stat(DATA_DIR).st_mode)
    d.stop()
    # Unchanged: the file is not rewritten.
    ino = os.stat(version).st_ino
    d = start_daemon()
    d.wait_listening()
    assert os.stat(version).st_ino == ino
    d.stop()
    # Another version: rewritten.
    with open(version, "w") as f:
        f.write("1.0.0")
    d = start_daemon()
    d.wait_listening()
    assert open(version).read() == "2.10.57"


def test_listens_after_every_manager_started_with_an_owner_only_socket(daemon):
    lines = daemon.syslog.since(daemon.mark)
    listening = daemon.syslog.index(r"StartServer invoked", daemon.mark)
    for started in [r"settings_linux: linux SettingsPrivate Create in\.", r"DiscoveryManager init\.",
                    r"AdvertisingManager init\.", r"connection_mgr: Init", r"InviteManager init\.",
                    r"AppManager: registerConnectionListener"]:
        i = daemon.syslog.index(started, daemon.mark)
        assert 0 <= i < listening, (started, lines)
    st = os.lstat(PIPE)
    assert stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600


def _connect_as(uid):
    """Connects to the pipe from a child running as uid: 'refused' when connect fails, 'closed'
    when the daemon hangs up, 'open' when it keeps the connection."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        result = b"open"
        try:
            os.setuid(uid)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(PIPE)
            s.settimeout(5 * TIME_SCALE)
            try:
                if s.recv(1) == b"":
                    result = b"closed"
            except socket.timeout:
                pass
        except PermissionError:
            result = b"refused"
        os.write(w, result)
        os._exit(0)
    os.close(w)
    result = os.read(r, 16)
    os.close(r)
    os.waitpid(pid, 0)
    return result.decode()


def test_other_uid_is_refused(daemon):
    # The socket's mode keeps another user out; with the mode widened, the peer check still does.
    assert _connect_as(65534) == "refused"
    os.chmod(PIPE, 0o666)
    mark = daemon.syslog.mark()
    assert _connect_as(65534) == "closed"
    daemon.syslog.wait(r"pipe connection of uid 65534 pid \d+ refused", mark)


def test_stale_socket_replaced(start_daemon):
    if os.path.lexists(PIPE):
        os.unlink(PIPE)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(PIPE)
    s.close()
    d = start_daemon()
    d.wait("before bind\uff0cremove pile file\uff1a " + PIPE + ", ret:0")
    d.wait_listening()
    c = rux_ipc.IpcClient()
    c.close()


def test_regular_file_at_the_pipe_path_left_and_logged(start_daemon):
    if os.path.lexists(PIPE):
        os.unlink(PIPE)
    with open(PIPE, "w") as f:
        f.write("keep me")
    try:
        d = start_daemon()
        d.wait(PIPE + " exists and is not a socket, left in place")
        d.wait(r"OnTransportErr:-\d+")
        assert open(PIPE).read() == "keep me"
        assert d.proc.poll() is None
    finally:
        os.unlink(PIPE)


def _req(msg_id, msg_type, name, **fields):
    return rux_ipc.frame(rux_ipc.envelope(msg_id, 5, msg_type, packed_para=rux_ipc.encode(Z + name, fields)))


def test_request_fed_byte_by_byte_acts_once(daemon, client):
    data = _req(1, 1, "ZebAppRegisterAppRequest", app_id=1, app_role=2)
    for b in data:
        client.send_raw(bytes([b]))
    daemon.wait(r"called appmanager RegisterApp")
    client.send_raw(_req(2, 3, "ZebAppStopDiscoveryRequest", app_id=1))
    daemon.wait(r"stopDiscovery: appId=0x1")
    assert daemon.syslog.count(r"registerApp: appId=0x1, roleType=2", daemon.mark) == 1


def test_two_requests_in_one_write_act_in_order(daemon, client):
    client.send_raw(_req(1, 1, "ZebAppRegisterAppRequest", app_id=2, app_role=2) +
                    _req(2, 2, "ZebAppStartDiscoveryRequest", app_id=2, app_disc_type=1, app_comm_type=4))
    daemon.wait(r"startDiscovery: appId=0x2, discType=0x1, appCommType=0x4")
    assert (daemon.syslog.index(r"registerApp: appId=0x2", daemon.mark) <
            daemon.syslog.index(r"startDiscovery: appId=0x2", daemon.mark))


def test_unknown_class_and_type_logged_and_connection_served(daemon, client):
    client.send(3, 7, b"")
    daemon.wait(r"not match msg_class : 3 , msg_type :7 ")
    client.send(5, 42, b"")
    daemon.wait(r"invalid message, msg_class\(5\), msg_type\(42\)")
    client.send_raw(_req(9, 1, "ZebAppRegisterAppRequest", app_id=3, app_role=1))
    daemon.wait(r"registerApp: appId=0x3, roleType=1")
    # No class-5 request is answered.
    assert client.recv(timeout=plain_time(0.5)) is None


def test_operations_on_apps_of_another_connection_refused(daemon, client):
    client.send_raw(_req(1, 1, "ZebAppRegisterAppRequest", app_id=4, app_role=2))
    daemon.wait(r"registerApp: appId=0x4")
    other = rux_ipc.IpcClient()
    try:
        other.send_raw(_req(1, 8, "ZebAppDestroyRequest", app_id=4, app_role=2))
        daemon.wait(r"destroy refused: appId 4 role 2 is not registered on this connection")
        other.send_raw(_req(2, 1, "ZebAppRegisterAppRequest", app_id=4, app_role=2))
        daemon.wait(r"App is already registered, appId 4")
    finally:
        other.close()
    # Closing the connection that never owned app 4 destroyed nothing; closing the owner does.
    daemon.wait(r"destroy sdk client")
    assert daemon.syslog.count(r"AppManager: destroy: appId 4", daemon.mark) == 0
    client.close()
    daemon.wait(r"AppManager: destroy: appId 4 role 2")


def test_end_of_stream_from_a_client_closes_the_daemons_end(daemon):
    # The client's end of stream deletes its SDK client and closes the daemon's end as well: the
    # connection holds nothing of the daemon's afterwards, and the client sees it closed.
    c = rux_ipc.IpcClient()
    try:
        c.send_raw(_req(1, 1, "ZebAppRegisterAppRequest", app_id=7, app_role=2))
        daemon.wait(r"registerApp: appId=0x7")
        c.sock.shutdown(socket.SHUT_WR)
        daemon.wait(r"destroy sdk client")
        readable, _, _ = select.select([c.sock], [], [], 5 * TIME_SCALE)
        assert readable and c.sock.recv(64) == b""
    finally:
        c.close()


@pytest.mark.parametrize("garbage", [
    b"\x92\x91" + b"\x05\x00\x00\x00" + b"hello",  # bad magic
    b"\x91\x91\x00\x00\x00\x00",                    # zero length
    b"\x91\x91\x01\x00\x40\x00",                    # over the cap
], ids=["bad_magic", "zero_length", "over_cap"])
def test_bad_frame_closes_only_that_connection(daemon, client, garbage):
    bad = rux_ipc.IpcClient()
    bad.send_raw(garbage)
    assert bad.recv(timeout=5) is None  # closed by the daemon
    daemon.wait(r"data parsed faild failed: EPERM")
    bad.close()
    client.send_raw(_req(1, 1, "ZebAppRegisterAppRequest", app_id=5, app_role=2))
    daemon.wait(r"registerApp: appId=0x5, roleType=2")


def test_half_sent_frame_does_not_stall_the_others(daemon, client):
    # A client that stops in the middle of a frame holds only its own connection.
    stalled = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stalled.connect(PIPE)
    stalled.sendall(_req(1, 1, "ZebAppRegisterAppRequest", app_id=6, app_role=1)[:8])
    client.send_raw(_req(1, 1, "ZebAppRegisterAppRequest", app_id=6, app_role=2))
    daemon.wait(r"registerApp: appId=0x6, roleType=2")
    assert daemon.syslog.count(r"registerApp: appId=0x6, roleType=1", daemon.mark) == 0
    stalled.close()
    daemon.wait(r"on_buffer_read failed: EOF")


def test_library_line_for_strings_that_are_not_utf8_said_once(start_daemon, tmp_path):
    with open(tmp_path / "stderr", "wb") as err:
        daemon = start_daemon(stderr=err)
    daemon.wait_listening()
    c = rux_ipc.IpcClient(client_id="cli00001")
    try:
        env = c.request(rux_ipc.CLASS_CLIENT, 1, ("IPCParam.RegisterRUXClient", {}))
        assert rux_ipc.decode("rux.runtime.ipc.IntValue", env["packed_para"])["value"] == 0
        # Requests whose service id is not UTF-8: the protobuf library says so for each one it
        # parses, and used to print it to standard error every time.
        bad = b"\x0a\x03\x0a\x01\xff"  # IPCParam.Request { ruxRequest { serviceId: "\xff" } }
        c.send_raw(b"".join(rux_ipc.frame(rux_ipc.envelope(i + 10, rux_ipc.CLASS_CLIENT, 5, client_id="cli00001",
                                                           msg_mode=rux_ipc.MODE_NO_ANSWER, packed_para=bad))
                            for i in range(2000)))
        # Answered after every request before it was handled.
        assert c.request(rux_ipc.CLASS_BASIC_INFO, 2, timeout=30) is not None
    finally:
        c.close()
    daemon.wait(r"request.ParseFromString\(message.packed_para\(\)\) error", count=2000)
    assert daemon.syslog.count(r"\[E\] protobuf: .*invalid UTF-8", daemon.mark) == 1
    daemon.proc.terminate()
    daemon.proc.wait(10 * TIME_SCALE)
    assert (tmp_path / "stderr").read_text() == ""
