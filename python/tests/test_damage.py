"""Damaged and hostile files raise pic2.Error and never take the
interpreter down. The sweep runs in a child interpreter, so that a crash
shows as one rather than as a vanished test run."""

import os
import subprocess
import sys

from conftest import hostile_samples

SWEEP = r'''
import io, random, sys
import pic2, pic2.pillow
from PIL import Image, UnidentifiedImageError

def variants(data, rng):
    n = len(data)
    for cut in sorted(set(list(range(0, n, max(7, n // 80))) + [123, 124, 125, 149, 150, 151, n - 8, n - 1])):
        if 0 <= cut < n:
            yield f"cut {cut}", data[:cut]
    for i in range(60):
        d = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            d[rng.randrange(n)] ^= 1 << rng.randrange(8)
        yield f"flip {i}", bytes(d)
    # Sizes and positions that lie: header extents, data offset, block size,
    # block extents, each set to the extremes.
    offset = 128 if data[:4] != b"P2DT" else 0
    first = offset + int.from_bytes(data[offset + 106:offset + 110], "big")
    for at, width in ((116, 4), (106, 4), (110, 2)):
        for v in (b"\xff", b"\x7f", b"\x00", b"\x80"):
            d = bytearray(data)
            d[offset + at:offset + at + width] = v * width
            yield f"header {at}={v.hex()}", bytes(d)
    for at, width in ((4, 4), (10, 2), (12, 2), (14, 2), (16, 2)):
        for v in (b"\xff", b"\x7f", b"\x00", b"\x80"):
            d = bytearray(data)
            if first + at + width <= n:
                d[first + at:first + at + width] = v * width
                yield f"block {at}={v.hex()}", bytes(d)

rng = random.Random(2026)
counts = {"ok": 0, "error": 0}
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    for what, d in variants(data, rng):
        try:
            pic = pic2.open(d, max_pixels=1 << 20)
            pic.to_array()
            pic.to_array(full_range=False)
            counts["ok"] += 1
        except pic2.Error as e:
            assert e.code and e.words, (path, what)
            counts["error"] += 1
        except Exception as e:
            print(f"{path}: {what}: {type(e).__name__}: {e}", file=sys.stderr)
            sys.exit(1)
        # Through Pillow: a file with the signature is ours to open or
        # refuse; cut short before it, another format may take it.
        ours = d[:4] == b"P2DT" or d[128:132] == b"P2DT"
        try:
            with Image.open(io.BytesIO(d)) as im:
                if im.format == "PIC2":
                    im.load()
        except (pic2.Error, Image.DecompressionBombError):
            pass
        except (UnidentifiedImageError, OSError) as e:
            if ours:
                print(f"{path}: {what}: Pillow: {type(e).__name__}: {e}", file=sys.stderr)
                sys.exit(1)
        except Exception as e:
            print(f"{path}: {what}: Pillow: {type(e).__name__}: {e}", file=sys.stderr)
            sys.exit(1)
print(counts["ok"], counts["error"])
'''


def test_damaged_files_raise_pic2_error(files):
    paths = [str(p) for p in files.values()] + hostile_samples()
    r = subprocess.run([sys.executable, "-c", SWEEP, *paths], capture_output=True, text=True,
                       env=dict(os.environ))
    assert r.returncode == 0, f"status {r.returncode}: {r.stderr[-3000:]}"
    ok, errors = map(int, r.stdout.split())
    # Both outcomes happen: the sweep reaches the decoders, not only the
    # header checks.
    assert ok > 50 and errors > 500, r.stdout
