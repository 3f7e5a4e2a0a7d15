"""The engine's store on a full disk: a rule pushed while the disk is full is answered as a store
failure (neither stored nor installed), the device token the rule carries is kept and written once
the disk has room again without a further message, and after a kill -9 and a restart the store
holds both the token and the rule pushed again. A stop while the token still waits tries it again;
with the disk still full it says the token is not stored, and the restart finds none."""
import shutil
import signal
import subprocess
import tempfile

import pytest

from conftest import engine_bound
from private_mounts import FullDisk, private_tmpfs
from program import wait_for
from test_pool import DID, RULE, Cloud, frames, started, stored_keys, the_rule


def keys(workdir):
    """The store's keys; none while the engine holds the store's lock for a write."""
    try:
        return set(stored_keys(workdir))
    except subprocess.CalledProcessError:
        return set()


@pytest.fixture
def workdir():
    """The engine's folder on a small disk of its own."""
    d = tempfile.mkdtemp(prefix="engine-")
    private_tmpfs(d, size="64k")
    yield d
    subprocess.run(["umount", d], check=True)
    shutil.rmtree(d)


def token_pending_on_a_full_disk(engine, hub, cloud, workdir):
    """A rule pushed on a full disk: answered as a failure, its device's token kept pending.
    Returns the engine, the cloud side, the disk and the rule's frames."""
    run = started(engine, hub)
    c = Cloud(cloud)
    disk = FullDisk(workdir).fill()
    pieces = frames(f"scene.{RULE}", the_rule(), 2)
    assert c.request("hoVO.send_scene_data_frame", pieces[0]) == ["OK"]
    assert c.request("hoVO.send_scene_data_frame", pieces[1]) == "Store write failed: disk full"
    run.wait_log(r"error LegacyDiscovery: 1 device token\(s\) not stored \(disk full\), trying again")
    return run, c, disk, pieces


def test_a_rule_pushed_on_a_full_disk_is_answered_as_a_failure_and_its_token_is_kept(hub, cloud, engine, workdir):
    run, c, disk, pieces = token_pending_on_a_full_disk(engine, hub, cloud, workdir)
    assert "has been added/updated" not in run.log()
    disk.free()
    # No further message: the token's retry writes it.
    assert wait_for(lambda: f"token-{DID}" in keys(workdir), timeout=8), "the token was never stored"
    assert f"rule-{RULE}" not in stored_keys(workdir)
    for f in pieces:  # the cloud pushes again
        assert c.request("hoVO.send_scene_data_frame", f) == ["OK"]
    run.wait_log(rf"info Pool: The rule {RULE} has been added/updated\.")
    run.stop(signal.SIGKILL)

    mark = hub.mark()
    again = engine()
    engine_bound(hub, after=mark)
    again.wait_log(rf"(?m)^rule id {RULE}$")
    assert {f"rule-{RULE}", f"token-{DID}"} <= set(stored_keys(workdir))


@pytest.mark.parametrize("freed", [False, True], ids=["still_full", "freed_before_the_stop"])
def test_stop_with_a_token_pending(hub, cloud, engine, workdir, freed):
    run, c, disk, pieces = token_pending_on_a_full_disk(engine, hub, cloud, workdir)
    if freed:
        disk.free()
    status = run.stop(signal.SIGTERM, timeout=8)
    disk.free()
    not_stored = r"error LegacyDiscovery: 1 device token\(s\) not stored at the stop \(disk full\)"
    assert status == 1  # the engine's status at every stop
    assert run.count(not_stored) == (0 if freed else 1), run.log()[-3000:]
    assert (f"token-{DID}" in keys(workdir)) == freed

    mark = hub.mark()
    engine()
    engine_bound(hub, after=mark)
    assert (f"token-{DID}" in keys(workdir)) == freed
