"""The library's example program, the phone road's local program (ruxclient_road_client), against
the runtime emulator: it asks the runtime's version, finds the service, connects with transport
pairing, sends its blocks one by one and checks what comes back by digest; a refused connection, a
refused block or a block it did not expect fail the run; -h and wrong command lines."""
import hashlib
import os
import subprocess

import pytest

from conftest import BIN_DIR, TIME_SCALE
from runtime_emulator import CLASS_CLIENT, CONNECT_SERVICE, START_DISCOVERY, service

TYPE = "urn:test:service:phone:1"
CLIENT = "RDCL0001"


def run_client(emu, files, expect, connect_code=0, echo=True, frag_code=0, timeout=30):
    def on_fragment(rec, header):
        if echo:
            emu.block_fragment(CLIENT, "svc-1", rec.params["ruxBlock"]["data"])
        return frag_code
    emu.frag_result = on_fragment
    argv = [os.path.join(BIN_DIR, "ruxclient_road_client"), "--type", TYPE, "--timeout", str(int(timeout * TIME_SCALE))]
    for f in files:
        argv += ["--send", str(f)]
    for e in expect:
        argv += ["--expect", e]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    emu.wait_request(CLASS_CLIENT, START_DISCOVERY)
    emu.found(CLIENT, service("svc-1", TYPE, "phone"))
    emu.wait_request(CLASS_CLIENT, CONNECT_SERVICE)
    connect = emu.requests(CLASS_CLIENT, CONNECT_SERVICE)[0].params
    emu.connect_response(CLIENT, "svc-1", connect_code)
    out, _ = proc.communicate(timeout=60 * TIME_SCALE)
    return proc.returncode, out.splitlines(), connect


def digest(data):
    return hashlib.sha256(data).hexdigest()


def test_blocks_around_the_fragment_boundary_and_of_megabytes_cross_both_ways(emulator, tmp_path):
    blocks = [os.urandom(n) for n in (0, 8176, 8177, 3 << 20)]
    files = []
    for i, b in enumerate(blocks):
        files.append(tmp_path / f"b{i}")
        files[-1].write_bytes(b)
    rc, lines, connect = run_client(emulator, files, [digest(b) for b in blocks])
    assert rc == 0, lines
    assert lines[0] == "runtime 2.10.57" and lines[-1] == "done ok"
    assert connect["ruxService"]["serviceId"] == "svc-1"
    assert not connect.get("serviceSecurityType") and not connect.get("isSameAccount")  # transport pairing
    assert [l.split()[2:] for l in lines if l.startswith("sent ")] == [[str(len(b)), "0"] for b in blocks]
    assert sorted(l.split()[2:4] for l in lines if l.startswith("received ")) == \
        sorted([str(len(b)), digest(b)] for b in blocks)


@pytest.mark.parametrize("case,why", [
    ({"connect_code": -21}, "done failed: not connected (-21)"),
    ({"echo": False, "timeout": 2}, "done failed: 1 blocks missing"),  # waits out its time
    ({"frag_code": -1}, "done failed: a block was refused"),
])
def test_what_fails_a_run(emulator, tmp_path, case, why):
    f = tmp_path / "b"
    f.write_bytes(b"abc")
    rc, lines, _ = run_client(emulator, [f], [digest(b"abc")], **case)
    assert rc == 1 and lines[-1] == why, lines


def test_a_block_it_did_not_expect_fails_the_run(emulator, tmp_path):
    f = tmp_path / "b"
    f.write_bytes(b"abc")
    rc, lines, _ = run_client(emulator, [f], [])
    assert rc == 1 and lines[-1] == "done failed: 1 blocks unexpected", lines
    assert [l for l in lines if l.startswith("received svc-1 3 ") and l.endswith(" unexpected")]


@pytest.mark.parametrize("args, code, why", [
    (["-h"], 0, None),
    (["--help"], 0, None),
    ([], 2, "no service type (--type TYPE)"),
    (["--type"], 2, "no value for --type"),
    (["--type", TYPE, "--bogus", "1"], 2, "unknown option '--bogus'"),
    (["stray"], 2, "unexpected argument 'stray'"),
])
def test_help_and_wrong_command_lines(args, code, why):
    r = subprocess.run([os.path.join(BIN_DIR, "ruxclient_road_client"), *args], capture_output=True, text=True,
                       timeout=10)
    assert r.returncode == code, r
    usage, rest = (r.stdout, r.stderr) if why is None else (r.stderr, r.stdout)
    assert rest == ""
    if why is not None:
        assert usage.startswith(f"ruxclient_road_client: {why}\n"), usage
    assert "usage: ruxclient_road_client --type TYPE" in usage and "Exit status: 0 done ok" in usage
