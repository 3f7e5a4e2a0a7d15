"""A whole home for 40 seconds on the NXP coordinator emulator, as in test_home_nxp, with a fault
that kills nothing: the data disk full for 20 s while devices join (a join must still be stored
once the disk has room, and no file be left half-written). Every cloud request is answered once
with the right code, every report reaches the cloud once, the home converges after the fault
(testing/home/nxp_home.py counts it all). The coordinator reset is test_home_nxp_coordinator_reset,
which CTest runs beside it."""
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


def test_a_home_of_32_plugs_lives_through_a_full_disk():
    # The disk fills as the second live device joins.
    home = live_through(NxpHome(devices=32, live_joins=4, rate=4.0 / TIME_SCALE, disk_full_for=20),
                        40, [(8, "fill disk")])
    tirrow = home.tirrow.log()
    assert "No space left on device" in tirrow, tirrow[-3000:]  # the fault was felt
