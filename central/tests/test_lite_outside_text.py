"""What a local program sends shows in brivel_lite's log only as a bounded, escaped text, and a
flood of packets or of answers it never takes makes a line or two, then counts."""
import re
import socket

import pytest

from conftest import LocalClient, write_identity
from program import wait_for

FORGED = b"{x\n[20261216 12:00:00] [err] forged line\r\x1b[2K"


@pytest.fixture
def lite(recorders, lite_factory):
    write_identity(homeid=None)
    return lite_factory()


def answer(local, id):
    """Reads until the answer with this id: every packet sent before it has been handled."""
    while True:
        msg = local.recv(10)
        if msg.get("id") == id and "result" in msg:
            return msg


# (packet, what the "Not json object" line shows of it)
@pytest.mark.parametrize("packet, shown", [
    (FORGED, r"\{x\\n\[20261216 12:00:00\] \[err\] forged line\\r\\x1b\[2K"),
    (b"\x00\x7f\t" + b"y" * 300, r"\\x00\\x7f\\t" + "y" * 253 + r"\.\.\. \(303 bytes\)"),
])
def test_a_packets_text_is_escaped_and_cut(lite, packet, shown):
    local = LocalClient()
    mark = lite.mark()
    local.send_raw(packet)
    lite.wait_log(r"\d+ local_message_consume: Not json object: " + shown + "\n", after=mark)
    local.send({"id": 7, "method": "local.get_gateway_role"})
    assert answer(local, 7)["result"] == {"role": 0}
    # Nothing the peer sent starts a line of its own or moves the terminal's cursor.
    log = lite.log()[mark:]
    assert not re.search(r"^\[20261216", log, re.M)
    assert "\r" not in log and "\x1b" not in log and "\x00" not in log


def test_a_flood_of_packets_and_untaken_answers_makes_a_line_each_then_counts(lite):
    local = LocalClient()
    mark = lite.mark()
    bad, asked = 1000, 1000
    for n in range(bad):
        local.send_raw(b"not json %d\n" % n)
    for n in range(asked):  # never read: most answers find the socket full and are dropped
        local.send({"id": 1000 + n, "method": "local.get_gateway_role"})
    local.sock.setblocking(False)
    try:
        while local.sock.recv(65536):
            pass
    except BlockingIOError:
        pass
    local.sock.setblocking(True)
    local.send({"id": 99999, "method": "local.get_gateway_role"})
    answer(local, 99999)
    full = (r"\[debug\] local server recv:", r"\[warn\] \d+ local_message_consume: Not json object:",
            r"\[err\] send \d+: .*, \d+ bytes dropped")
    log = lite.log()[mark:]
    assert [len(re.findall(line, log)) for line in full] == [1, 1, 1], log

    # When the period ends, a count line of each kind accounts for every packet.
    def counted(kind):
        return sum(map(int, re.findall(rf"{kind}: (\d+) more in the last 10 s\n", lite.log()[mark:])))
    assert wait_for(lambda: (counted("local server recv"), counted("local_message_consume: Not json object")) ==
                    (bad + asked, bad - 1) and counted("send: bytes dropped") > 0, timeout=25), lite.log()[mark:]
    lines = [line for line in lite.log()[mark:].splitlines()
             if "local server recv" in line or "Not json object" in line or "dropped" in line]
    assert len(lines) <= 9, lines
