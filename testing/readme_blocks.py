"""The README's hand-run commands, for the tests that run them as written.

A section is the text under a "### " heading up to the next heading; its commands are the blocks
of lines indented by four spaces. script() joins blocks into one bash script with the README's
build folder, however a line names it ("build/bin/x", "$PWD/build/bin", "BUILD_DIR=build"), made
the build under test (BIN_DIR and the folder above it), so a sanitizer build runs its own programs;
a line that still names another build fails the test rather than run it. run() runs the script
from the checkout under testing/reaper.py, so whatever it started (a broker, an emulator, a
helper's daemon in a session of its own) ends with it, passed or failed.
"""
import os
import re
import signal
import subprocess

from time_scale import TIME_SCALE

CHECKOUT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
REAPER = os.path.join(CHECKOUT, "testing", "reaper.py")
README = os.path.join(CHECKOUT, "README.md")
BIN_DIR = os.path.realpath(os.environ.get("BIN_DIR", os.path.join(CHECKOUT, "build", "bin")))
BUILD_DIR = os.path.dirname(BIN_DIR)
# The README's build folder as a line names it: "build" or "$PWD/build" as a word of its own (not
# "--build" nor "scripts/build.sh"), with "/bin" the programs' folder.
README_BUILD = re.compile(r"""(?<![\w./-])(?:\$PWD/|\$\{PWD\}/)?build(/bin)?(?=/|\s|$|["';)|&])""")
# What names a build once the README's is replaced: a programs' folder of a build, or BIN_DIR.
OTHER_BUILD = re.compile(r"""[^\s'"=:]*build[\w.-]*/bin\b|\bBIN_DIR=("[^"]*"|'[^']*'|\S*)""")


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


def under_test(text):
    """The text with the README's build folder made the build under test. A text that names any
    other build (its programs' folder, or a BIN_DIR of its own) fails here: run as it stands it
    would test that build and pass or fail for it."""
    text = README_BUILD.sub(lambda m: BIN_DIR if m.group(1) else BUILD_DIR, text)
    for m in OTHER_BUILD.finditer(text):
        named = (m.group(1) if m.group(1) is not None else m.group(0)).strip("'\"").rstrip("/")
        if named not in (BIN_DIR, "$BIN_DIR", "${BIN_DIR}"):
            raise AssertionError(f"README command names a build other than the one under test ({BIN_DIR}): "
                                 f"{m.group(0)!r} in\n{text}")
    return text


def script(*block_list):
    """The blocks as one bash script, the build under test in place of the README's."""
    return under_test("\n".join(line for block in block_list for line in block))


def wait_until(condition, seconds=20):
    """A shell step that waits until the shell condition holds, at most `seconds` (stretched by
    TIME_SCALE), looking ten times a second."""
    return f"for i in $(seq {int(seconds * 10 * TIME_SCALE)}); do {condition} && break; sleep 0.1; done"


def run(source, timeout=60, stdin=None):
    """Runs bash over the source from the checkout; returns the finished process (text). When the
    shell ends, or is stopped at the time-out (stretched by TIME_SCALE), every program the source
    started ends with it, whatever session or parent it has by then."""
    timeout *= TIME_SCALE
    p = subprocess.Popen(["/usr/bin/python3", REAPER, "--name", "readme_blocks", "--", "bash", "-c", source], cwd=CHECKOUT,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL, text=True,
                         start_new_session=True)
    try:
        out, err = p.communicate(stdin, timeout=timeout)
    except subprocess.TimeoutExpired:
        p.terminate()  # the runner ends all the source started, then itself
        try:
            out, err = p.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, err = p.communicate()
        raise AssertionError(f"README commands still running after {timeout}s:\n{source}\n--- stdout\n{out}"
                             f"\n--- stderr\n{err}")
    return subprocess.CompletedProcess(p.args, p.returncode, out, err)
