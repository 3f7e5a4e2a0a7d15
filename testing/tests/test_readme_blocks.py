"""The README's commands run against the build under test, whichever way a line names the build
folder, and a line that names another build fails rather than test it; what a run of them started
ends with the run."""
import glob

import pytest

import readme_blocks
from readme_blocks import BIN_DIR, BUILD_DIR


@pytest.mark.parametrize("line,expected", [
    ("build/bin/ostrel -f /tmp/ostrel.conf", f"{BIN_DIR}/ostrel -f /tmp/ostrel.conf"),
    ("env BIN_DIR=$PWD/build/bin PYTHONPATH=$PWD/testing x", f"env BIN_DIR={BIN_DIR} PYTHONPATH=$PWD/testing x"),
    ("export BIN_DIR=build/bin/", f"export BIN_DIR={BIN_DIR}/"),
    ("cmake --build build --target t", f"cmake --build {BUILD_DIR} --target t"),
    ("BUILD_DIR=build scripts/build.sh x", f"BUILD_DIR={BUILD_DIR} scripts/build.sh x"),
    ("b --logs build/homelogs", f"b --logs {BUILD_DIR}/homelogs"),
])
def test_the_readme_build_folder_becomes_the_build_under_test(line, expected):
    assert readme_blocks.script([line]) == expected


@pytest.mark.parametrize("line", [
    "env BIN_DIR=/elsewhere/build/bin x",
    "BIN_DIR=programs x",
    "/elsewhere/build/bin/ostrel -d",
    "build-asan/bin/ostrel -d",
])
def test_a_line_that_names_another_build_fails(line):
    with pytest.raises(AssertionError, match="names a build other than the one under test"):
        readme_blocks.script([line])


def marked():
    """Processes of this machine whose command line carries the marker below."""
    found = []
    for path in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(path, "rb") as f:
                if b"86400.4242" in f.read():
                    found.append(path)
        except OSError:
            pass
    return found


@pytest.mark.parametrize("tail", ["exit 0", "exit 3"])
def test_what_a_run_started_ends_with_it(tail):
    """A program left running in a session of its own, as a helper's daemon is, on a block that
    passes or fails."""
    r = readme_blocks.run(f"setsid sleep 86400.4242 < /dev/null > /dev/null 2>&1 & sleep 0.2; {tail}")
    assert r.returncode == int(tail.split()[1])
    assert marked() == []
