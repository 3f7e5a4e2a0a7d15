"""A whole home for about a minute on the NXP coordinator emulator, as in test_home_nxp, with the
two faults that kill nothing: the data disk full for 20 s while devices join (a join must still
be stored once the disk has room, and no file be left half-written) and the coordinator reset
(the line silent while the chip reboots, then its start-up information). Every cloud request is
answered once with the right code, every report reaches the cloud once, the home converges after
each fault (testing/home/nxp_home.py counts it all)."""
import os

import pytest

from home.nxp_home import NxpHome
from private_mounts import private_tmpfs
from program import TIME_SCALE, bin_path

pytestmark = pytest.mark.skipif(not os.path.exists(bin_path("ostrel")),
                                reason="ostrel is not built (add zigbee_controller to PROGRAMS)")


@pytest.fixture(scope="module", autouse=True)
def private_var():
    private_tmpfs("/var")


def test_a_home_of_32_plugs_lives_through_a_full_disk_and_a_coordinator_reset():
    home = NxpHome(devices=32, live_joins=4, rate=4.0 / TIME_SCALE, disk_full_for=20)
    home.start()
    try:
        # The disk fills as the second live device joins.
        home.run(60, faults=[(8, "fill disk"), (40, "reset coordinator")])
        problems = home.check()
        print(home.summary())
        assert not problems, "\n".join(problems[:30]) + "\n" + home.summary()
        assert len(home.faults_done) == 2
        tirrow = home.tirrow.log()
        assert "No space left on device" in tirrow, tirrow[-3000:]  # the fault was felt
    finally:
        home.stop()
    for name, text in home.logs():
        assert "Sanitizer" not in text and "runtime error" not in text, (name, text[-3000:])
