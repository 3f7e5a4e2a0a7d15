"""The HTTPS download task against a local HTTPS server with a CA made by the test: a good file
arrives whole with rising percentages, an unknown host, a refused port, an untrusted certificate
and a plain http URL end with their codes, a stalled transfer restarts as often as allowed, and a
cancelled task reports nothing. Runs inside its own namespace (loopback only)."""
import os
import subprocess
import sys
import time

import pytest

from https_file_server import HttpsFileServer
from ota_pki import make_server
from program import bin_path

DRIVER = "tirrow_ota_download_driver"


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    make_server(str(d))
    return d


@pytest.fixture
def server(certs, tmp_path):
    files = tmp_path / "www"
    files.mkdir()
    srv = HttpsFileServer(str(files), str(certs / "server.pem"), str(certs / "server.key")).start()
    srv.files = files
    yield srv
    srv.stop()


def download(certs, out_dir, url, retries=2, stall=40, cancel_at=None, timeout=20):
    argv = [bin_path(DRIVER), url, str(out_dir) + "/", "file.bin", str(certs / "ca.pem"), str(retries), str(stall)]
    if cancel_at is not None:
        argv.append(str(cancel_at))
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, text=True)
    lines = proc.stdout.splitlines()
    progress = [int(l.split()[1]) for l in lines if l.startswith("progress ")]
    finish = [int(l.split()[1]) for l in lines if l.startswith("finish ")]
    return proc.stdout, progress, finish


def result_tags(out):
    """The level tag ("[I]", "[W]") of each logged libcurl result."""
    return [tag for l in out.splitlines() if "curl result code:" in l for tag in ("[I]", "[W]") if tag in l]


def test_good_download(server, certs, tmp_path):
    data = os.urandom(3 * 1024 * 1024 + 17)
    (server.files / "fw.bin").write_bytes(data)
    out, progress, finish = download(certs, tmp_path / "dl", server.url("fw.bin"))
    assert finish == [0], out
    assert result_tags(out) == ["[I]"], "a finished transfer is not a warning"
    assert (tmp_path / "dl" / "file.bin").read_bytes() == data
    assert progress == sorted(set(progress)), "each percentage once, rising"
    assert progress[-1] == 100


@pytest.mark.parametrize("case,code", [
    ("unknown host", -33002),
    ("refused port", -33003),
    ("untrusted certificate", -33001),
    ("plain http", -33001),
    ("missing file", 0),
])
def test_failures(server, certs, tmp_path, case, code):
    (server.files / "fw.bin").write_bytes(b"x" * 1000)
    if case == "unknown host":
        url = f"https://no-such-host.invalid:{server.port}/fw.bin"
    elif case == "refused port":
        free = HttpsFileServer(str(server.files), str(certs / "server.pem"), str(certs / "server.key"))
        port = free.port
        free.stop()
        url = f"https://localhost:{port}/fw.bin"
    elif case == "untrusted certificate":
        bad = HttpsFileServer(str(server.files), str(certs / "untrusted.pem"), str(certs / "untrusted.key")).start()
        try:
            out, _, finish = download(certs, tmp_path / "dl", bad.url("fw.bin"))
        finally:
            bad.stop()
        assert finish == [code], out
        assert result_tags(out) == ["[W]"], out
        return
    elif case == "plain http":
        url = f"http://localhost:{server.port}/fw.bin"
    else:
        # A 404 answer is a finished transfer for the task; the package check rejects its bytes.
        url = server.url("nothing.bin")
    out, _, finish = download(certs, tmp_path / "dl", url)
    assert finish == [code], out
    assert result_tags(out) == (["[W]"] if code else ["[I]"]), out


def test_stalled_download_restarts_as_often_as_allowed(server, certs, tmp_path):
    (server.files / "fw.bin").write_bytes(os.urandom(400000))
    server.stall("/fw.bin", 100000)
    proc = subprocess.Popen([bin_path(DRIVER), server.url("fw.bin"), str(tmp_path / "dl") + "/", "file.bin",
                             str(certs / "ca.pem"), "2", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    seen = []
    try:
        for line in proc.stdout:
            seen.append(line)
            if "progress timeout, no retry left" in line:
                # Proves that nothing more is tried: a further restart would ask the server at once.
                time.sleep(1.5)
                break
    finally:
        proc.kill()
        proc.wait()
    text = "".join(seen)
    assert "progress timeout, no retry left" in text, text
    assert text.count("progress timeout, retry!!!") == 2
    assert server.count("/fw.bin") == 3
    assert "finish" not in text
    # Each restart truncates the file and starts over at the beginning.
    data = (server.files / "fw.bin").read_bytes()
    # (the driver was killed, so the last block may still sit in its stdio buffer)
    got = (tmp_path / "dl" / "file.bin").read_bytes()
    assert len(got) <= 100000 and data.startswith(got)


def test_cancel_reports_nothing(server, certs, tmp_path):
    (server.files / "fw.bin").write_bytes(os.urandom(400000))
    server.stall("/fw.bin", 100000)
    out, progress, finish = download(certs, tmp_path / "dl", server.url("fw.bin"), cancel_at=1)
    assert "cancelled" in out
    assert finish == [], out
