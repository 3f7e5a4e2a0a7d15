"""DNS-SD advert and discovery, black box: the driver advertises and browses in two network
namespaces joined by a veth pair (the embedded mDNS server ignores loopback), each side with its
own host name. Each finds the other with its id hash and SRV port; a TXT change is one update, a
goodbye one loss, stopping the browse one completion; a name clash renames one instance; a long name
is published as one label."""
import base64
import os

import pytest

from line_driver import LineDriver
from time_scale import TIME_SCALE
from txt_record import EIGHT, strings, txt
from veth_pair import VethPair

BIN = os.environ.get("BIN_DIR", "build/bin")
NEAR, FAR = "10.231.9.1", "10.231.9.2"


class Driver(LineDriver):
    def __init__(self, prefix, host):
        super().__init__(prefix([os.path.join(BIN, "ruxruntime_bonjour_driver"), host]))

    def do(self, command):
        self.send(command)
        answer = self.wait(("ok ", "err "))
        assert answer == "ok " + command.split()[0], (command, answer)


def _own(argv):
    return argv


@pytest.fixture
def sides():
    with VethPair(near=NEAR, far=FAR, name="dns") as pair:
        near, far = Driver(_own, "near-host"), Driver(pair.run, "far-host")
        yield near, far
        near.stop()
        far.stop()


def test_each_side_finds_the_other_then_update_goodbye_complete(sides):
    near, far = sides
    near.do("advertise kitchen 56666 aabbcc 1,2 x")
    far.do("advertise hall 56667 ddeeff 3")
    near.do("browse")
    far.do("browse")
    assert near.wait("found hall ") == f"found hall {FAR} 56667 ddeeff"
    assert far.wait("found kitchen ") == f"found kitchen {NEAR} 56666 aabbcc"
    # A second browse is refused while one runs.
    near.send("browse")
    assert near.wait(("ok ", "err ")) == "err browse"

    far.do("update hall 010203 3 changed")
    assert near.wait("update hall ") == f"update hall {FAR} 56667 010203"
    far.do("unadvertise")
    assert near.wait("lost hall ") == f"lost hall {FAR} 56667 010203"
    near.do("stop")
    near.wait("complete")
    lines = near.drain()
    assert sum(1 for l in lines if l.lstrip("#").startswith("update hall")) == 1
    assert sum(1 for l in lines if l.lstrip("#").startswith("lost hall")) == 1
    assert sum(1 for l in lines if l.lstrip("#") == "complete") == 1


def test_name_clash_renames_one_instance_and_update_still_works(sides):
    near, far = sides
    near.do("advertise kitchen 56666 aabbcc 1")
    assert near.wait("published ") == "published kitchen"
    far.do("advertise kitchen 56667 ddeeff 1")
    assert far.wait("published ") == "published kitchen #2"
    near.do("browse")
    assert near.wait("found kitchen #2 ") == f"found kitchen #2 {FAR} 56667 ddeeff"
    far.do("update kitchen 0a0b 1")
    assert near.wait("update kitchen #2 ") == f"update kitchen #2 {FAR} 56667 0a0b"


def test_a_long_instance_name_is_published_as_one_label(sides):
    near, _ = sides
    # A DNS label holds 63 bytes; a cut that would split a two-byte character is made before it.
    for name, published in [("k" * 70, "k" * 63), ("\u00e9" * 35, "\u00e9" * 31)]:
        near.do(f"advertise {name} 56666 aabbcc 1")
        assert near.wait("published ") == "published " + published


@pytest.fixture
def phone_side():
    with VethPair(near=NEAR, far=FAR, name="dnp") as pair:
        near = Driver(_own, "near-host")
        phone = LineDriver(pair.run(["/usr/bin/python3", "-m", "phone_peer.dnssd", FAR]))
        yield near, phone
        near.stop()
        phone.send("quit")
        phone.proc.wait(timeout=10 * TIME_SCALE)


def test_an_independent_stack_sees_our_advert_and_our_browser_drops_its_broken_ones(phone_side):
    near, phone = phone_side
    near.do("advertise kitchen 56666 aabbcc 1,2 x")
    phone.send("browse")
    seen = phone.wait("seen kitchen ").split()
    assert seen[2] == "56666"
    rdata = bytes.fromhex(seen[3])
    assert [s.partition(b"=")[0] for s in strings(rdata)] == EIGHT
    assert strings(rdata)[1] == b"apps=[1, 2]" and strings(rdata)[4] == b"idHash=qrvM"

    good = [b"version=65536", b"apps=[1]", b"idHash=" + base64.b64encode(b"\x01\x02")]
    broken = {
        "short": txt(good)[:-4],  # the last string runs past the end, so no id hash
        "badb64": txt([b"apps=[1]", b"idHash=!!!!"]),
        "nohash": txt([b"apps=[1]", b"dev=3"]),
        "noapps": txt([b"apps=[]", good[2]]),
    }
    for name, rdata in broken.items():
        phone.send(f"advertise {name} 5000 {rdata}")
        phone.wait("ok advertise")
    phone.send(f"advertise good 5001 {txt(good)}")
    near.do("browse")
    assert near.wait("found good ") == f"found good {FAR} 5001 0102"
    for name in broken:
        near.wait(f"advdata-null found {name}")
    assert not [l for l in near.drain() if l.lstrip("#").startswith("found ") and "good" not in l and
                "kitchen" not in l]
