#!/usr/bin/env python3
"""Reference RawCg to PPM converter, kept apart from the C++ code.

Usage: cg_ppm.py INPUT OUTPUT [INPUT OUTPUT ...]

Writes each OUTPUT as the binary PPM of its INPUT (nothing when the input's
size is not a known picture size) and prints on standard output what the
converter prints for those files: the image size, the progress every eighth
line and the blanking of the progress line.
"""
import sys

# (file size, width, height) of the known pictures.
SIZES = [
    (49506, 111, 223), (56792, 124, 229), (57552, 132, 218), (65540, 145, 226),
    (69158, 151, 229), (72048, 158, 228), (73372, 166, 221), (76800, 160, 240),
    (86240, 196, 220), (130752, 288, 227), (153600, 320, 240), (168336, 501, 168),
    (227850, 245, 465), (231570, 249, 465), (232320, 264, 440), (240800, 280, 430),
    (245760, 512, 240), (251868, 278, 453), (263700, 293, 450), (277856, 304, 457),
    (307200, 320, 480),
]


def dimensions(size):
    for s, w, h in SIZES:
        if s == size:
            return w, h
    return 0, 0


def samples(hi, lo):
    word = hi * 256 + lo
    red = word & 31
    green = (word >> 5) & 31
    blue = (word >> 10) & 31
    return bytes((red * 8, green * 8, blue * 8))


def convert(src, dst, console):
    data = open(src, "rb").read()
    w, h = dimensions(len(data))
    console.append("Imagesize : %4d x %4d\n" % (w, h))
    if w == 0 or h == 0:
        return
    out = bytearray(b"P6\n%d %d\n255\n" % (w, h))
    pos = 0
    for y in range(h):
        if y % 8 == 0:
            console.append("line = %3d\r" % y)
        for _ in range(w):
            out += samples(data[pos], data[pos + 1])
            pos += 2
    console.append(" " * 10 + "\r")
    open(dst, "wb").write(out)


def main(args):
    if len(args) % 2:
        sys.exit("usage: cg_ppm.py INPUT OUTPUT [INPUT OUTPUT ...]")
    console = []
    for i in range(0, len(args), 2):
        convert(args[i], args[i + 1], console)
    sys.stdout.write("".join(console))


if __name__ == "__main__":
    main(sys.argv[1:])
