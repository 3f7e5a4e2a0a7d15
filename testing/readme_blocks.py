"""The README's hand-run commands, for the tests that run them as written.

A section is the text under a "### " heading up to the next heading; its commands are the blocks
of lines indented by four spaces. run_block runs one or more blocks as one bash script from the
checkout, with "build/bin/" pointing at the build under test (BIN_DIR), so a sanitizer build runs
its own programs.
"""
import os
import signal
import subprocess

from time_scale import TIME_SCALE

CHECKOUT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
README = os.path.join(CHECKOUT, "README.md")


def section(heading):
    """The lines of the section whose heading line starts with `heading` (e.g. "### Hub")."""
    with open(README) as f:
        lines = f.read().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(heading))
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("#")), len(lines))
    return lines[start + 1:end]


def blocks(heading):
    """The command blocks of a section, each a list of lines without their indent."""
    found, current = [], []
    for line in section(heading) + [""]:
        if line.startswith("    "):
            current.append(line[4:])
        elif current:
            found.append(current)
            current = []
    return found


def text(heading):
    """The section's prose (and commands) as one string, for the quoted lines it promises."""
    return "\n".join(section(heading))


def said(heading, command):
    """The command, once the section's prose gives it in backquotes (a line break counting as a
    space): a test stops its programs the way the README tells the reader to."""
    assert f"`{command}`" in text(heading).replace("\n", " "), (heading, command)
    return command


def script(*block_list):
    """The blocks as one bash script, the build under test in place of build/bin."""
    bin_dir = os.path.realpath(os.environ.get("BIN_DIR", os.path.join(CHECKOUT, "build", "bin")))
    body = "\n".join(line for block in block_list for line in block)
    return body.replace("build/bin/", bin_dir + "/")


def wait_until(condition, seconds=20):
    """A shell step that waits until the shell condition holds, at most `seconds` (stretched by
    TIME_SCALE), looking ten times a second."""
    return f"for i in $(seq {int(seconds * 10 * TIME_SCALE)}); do {condition} && break; sleep 0.1; done"


def run(source, timeout=60, stdin=None):
    """Runs bash over the source from the checkout; returns the finished process (text). On a
    time-out (stretched by TIME_SCALE) every program the source started is killed with it (they
    share a process group)."""
    timeout *= TIME_SCALE
    p = subprocess.Popen(["bash", "-c", source], cwd=CHECKOUT, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL, text=True,
                         start_new_session=True)
    try:
        out, err = p.communicate(stdin, timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        raise AssertionError(f"README commands still running after {timeout}s:\n{source}\n--- stdout\n{out}"
                             f"\n--- stderr\n{err}")
    return subprocess.CompletedProcess(p.args, p.returncode, out, err)
