"""A whole home for 40 seconds on the NXP coordinator emulator, as in test_home_nxp, with a fault
that kills nothing: the coordinator reset (the line silent while the chip reboots, then its
start-up information). Every cloud request is answered once with the right code, every report
reaches the cloud once, the home converges after the fault (testing/home/nxp_home.py counts it
all)."""
import os

import pytest

from home.nxp_home import NxpHome, live_through
from private_mounts import private_tmpfs
from program import TIME_SCALE, bin_path

pytestmark = pytest.mark.skipif(not os.path.exists(bin_path("ostrel")),
                                reason="ostrel is not built (add zigbee_controller to PROGRAMS)")


@pytest.fixture(scope="module", autouse=True)
def private_var():
    private_tmpfs("/var")


def test_a_home_of_32_plugs_lives_through_a_coordinator_reset():
    live_through(NxpHome(devices=32, live_joins=4, rate=4.0 / TIME_SCALE), 40, [(20, "reset coordinator")])
