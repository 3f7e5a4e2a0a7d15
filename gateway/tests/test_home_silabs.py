"""A whole home for about a minute on the Silicon Labs host emulator: the broker, the hub with the
cloud-client emulator, ostrel (chip:efr32mg) reaching 32 devices of four families through the
host, one of each family joining through the host's "devicejoined" and ostrel's interview while
the home runs, tirrow, the cloud asking four times a second, every device switched by hand, and two faults: ostrel and then tirrow
killed with SIGKILL and started again. The counts and checks are the NXP home's
(testing/home/nxp_home.py, testing/home/silabs_home.py)."""
import os

import pytest

from home.nxp_home import MIX, live_through_two_kills, peers_built
from home.silabs_home import SilabsHome
from private_mounts import private_tmpfs
from program import TIME_SCALE, bin_path

pytestmark = pytest.mark.skipif(not os.path.exists(bin_path("ostrel")),
                                reason="ostrel is not built (add zigbee_controller to PROGRAMS)")


@pytest.fixture(scope="module", autouse=True)
def private_var():
    private_tmpfs("/var")


def test_a_home_of_32_devices_on_the_silabs_host_lives_through_two_daemon_kills():
    live_through_two_kills(SilabsHome(devices=32, live_joins=4, rate=4.0 / TIME_SCALE, rules=4 if peers_built() else 0,
                                      mix=MIX))
