#!/usr/bin/python3
"""ostrel's structure in figures: units in include cycles, includes that run up a layer, files over
500 lines and functions over 60 lines.

    tools/structure_check.py [--list] [--check] [--root DIR]

A unit is a source and its header (same path, .cpp/.h). Layers, lowest first, are named in LAYERS;
an include from a file to a header of a higher layer counts as upward. --list prints each upward
include, each unit of a cycle and each long function. --check exits 1 when an include runs up or a
cycle holds more than MAX_CYCLE units (the layer rule the README states). --root measures another
tree laid out as this program (the tests' small fixtures).
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Folder (relative to the program, first match wins) -> layer; higher layers may include lower ones.
LAYERS = [
    ("src/tool/", 0), ("src/crypto/", 0), ("zlog", 0), ("ztimer", 0), ("zconfig", 0), ("zevent", 0),
    ("zuart", 0), ("file_store", 0), ("storage", 0),
    ("src/zcl/", 1), ("src/zdo/", 1),
    ("src/devices/", 2),
    ("src/links/", 3), ("src/devices/nxp/", 3), ("src/silabs/", 3),
    ("src/coordinator/", 4), ("src/group/", 4), ("src/scene/", 4), ("src/ota/", 4), ("src/private/", 4),
    ("src/spec/", 4), ("src/automation/", 4), ("src/protocol/", 4),
    ("src/handlers/", 5), ("src/clusters/", 5),
    ("src/compose/", 6), ("zmqtt", 6), ("zstartup", 6), ("main.cpp", 6),
]
LAYER_NAMES = ["base", "zcl/zdo", "devices", "links", "services", "handlers", "compose/start-up"]

# The most units one include cycle may hold: a few files of one folder that serve each other.
MAX_CYCLE = 4


def layer(path):
    best = None
    for prefix, n in LAYERS:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, n)
    return best[1] if best else None


def sources():
    out = []
    for d, _, files in os.walk(ROOT):
        rel = os.path.relpath(d, ROOT)
        if rel.split(os.sep)[0] in ("tests", "bench", "fuzz", "tools", "build"):
            continue
        for f in files:
            if f.endswith((".cpp", ".h")):
                out.append(os.path.normpath(os.path.join(rel, f)))
    return sorted(out)


def resolve(inc, files):
    for base in ("", "src/"):
        p = os.path.normpath(base + inc)
        if p in files:
            return p
    return None


def includes(files):
    edges = {}
    for f in files:
        text = open(os.path.join(ROOT, f), encoding="utf-8", errors="replace").read()
        here = os.path.dirname(f)
        targets = []
        for inc in re.findall(r'^\s*#\s*include\s+"([^"]+)"', text, re.M):
            t = resolve(inc, files) or resolve(os.path.join(here, inc), files)
            if t:
                targets.append(t)
        edges[f] = targets
    return edges


def unit(path):
    return os.path.splitext(path)[0]


def sccs(graph):
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            out.append(comp)

    sys.setrecursionlimit(10000)
    for v in graph:
        if v not in index:
            visit(v)
    return out


def function_name(lines, last):
    """The name before the parameter list of a signature that may run over several lines."""
    first = last
    while first > 0 and "(" not in lines[first] and lines[first - 1].strip():
        first -= 1
    head = re.sub(r"\(.*", "", lines[first]).split()
    return head[-1].lstrip("*&") if head else "?"


def long_functions(files, limit=60):
    found = []
    for f in files:
        if not f.endswith(".cpp"):
            continue
        lines = open(os.path.join(ROOT, f), encoding="utf-8", errors="replace").read().split("\n")
        start = None
        for i, line in enumerate(lines):
            if line == "{" and i > 0 and re.search(r"\)\s*(const)?\s*$", lines[i - 1]):
                start = i - 1
            elif line == "}" and start is not None:
                if i - start + 1 > limit:
                    name = function_name(lines, start)
                    found.append((i - start + 1, f, name))
                start = None
    return sorted(found, reverse=True)


def main():
    global ROOT
    listing = "--list" in sys.argv
    if "--root" in sys.argv:
        ROOT = os.path.abspath(sys.argv[sys.argv.index("--root") + 1])
    files = set(sources())
    edges = includes(files)
    graph = {}
    upward = []
    for f, ts in edges.items():
        for t in ts:
            if unit(t) != unit(f):
                graph.setdefault(unit(f), set()).add(unit(t))
            lf, lt = layer(f), layer(t)
            if lf is not None and lt is not None and lt > lf:
                upward.append((f, t))
        graph.setdefault(unit(f), set())
    comps = [c for c in sccs(graph) if len(c) > 1]
    in_cycles = sum(len(c) for c in comps)
    over500 = sorted((sum(1 for _ in open(os.path.join(ROOT, f), encoding="utf-8", errors="replace")), f)
                     for f in files)
    over500 = [(n, f) for n, f in over500 if n > 500]
    longs = long_functions(sorted(files))
    print("units: %d" % len(graph))
    print("units in include cycles: %d (largest cycle %d units, %d cycles)" %
          (in_cycles, max([len(c) for c in comps] or [0]), len(comps)))
    print("upward includes: %d" % len(upward))
    print("files over 500 lines: %d" % len(over500))
    print("functions over 60 lines: %d (over 100: %d)" % (len(longs), sum(1 for n, _, _ in longs if n > 100)))
    if listing:
        for f, t in sorted(upward):
            print("up  %s [%s] -> %s [%s]" % (f, LAYER_NAMES[layer(f)], t, LAYER_NAMES[layer(t)]))
        for c in comps:
            print("cycle (%d): %s" % (len(c), " ".join(sorted(c))))
        for n, f in over500:
            print("long file %5d %s" % (n, f))
        for n, f, name in longs:
            print("long function %4d %s %s" % (n, f, name))
    if "--check" in sys.argv:
        big = [c for c in comps if len(c) > MAX_CYCLE]
        for f, t in sorted(upward):
            print("layer rule broken: %s [%s] includes %s [%s]" % (f, LAYER_NAMES[layer(f)], t, LAYER_NAMES[layer(t)]))
        for c in big:
            print("layer rule broken: a cycle of %d units: %s" % (len(c), " ".join(sorted(c))))
        if upward or big:
            sys.exit(1)


if __name__ == "__main__":
    main()
