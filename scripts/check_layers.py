#!/usr/bin/env python3
"""Checks the house rules of the source tree and names every breach:
includes of project headers run only downwards through the layers, no two
files include each other in a loop, the modules of a folder (NAME.h with
NAME.cpp) stand in one direction, and no module name is used in two folders.

    scripts/check_layers.py [SOURCE_DIR]
"""
import os
import re
import sys

# What each folder may include besides itself. The library's two folders
# share one layer; the raw CG input stands on its own, for both programs.
# The converter's stack is front > ga > sim > platform; the tool's is
# tools > pic2lib, rawcg > platform: the tool never sees the board.
ALLOWED = {
    "platform": set(),
    "rawcg": set(),
    "sim": {"platform"},
    "pic2lib": {"codecs", "platform"},
    "codecs": {"pic2lib", "platform"},
    "ga": {"sim", "platform"},
    "front": {"ga", "pic2lib", "rawcg", "sim", "platform"},
    "tools": {"pic2lib", "rawcg", "platform"},
    "desktop": {"pic2lib"},
    "web": {"pic2lib", "rawcg", "platform"},
    "qt": {"pic2lib"},
}
# Tests sit above everything. Benchmarks and fuzzers sit above the library
# and the tool's stack, but stay off the converter's own floors; the one
# harness that runs the converter names the one header it needs.
TOP = {"tests"}
ABOVE = {
    "bench": {"pic2lib", "codecs", "rawcg", "platform", "tools"},
    "fuzz": {"pic2lib", "codecs", "rawcg", "platform", "tools"},
}
EXCEPTIONS = {("fuzz/harnesses.h", "front/glimcon.h")}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources(root):
    for folder in sorted(set(ALLOWED) | TOP | set(ABOVE)):
        base = os.path.join(root, folder)
        for dirpath, _, names in os.walk(base):
            for name in sorted(names):
                if name.endswith((".cpp", ".h", ".c")):
                    path = os.path.join(dirpath, name)
                    yield os.path.relpath(path, root).replace(os.sep, "/")


def loops(graph, starts, kind):
    """The loops of the graph (node: the nodes it leads to, in walking order)
    that depth-first walks from the starts, in turn, meet: a node reached
    again while still on the walk's path."""
    found = []
    state = {}

    def walk(n, path):
        state[n] = 1
        path.append(n)
        for t in graph.get(n, ()):
            if state.get(t) == 1:
                found.append(f"{kind}: " + " -> ".join(path[path.index(t):] + [t]))
            elif t not in state:
                walk(t, path)
        path.pop()
        state[n] = 2

    for n in starts:
        if n not in state:
            walk(n, [])
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))
    files = list(sources(root))
    known = set(files)
    problems = []
    graph = {}
    for f in files:
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as h:
            text = h.read()
        folder = f.split("/")[0]
        graph[f] = []
        for inc in INCLUDE.findall(text):
            target = inc if inc in known else os.path.normpath(
                os.path.join(os.path.dirname(f), inc)).replace(os.sep, "/")
            if target not in known:
                continue  # a system or generated header
            graph[f].append(target)
            to = target.split("/")[0]
            if folder in TOP or to == folder or (f, target) in EXCEPTIONS:
                continue
            below = ABOVE.get(folder, ALLOWED.get(folder, set()))
            if to in TOP or to not in below:
                problems.append(f"{f}: includes {target}, which is not below {folder}/")

    # Include loops: a file reached again while it is still on the path.
    problems += loops(graph, files, "include loop")

    # Modules of one source folder: a module is its header and its source
    # together, so a.cpp including b.h while b.cpp includes a.h is a loop
    # even though no file includes itself. Tests, benchmarks and fuzzers are
    # programs side by side, not modules of one another.
    def module(f):
        return os.path.splitext(f)[0]

    mgraph = {}
    for f, targets in graph.items():
        folder = f.split("/")[0]
        if folder in TOP or folder in ABOVE:
            continue
        for t in targets:
            if t.split("/")[0] == folder and module(t) != module(f):
                mgraph.setdefault(module(f), set()).add(module(t))
    problems += loops({m: sorted(t) for m, t in mgraph.items()}, sorted(mgraph), "module loop")

    # Module names: one stem per folder, across the source folders.
    homes = {}
    for f in files:
        folder = f.rsplit("/", 1)[0]
        stem = os.path.splitext(f.rsplit("/", 1)[1])[0]
        homes.setdefault(stem, set()).add(folder)
    for stem, folders in sorted(homes.items()):
        if len(folders) > 1:
            problems.append(f"module name {stem} in " + ", ".join(sorted(folders)))

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
