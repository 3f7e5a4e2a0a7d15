"""The README's lines that run a test file are safe to paste into an ordinary root shell: each
carries testing/nsrun itself, and one run without it, outside a namespace of its own, refuses at
its first mount and leaves the mounts as they were."""
import os
import re
import shlex

import pytest

import readme_blocks
from program import bin_path


def readme_test_lines():
    """Every block line of the README that runs pytest."""
    lines = []
    with open(readme_blocks.README) as f:
        for line in f:
            if line.startswith("    ") and re.search(r"\bpytest\b", line):
                lines.append(line.strip())
    return lines


def test_every_line_that_runs_a_test_file_carries_nsrun():
    lines = readme_test_lines()
    assert len(lines) >= 9, lines  # the program sections' test lines
    assert [line for line in lines if " testing/nsrun " not in f" {line} "] == []


def test_a_test_line_run_without_nsrun_refuses_and_mounts_nothing():
    """The road's line with its testing/nsrun taken out, as a line pasted before the fix ran: in a
    throwaway mount namespace of this test's own (so the machine is safe were the guard to fail),
    which the helpers must not take for one their runner made."""
    if not os.path.exists(bin_path("ostrel")):
        pytest.skip("ostrel is not built here")
    line = next(line for line in readme_test_lines() if "test_road_with_ostrel.py" in line)
    bare = readme_blocks.under_test(line.replace(" testing/nsrun ", " "))
    r = readme_blocks.run("unshare -m --propagation private bash -c " + shlex.quote(
        "cat /proc/self/mountinfo > /tmp/mounts-before\n" + bare + "\necho status=$?\n"
        "diff /proc/self/mountinfo /tmp/mounts-before && echo mounts unchanged"), timeout=60)
    out = r.stdout + r.stderr
    assert ("private_tmpfs(/var): refused, not in a mount namespace of the test's own; run this test through "
            "testing/nsrun or ctest") in out, out
    assert "status=2" in out and "mounts unchanged" in out, out
    assert "passed" not in out, out
