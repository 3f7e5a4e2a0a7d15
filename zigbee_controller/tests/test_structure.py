"""The layer rule of the README holds for ostrel's sources: no file includes a header of a higher
layer and no include cycle holds more than a few units. The check itself is shown to catch both
on small trees laid out as the program."""
import os
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(os.path.dirname(HERE), "tools", "structure_check.py")


def check(root=None):
    args = ["/usr/bin/python3", TOOL, "--check"] + (["--root", root] if root else [])
    return subprocess.run(args, capture_output=True, text=True)


def test_ostrel_keeps_the_layer_rule():
    run = check()
    assert run.returncode == 0, run.stdout
    assert "upward includes: 0" in run.stdout


def write(root, files):
    for path, includes in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write("".join('#include "%s"\n' % inc for inc in includes))


# Each tree: files and what they include, and the line the check must print (None: it passes).
TREES = [
    ("down only", {"src/zcl/a.h": [], "src/devices/d.cpp": ["zcl/a.h"], "main.cpp": ["devices/d.h"],
                   "src/devices/d.h": ["zcl/a.h"]}, None),
    ("header of a higher layer", {"src/zcl/a.cpp": ["devices/d.h"], "src/devices/d.h": []},
     "layer rule broken: src/zcl/a.cpp [zcl/zdo] includes src/devices/d.h [devices]"),
    ("through the start-up", {"src/protocol/p.cpp": ["zmqtt.h"], "zmqtt.h": []},
     "layer rule broken: src/protocol/p.cpp [services] includes zmqtt.h [compose/start-up]"),
    ("cycle of five in one folder", {"src/zcl/u%d.cpp" % i: ["zcl/u%d.h" % ((i + 1) % 5)] for i in range(5)}
     | {"src/zcl/u%d.h" % i: [] for i in range(5)},
     "layer rule broken: a cycle of 5 units: src/zcl/u0 src/zcl/u1 src/zcl/u2 src/zcl/u3 src/zcl/u4"),
]


@pytest.mark.parametrize("name,files,broken", TREES, ids=[t[0] for t in TREES])
def test_the_check_finds_what_breaks_the_rule(tmp_path, name, files, broken):
    write(str(tmp_path), files)
    run = check(str(tmp_path))
    if broken is None:
        assert run.returncode == 0, run.stdout
    else:
        assert run.returncode == 1
        assert broken in run.stdout.splitlines()
