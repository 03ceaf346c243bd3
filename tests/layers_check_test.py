#!/usr/bin/env python3
"""The layer checker itself: on a copy of the tree it passes, and each
planted include that breaks a house rule makes it fail and name the file.

    tests/layers_check_test.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

# (file to plant in, include line, whether the checker must refuse it)
PLANTS = [
    ("tools/pic2tool.cpp", '#include "ga/ga.h"', True),
    ("tools/pic2tool.cpp", '#include "sim/simboard.h"', True),
    ("tools/pic2tool.cpp", '#include "front/glimcon.h"', True),
    ("bench/pic2_blocks.cpp", '#include "front/export_ppm.h"', True),
    ("bench/pic2_blocks.cpp", '#include "ga/ga.h"', True),
    ("fuzz/read_fuzzer.cpp", '#include "front/glimcon.h"', True),
    ("fuzz/harnesses.h", '#include "sim/screen.h"', True),
    ("rawcg/rawcg.cpp", '#include "pic2lib/pic2.h"', True),
    ("pic2lib/pic2lib.cpp", '#include "tools/info.h"', True),
    ("sim/pcops.cpp", '#include "ga/ga.h"', True),
    # Modules of one folder in a loop, though no file includes itself.
    ("sim/screen.cpp", '#include "sim/pcops.h"', True),
    ("sim/simmachine.cpp", '#include "sim/simboard.h"', True),
    ("tools/netpbm.cpp", '#include "tools/image_io.h"', True),
    # Allowed: the tool's own floors, and anything from a test.
    ("tools/pic2tool.cpp", '#include "rawcg/rawcg.h"', False),
    ("tests/front_rawcg_test.cpp", '#include "sim/screen.h"', False),
]

FOLDERS = ["platform", "rawcg", "sim", "pic2lib", "codecs", "ga", "front", "tools",
           "desktop", "tests", "bench", "fuzz"]


def run(checker, root):
    return subprocess.run([sys.executable, checker, root], capture_output=True, text=True)


def main():
    source = sys.argv[1]
    checker = os.path.join(source, "scripts", "check_layers.py")
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        for folder in FOLDERS:
            if os.path.isdir(os.path.join(source, folder)):
                shutil.copytree(os.path.join(source, folder), os.path.join(tree, folder),
                                ignore=shutil.ignore_patterns("build*", "node_modules"))
        base = run(checker, tree)
        if base.returncode != 0:
            failures.append("the unchanged tree fails:\n" + base.stdout)
        for path, line, refused in PLANTS:
            target = os.path.join(tree, path)
            with open(target, encoding="utf-8") as f:
                kept = f.read()
            with open(target, "a", encoding="utf-8") as f:
                f.write("\n" + line + "\n")
            result = run(checker, tree)
            with open(target, "w", encoding="utf-8") as f:
                f.write(kept)
            named = os.path.splitext(path)[0] in result.stdout
            if refused and (result.returncode == 0 or not named):
                failures.append(f"{line} in {path} was not refused")
            if not refused and result.returncode != 0:
                failures.append(f"{line} in {path} was refused:\n{result.stdout}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
