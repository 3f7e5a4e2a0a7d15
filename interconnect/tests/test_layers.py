"""The runtime's modules keep the layer order of modules/README.md: no file includes a header of a
higher layer and no headers include each other round. The check itself is shown to catch both on
small trees laid out as modules/."""
import os
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(os.path.dirname(HERE), "tools", "layer_check.py")


def check(root=None):
    args = ["/usr/bin/python3", TOOL, "--check"] + (["--root", root] if root else [])
    return subprocess.run(args, capture_output=True, text=True)


def test_the_runtime_keeps_its_layers():
    run = check()
    assert run.returncode == 0, run.stdout
    assert "upward includes: 0, header cycles: 0" in run.stdout


README = "# layers\n\n1. `base`: under all.\n2. `ipc`: the wire.\n3. `runtime`: start-up.\n"

# Each tree: files and what they include, and the line the check must print (None: it passes).
TREES = [
    ("down only", {"base/a.h": [], "ipc/w.h": ["base/a.h"], "runtime/r.cpp": ["ipc/w.h", "runtime/r.h"],
                   "runtime/r.h": ["base/a.h"], "ipc/w.cpp": ["w.h"]}, None),
    ("header of a higher layer", {"base/a.cpp": ["ipc/w.h"], "ipc/w.h": []},
     "layer rule broken: base/a.cpp [base] includes ipc/w.h [ipc]"),
    ("relative include up", {"ipc/sub/x.h": ["../../runtime/r.h"], "runtime/r.h": []},
     "layer rule broken: ipc/sub/x.h [ipc] includes runtime/r.h [runtime]"),
    ("headers round", {"ipc/a.h": ["ipc/b.h"], "ipc/b.h": ["ipc/c.h"], "ipc/c.h": ["ipc/a.h"]},
     "layer rule broken: a cycle of 3 headers: ipc/a.h ipc/b.h ipc/c.h"),
    ("folder without a layer", {"extra/e.h": []}, "layer rule broken: extra/e.h is in no layer of the README"),
]


@pytest.mark.parametrize("name,files,broken", TREES, ids=[t[0] for t in TREES])
def test_the_check_finds_what_breaks_the_order(tmp_path, name, files, broken):
    (tmp_path / "README.md").write_text(README)
    for path, includes in files.items():
        full = tmp_path / path
        full.parent.mkdir(parents=True, exist_ok=True)
        full.write_text("".join('#include "%s"\n' % inc for inc in includes))
    run = check(str(tmp_path))
    if broken is None:
        assert run.returncode == 0, run.stdout
    else:
        assert run.returncode == 1
        assert broken in run.stdout.splitlines()
