"""A whole home for about a minute on the NXP coordinator emulator: the broker, the hub with the
cloud-client emulator, ostrel, tirrow, the automation engine, the bridge and the indicator, 32
devices of four families in turn (plugs, wall switches, door contacts and motion sensors; one of
each joining through ostrel's real interview while the home runs), the cloud writing and reading
the plugs and switches four times a second, every device switched, opened or moved at its own pace, and two faults: ostrel and then tirrow killed with SIGKILL and started again.
Four pairs of plugs are joined by rules stored through the cloud: each trigger's report makes its
target switch exactly once. Every cloud request is answered once with the right code, every report
reaches the cloud once,
the home converges after each fault, no stored file is lost or damaged, and no log holds the
network key (testing/home/nxp_home.py counts it all)."""
import os

import pytest

from home.nxp_home import MIX, NxpHome, live_through_two_kills, peers_built
from private_mounts import private_tmpfs
from program import TIME_SCALE, bin_path

pytestmark = pytest.mark.skipif(not os.path.exists(bin_path("ostrel")),
                                reason="ostrel is not built (add zigbee_controller to PROGRAMS)")


@pytest.fixture(scope="module", autouse=True)
def private_var():
    private_tmpfs("/var")


def test_a_home_of_32_devices_of_four_families_lives_through_two_daemon_kills():
    # Sanitizer builds run several times slower: the cloud asks as much slower.
    live_through_two_kills(NxpHome(devices=32, live_joins=4, rate=4.0 / TIME_SCALE, rules=4 if peers_built() else 0,
                                   mix=MIX))
