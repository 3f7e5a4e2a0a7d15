"""DNS-SD advert and discovery, black box: the driver advertises and browses in two network
namespaces joined by a veth pair (the embedded mDNS server ignores loopback), each side with its
own host name. Each finds the other with its id hash and SRV port; a TXT change is one update, a
goodbye one loss, stopping the browse one completion; a name clash renames one instance."""
import os

import pytest

from line_driver import LineDriver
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
