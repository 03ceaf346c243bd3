#!/usr/bin/env python3
"""Reference P2SF block coder, kept deliberately plain and separate from the C++ codec.

Usage:
  p2sf_ref.py encode PICTURE OUT   write the block data for PICTURE to OUT
  p2sf_ref.py decode PICTURE DATA OUT
                                   decode DATA with the depth and size of PICTURE,
                                   write the decoded picture to OUT

PICTURE files: three little-endian uint32 (depth, width, height), then width x height
little-endian uint32 pixel values in scan order. Only depth, width and height are
taken from PICTURE when decoding.
"""

import struct
import sys

# Propagation codes: choice -> (bits, target offset on the line below).
PROP_BITS = {0: "0", 1: "11", 2: "1011", 3: "1001", 4: "1010", 5: "1000"}
PROP_OFFSET = {1: 0, 2: -1, 3: 1, 4: -2, 5: 2}
ESCAPE = 1023


def key_of(depth, v):
    return (v >> 8) & 0xFF if depth == 15 else (v >> 16) & 0xFF


class BitWriter:
    def __init__(self):
        self.bits = []

    def put(self, s):
        self.bits.append(s)

    def finish(self):
        s = "".join(self.bits)
        if len(s) % 8:
            s += "0" * (8 - len(s) % 8)
            s += "0" * 8
        else:
            s += "0" * 16
        return bytes(int(s[i:i + 8], 2) for i in range(0, len(s), 8))


def gamma_bits(v):
    n = v + 1
    k = n.bit_length() - 1
    out = "1" * k + "0"
    if k:
        out += format(n - (1 << k), "0%db" % k)
    return out


def run_value(run):
    return run + 1 if run >= ESCAPE else run


class Cache:
    def __init__(self):
        # Entry 0 is the newest; slots rotate via the head as in the block format.
        self.slot = [[0] * 64 for _ in range(256)]
        self.head = [0] * 256

    def entry(self, k, i):
        return self.slot[k][(self.head[k] + i) % 64]

    def find(self, k, c):
        for i in range(64):
            if self.entry(k, i) == c:
                return i
        return None

    def put(self, k, c):
        self.head[k] = (self.head[k] - 1) % 64
        self.slot[k][self.head[k]] = c


def encode(depth, w, h, pix):
    out = BitWriter()
    cache = Cache()

    # Flags of every line: 1 where a pixel differs from the pixel before it in scan order.
    flags = []
    prev = 0
    for y in range(h):
        row = []
        for x in range(w):
            v = pix[y * w + x]
            row.append(1 if v != prev else 0)
            prev = v
        flags.append(row)

    def px(y, x):
        return pix[y * w + x]

    def before(y, x):
        if x > 0:
            return px(y, x - 1)
        if y > 0:
            return px(y - 1, w - 1)
        return 0

    def choose(y, x):
        if y == h - 1:
            return 0
        c = px(y, x)
        below = flags[y + 1]
        for choice, off in ((1, 0), (2, -1), (3, 1), (4, -2), (5, 2)):
            t = x + off
            if t < 0 or t >= w:
                continue
            if below[t] != 1 or px(y + 1, t) != c:
                continue
            if choice == 5 and flags[y][x + 2] != 0 and px(y, x + 2) == c:
                continue
            below[t] = 255
            return choice
        return 0

    def colour(y, x):
        c = px(y, x)
        k = key_of(depth, before(y, x))
        i = cache.find(k, c)
        if i is not None:
            out.put("1" + format(i, "06b"))
            return
        cache.put(k, c)
        if depth == 15:
            out.put("0" + format((c >> 1) & 0x7FFF, "015b"))
        else:
            out.put("0" + format(c & 0xFFFFFF, "024b"))

    run = 0
    queue = []
    for y in range(h):
        for x in range(w):
            f = flags[y][x]
            if f == 1:
                out.put(gamma_bits(run_value(run)))
                out.put("".join(PROP_BITS[q] for q in queue))
                queue = []
                run = 0
                colour(y, x)
                out.put(PROP_BITS[choose(y, x)])
            elif f == 0:
                run += 1
            else:
                queue.append(choose(y, x))
                if len(queue) == ESCAPE:
                    out.put(gamma_bits(ESCAPE))
                    out.put("".join(PROP_BITS[q] for q in queue))
                    queue = []
                    run = 0
    out.put(gamma_bits(run_value(run)))
    out.put("".join(PROP_BITS[q] for q in queue))
    return out.finish()


class StreamEnd(Exception):
    pass


class BitReader:
    def __init__(self, data):
        self.data = data
        self.pos = 0  # in bits

    def bit(self):
        byte = self.pos >> 3
        if byte >= len(self.data):
            raise StreamEnd()
        b = (self.data[byte] >> (7 - (self.pos & 7))) & 1
        self.pos += 1
        return b

    def bits(self, n):
        v = 0
        for _ in range(n):
            v = (v << 1) | self.bit()
        return v

    def gamma(self):
        k = 0
        while self.bit() == 1:
            k += 1
            if k > 31:
                raise ValueError("run code too long")
        if k == 0:
            return 0
        return self.bits(k) + (1 << k) - 1


def decode(depth, w, h, data):
    rd = BitReader(data)
    cache = Cache()
    out = []
    marks = {}  # (y, x) -> carried colour
    run = 0
    escape = 0

    def read_run():
        nonlocal run, escape
        v = rd.gamma()
        if v == ESCAPE:
            escape = ESCAPE
        elif v > ESCAPE:
            run = v - 1
        else:
            run = v

    def read_target(y, x, c):
        if rd.bit() == 0:
            return
        if rd.bit() == 1:
            t = x
        elif rd.bit() == 1:
            t = x - 1 if rd.bit() == 1 else x - 2
        else:
            t = x + 1 if rd.bit() == 1 else x + 2
        if 0 <= t < w:
            marks[(y + 1, t)] = c

    def read_colour(p):
        k = key_of(depth, p)
        if rd.bit() == 1:
            return cache.entry(k, rd.bits(6))
        c = rd.bits(15) << 1 if depth == 15 else rd.bits(24)
        cache.put(k, c)
        return c

    p = 0
    if h > 0:
        read_run()
    for y in range(h):
        for x in range(w):
            m = (y, x) in marks
            if escape > 0:
                if m:
                    p = marks[(y, x)]
                    read_target(y, x, p)
                    escape -= 1
                    if escape == 0:
                        read_run()
            elif m:
                p = marks[(y, x)]
                read_target(y, x, p)
            elif run > 0:
                run -= 1
            else:
                p = read_colour(p)
                read_target(y, x, p)
                read_run()
            out.append(p)
    return out


def read_picture(path):
    with open(path, "rb") as f:
        raw = f.read()
    depth, w, h = struct.unpack_from("<3I", raw, 0)
    n = w * h
    pix = list(struct.unpack_from("<%dI" % n, raw, 12)) if len(raw) >= 12 + 4 * n else None
    return depth, w, h, pix


def write_picture(path, depth, w, h, pix):
    with open(path, "wb") as f:
        f.write(struct.pack("<3I", depth, w, h))
        f.write(struct.pack("<%dI" % len(pix), *pix))


def main(argv):
    if len(argv) == 4 and argv[1] == "encode":
        depth, w, h, pix = read_picture(argv[2])
        with open(argv[3], "wb") as f:
            f.write(encode(depth, w, h, pix))
        return 0
    if len(argv) == 5 and argv[1] == "decode":
        depth, w, h, _ = read_picture(argv[2])
        with open(argv[3], "rb") as f:
            data = f.read()
        write_picture(argv[4], depth, w, h, decode(depth, w, h, data))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
