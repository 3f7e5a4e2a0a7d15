#!/usr/bin/python3
"""The runtime's layers kept: every include of modules/ runs to the file's own layer or one under it,
and no headers include each other round in a cycle.

    tools/layer_check.py [--check] [--list] [--root DIR]

The layers, lowest first, are the numbered list of modules/README.md: one folder each. --check exits
1 on an upward include, a header cycle, or a folder the list does not name. --list adds the files
over 800 lines, the functions over 100, and the units (a source and its header) of one folder that
use each other both ways.
--root checks another tree laid out as modules/ (the tests' small fixtures), with its own README.
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "modules")


def layer_order(root):
    text = open(os.path.join(root, "README.md"), encoding="utf-8").read()
    return re.findall(r"^\d+\. `([A-Za-z0-9_]+)`", text, re.M)


def sources(root):
    out = []
    for d, _, files in os.walk(root):
        for f in files:
            if f.endswith((".cpp", ".h")):
                out.append(os.path.relpath(os.path.join(d, f), root))
    return sorted(out)


def includes(root, files):
    edges = {}
    for f in files:
        text = open(os.path.join(root, f), encoding="utf-8", errors="replace").read()
        found = []
        for inc in re.findall(r'^\s*#\s*include\s+"([^"]+)"', text, re.M):
            for cand in (os.path.normpath(inc), os.path.normpath(os.path.join(os.path.dirname(f), inc))):
                if cand in files:
                    found.append(cand)
                    break
        edges[f] = found
    return edges


def unit(path):
    return os.path.splitext(path)[0]


def cycles(graph):
    """Strongly connected components of more than one unit (Tarjan, iterative)."""
    index, low, on, stack, out = {}, {}, set(), [], []
    for start in graph:
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on.add(start)
        while work:
            v, it = work[-1]
            w = next(it, None)
            if w is not None:
                if w not in index:
                    index[w] = low[w] = len(index)
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(graph.get(w, ())))))
                elif w in on:
                    low[v] = min(low[v], index[w])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1:
                    out.append(sorted(comp))
    return sorted(out)


def code(line):
    """The line without its strings, characters and trailing comment."""
    line = re.sub(r'"(\\.|[^"\\])*"', '""', line)
    line = re.sub(r"'(\\.|[^'\\])*'", "''", line)
    return line.split("//")[0]


def long_functions(root, files, limit=100):
    """Function bodies at namespace or class depth, by their braces: (lines, file, first line)."""
    found = []
    for f in files:
        if not f.endswith(".cpp"):
            continue
        lines = open(os.path.join(root, f), encoding="utf-8", errors="replace").read().split("\n")
        depth, scopes, start, head = 0, [], None, ""
        for i, line in enumerate(lines):
            text = code(line)
            for ch in text:
                if ch == "{":
                    before = (head + " " + text.split("{")[0]).strip()
                    scope = re.match(r"(namespace|struct|class|enum|union|extern)\b", before)
                    if start is None and depth == len(scopes) and not scope and before.endswith(")") or \
                            start is None and depth == len(scopes) and re.search(r"\)\s*(const|override|noexcept|:.*)", before) and not scope:
                        start, top = (i, before[:70]), depth
                    depth += 1
                    if start is None and scope:
                        scopes.append(depth)
                elif ch == "}":
                    depth -= 1
                    if scopes and depth < scopes[-1]:
                        scopes.pop()
                    if start is not None and depth == top:
                        if i - start[0] + 1 > limit:
                            found.append((i - start[0] + 1, f, start[1]))
                        start = None
            stripped = text.strip()
            head = "" if start is not None or stripped.endswith((";", "}", "{")) or not stripped or \
                stripped.startswith("#") else (head + " " + stripped)
    return sorted(found, reverse=True)


def main():
    root = ROOT
    if "--root" in sys.argv:
        root = os.path.abspath(sys.argv[sys.argv.index("--root") + 1])
    order = layer_order(root)
    rank = {name: i for i, name in enumerate(order)}
    files = sources(root)
    edges = includes(root, set(files))
    broken = []
    for f in files:
        if f.split(os.sep)[0] not in rank and os.sep in f:
            broken.append("layer rule broken: %s is in no layer of the README" % f)
    graph = {}
    headers = {}
    upward = 0
    for f in files:
        graph.setdefault(unit(f), set())
        if f.endswith(".h"):
            headers[f] = set(edges[f])
        for t in edges[f]:
            if unit(t) != unit(f):
                graph[unit(f)].add(unit(t))
            lf, lt = rank.get(f.split(os.sep)[0]), rank.get(t.split(os.sep)[0])
            if lf is not None and lt is not None and lt > lf:
                upward += 1
                broken.append("layer rule broken: %s [%s] includes %s [%s]" % (f, order[lf], t, order[lt]))
    comps = cycles(headers)
    for c in comps:
        broken.append("layer rule broken: a cycle of %d headers: %s" % (len(c), " ".join(c)))
    print("layers: %s" % " < ".join(order))
    print("files: %d, upward includes: %d, header cycles: %d" % (len(files), upward, len(comps)))
    if "--list" in sys.argv:
        for c in cycles(graph):
            print("units using each other: %s" % " ".join(c))
        for f in files:
            n = sum(1 for _ in open(os.path.join(root, f), encoding="utf-8", errors="replace"))
            if n > 800:
                print("long file %5d %s" % (n, f))
        for n, f, head in long_functions(root, files):
            print("long function %4d %s %s" % (n, f, head))
    for line in broken:
        print(line)
    if "--check" in sys.argv and broken:
        sys.exit(1)


if __name__ == "__main__":
    main()
