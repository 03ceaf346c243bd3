"""Fixtures: PIC2 files made by the built pic2tool at test time, and the
tool itself, run with every variable it reads set or cleared.

ctest sets PIC2TOOL, PIC2_LIBRARY, PYTHONPATH and PIC2_TEST_SOURCE_DIR."""

import os
import subprocess

import numpy as np
import pytest
from PIL import Image

CODECS = ("P2SS", "P2SF", "P2BM", "P2BI")
DEPTHS = (15, 24)
TIME = 1600000000  # 2020-09-13T12:26:40Z


def tool_env(time=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("SOURCE_DATE_EPOCH", "PIC2_USER", "LC_ALL", "LC_CTYPE", "LANG")}
    env["LC_ALL"] = "C.UTF-8"
    if time is not None:
        env["SOURCE_DATE_EPOCH"] = str(time)
    return env


def run_tool(*args, time=None):
    tool = os.environ["PIC2TOOL"]
    r = subprocess.run([tool, *map(str, args)], env=tool_env(time), capture_output=True)
    assert r.returncode == 0, f"pic2tool {' '.join(map(str, args))}: {r.stderr.decode()}"
    return r.stdout


def picture(width, height, seed, alpha):
    """A noisy picture with smooth parts and, with alpha, a few holes of
    alpha 0 in it."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    rgb = np.stack([(x * 7) % 256, (y * 11) % 256, (x * y) % 256], axis=-1).astype(np.uint8)
    noisy = rng.random((height, width)) < 0.3
    rgb[noisy] = rng.integers(0, 256, (int(noisy.sum()), 3), dtype=np.uint8)
    a = np.full((height, width, 1), 255, np.uint8)
    if alpha:
        a[rng.random((height, width)) < 0.15] = 0
        a[: height // 3, : width // 4] = 0
    return np.concatenate([rgb, a], axis=-1)


def write_png(path, rgba):
    mode = "RGBA" if (rgba[..., 3] != 255).any() else "RGB"
    Image.fromarray(rgba if mode == "RGBA" else rgba[..., :3], mode).save(path)


def tool_decode(path, full_range=True):
    """pic2tool decode's picture as an RGBA array, its blocks decoded one at
    a time."""
    out = str(path) + (".full.png" if full_range else ".png")
    run_tool("decode", path, "-o", out, "--threads", 1, *(["--full-range"] if full_range else []))
    with Image.open(out) as im:
        return np.asarray(im.convert("RGBA"))


@pytest.fixture(scope="session")
def files(tmp_path_factory):
    """name -> path of every fixture file: CODEC-DEPTH-opaque/-alpha, multi
    (three blocks with transparency, the canvas grown by append),
    bands-CODEC-DEPTH (four bands of one picture) and prefixed copies."""
    d = tmp_path_factory.mktemp("pictures")
    made = {}
    for alpha in (False, True):
        kind = "alpha" if alpha else "opaque"
        png = d / f"{kind}.png"
        write_png(png, picture(41, 29, 5 + alpha, alpha))
        for codec in CODECS:
            for depth in DEPTHS:
                p = d / f"{codec}-{depth}-{kind}.p2"
                run_tool("encode", png, "-o", p, "--codec", codec, "--depth", depth,
                         "--author", "someone", time=TIME)
                made[p.stem] = p
    badge = d / "badge.png"
    write_png(badge, picture(17, 13, 9, True))
    for codec, depth in (("P2SS", 24), ("P2SF", 15), ("P2BM", 15), ("P2BI", 24)):
        p = d / f"multi-{codec}-{depth}.p2"
        run_tool("encode", d / "alpha.png", "-o", p, "--codec", codec, "--depth", depth,
                 time=TIME)
        run_tool("append", p, badge, "--at", "30,20", "--codec", codec, time=TIME)
        run_tool("append", p, d / "opaque.png", "--at", "5,3", "--codec", "P2SF", time=TIME)
        made[p.stem] = p
    # Bands: one block each, decoded on several threads.
    for codec, depth in (("P2SS", 24), ("P2SF", 15)):
        p = d / f"bands-{codec}-{depth}.p2"
        run_tool("encode", d / "alpha.png", "-o", p, "--codec", codec, "--depth", depth,
                 "--bands", 4, time=TIME)
        made[p.stem] = p
    for name in ("P2SS-24-alpha", "P2SF-15-opaque", "multi-P2BM-15"):
        p = d / f"prefixed-{name}.p2"
        p.write_bytes(bytes(range(128)) + made[name].read_bytes())
        made[p.stem] = p
    return made


def hostile_samples():
    """The fuzzers' seeds and every saved finding."""
    root = os.environ["PIC2_TEST_SOURCE_DIR"]
    found = []
    for top in ("fuzz/corpus", "fuzz/regressions"):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            found += [os.path.join(dirpath, n) for n in sorted(names) if not n.endswith(".md")]
    return sorted(found)
