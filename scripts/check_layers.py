#!/usr/bin/env python3
"""Checks the house rules of the source tree and names every breach:
includes of project headers run only downwards through the layers, no two
files include each other in a loop, and no module name is used in two folders.

    scripts/check_layers.py [SOURCE_DIR]
"""
import os
import re
import sys

# What each folder may include besides itself. The library's two folders
# share one layer; tests, benchmarks and fuzzers sit above everything.
ALLOWED = {
    "platform": set(),
    "sim": {"platform"},
    "pic2lib": {"codecs", "platform"},
    "codecs": {"pic2lib", "platform"},
    "ga": {"sim", "platform"},
    "front": {"ga", "pic2lib", "sim", "platform"},
    "tools": {"front", "ga", "pic2lib", "sim", "platform"},
    "desktop": {"pic2lib"},
    "qt": {"pic2lib"},
}
TOP = {"tests", "bench", "fuzz"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources(root):
    for folder in sorted(set(ALLOWED) | TOP):
        base = os.path.join(root, folder)
        for dirpath, _, names in os.walk(base):
            for name in sorted(names):
                if name.endswith((".cpp", ".h", ".c")):
                    path = os.path.join(dirpath, name)
                    yield os.path.relpath(path, root).replace(os.sep, "/")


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
            if folder in TOP or to == folder:
                continue
            if to in TOP or to not in ALLOWED.get(folder, set()):
                problems.append(f"{f}: includes {target}, which is not below {folder}/")

    # Include loops: a depth-first walk that meets a file still on its path.
    state = {}

    def walk(f, path):
        state[f] = 1
        path.append(f)
        for t in graph[f]:
            if state.get(t) == 1:
                loop = path[path.index(t):] + [t]
                problems.append("include loop: " + " -> ".join(loop))
            elif t not in state:
                walk(t, path)
        path.pop()
        state[f] = 2

    for f in files:
        if f not in state:
            walk(f, [])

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
