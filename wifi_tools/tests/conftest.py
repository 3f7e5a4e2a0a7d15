"""Fixtures of the Wi-Fi tools' black-box tests: the built tools, and for ssid_wait the control
socket emulator at its fixed path, inside the namespace that testing/nsrun made."""
import subprocess
import time

import pytest

from program import bin_path
from wpa_ctrl_emulator import WpaCtrlEmulator, private_run
from own_namespace import own_namespace  # noqa: F401  (refused outside testing/nsrun)


class Run:
    """One finished run of a tool: status, standard output and error as bytes, seconds taken."""

    def __init__(self, argv, timeout=15):
        start = time.monotonic()
        r = subprocess.run(argv, capture_output=True, timeout=timeout)
        self.elapsed = time.monotonic() - start
        self.status = r.returncode
        self.out = r.stdout
        self.err = r.stderr


def tool(name, *args):
    return Run([bin_path(name), *args])


@pytest.fixture(scope="session")
def run_dir():
    """A tmpfs over /run for this namespace: the control socket's folder is made in it."""
    private_run()


@pytest.fixture
def wpa(run_dir):
    """wpa(...) starts a control socket emulator with those settings; all stop after the test."""
    started = []

    def start(*args, **kwargs):
        emu = WpaCtrlEmulator(*args, **kwargs).start()
        started.append(emu)
        return emu

    yield start
    for emu in started:
        emu.stop()
