#!/usr/bin/env python3
"""Reference P2SS coder, written from the format description alone.

It is deliberately plain and slow: whole pictures are held as lists of lines,
the model is run once to get the list of decisions, and the arithmetic coder
then turns that list into bytes. The C++ codec keeps rotating line buffers and
two passes instead; agreement between the two is what the tests check.

Picture files (both directions): three uint32 big-endian (width, height,
depth), then width * height uint32 big-endian pixel values, line by line.

  p2ss_ref.py encode PIC DATA          block data (probabilities + stream)
  p2ss_ref.py decode DATA W H DEPTH PIC
  p2ss_ref.py p2file PIC P2            a whole PIC2 file with one P2SS block
  p2ss_ref.py trace DATA W H DEPTH     what the decoder sees, one event a line:
      D ctx bit      a decision
      F y x flag     the change flag of an unmarked pixel
      H y x n        a change pixel found at cache index n
      M y x          a change pixel not in the cache
      P y x n c      the propagation code c of a run start with mark n
      L y            line y complete
"""

import struct
import sys

M32 = 0xFFFFFFFF


def read_picture(path):
    with open(path, "rb") as f:
        raw = f.read()
    w, h, depth = struct.unpack(">III", raw[:12])
    vals = struct.unpack(">%dI" % (w * h), raw[12:12 + 4 * w * h])
    lines = [list(vals[y * w:(y + 1) * w]) for y in range(h)]
    return w, h, depth, lines


def write_picture(path, w, h, depth, lines):
    out = bytearray(struct.pack(">III", w, h, depth))
    for line in lines:
        for v in line:
            out += struct.pack(">I", v & M32)
    with open(path, "wb") as f:
        f.write(out)


class Layout:
    """Component layout and ranges of one depth."""

    def __init__(self, depth):
        self.depth = depth
        if depth == 15:
            self.M, self.H = 31, 16
        elif depth == 24:
            self.M, self.H = 255, 128
        else:
            raise ValueError("depth")

    def comps(self, v):
        if self.depth == 15:
            return ((v >> 11) & 31, (v >> 6) & 31, (v >> 1) & 31)
        return ((v >> 16) & 255, (v >> 8) & 255, v & 255)

    def build(self, a, b, c):
        if self.depth == 15:
            v = a * 2048 + b * 64 + c * 2
            if v & 0x8000:
                v |= 0xFFFF0000  # sign-extended 16-bit value
            return v
        return a * 65536 + b * 256 + c

    def bucket(self, v):
        a, b, c = self.comps(v)
        top = self.M.bit_length() - 3  # keep the top 3 bits of a component
        return (a >> top) * 64 + (b >> top) * 8 + (c >> top)


def fold(v, p, M, H):
    if p >= H:
        if v > p:
            return 2 * (v - p) - 1
        if v < 2 * p - M:
            return M - v
        return 2 * (p - v)
    if v <= p:
        return 2 * (p - v)
    if v > 2 * p:
        return v
    return 2 * (v - p) - 1


def unfold(s, p, M, H):
    if p >= H and s > 2 * (M - p):
        return M - s
    if p < H and s > 2 * p:
        return s
    if s % 2 == 1:
        return p + (s + 1) // 2
    return p - s // 2


def clamp(v, M):
    return 0 if v < 0 else M if v > M else v


def predictions(lay, up, left):
    u = lay.comps(up)
    l = lay.comps(left)
    return [(u[i] + l[i]) // 2 for i in range(3)]


# ---------------------------------------------------------------- the model


class Model:
    """Runs the image model over whole lines, producing decisions."""

    def __init__(self, w, h, depth, lines):
        self.w, self.h = w, h
        self.lay = Layout(depth)
        self.lines = lines
        self.out = []  # (bit, ctx)

    def enc(self, bit, ctx):
        self.out.append((bit, ctx))

    def number(self, v, base):
        g = (v + 1).bit_length() - 1
        for i in range(g):
            self.enc(0, base + i)
        if g < 8:
            self.enc(1, base + g)
            off = v - ((1 << g) - 1)
            for j in range(g):
                self.enc((off >> j) & 1, base + 8 + j)

    def run(self):
        w, h, lines, lay = self.w, self.h, self.lines, self.lay
        M, H = lay.M, lay.H
        cache = [[0] * 32 for _ in range(512)]
        hit = 16
        # change counts indexed [y][x + 2]
        counts = [[0] * (w + 6) for _ in range(h + 2)]
        flags = [None] * h

        def run_flags(line, c):
            f = []
            for v in line:
                if v != c:
                    f.append(1)
                    c = v
                else:
                    f.append(0)
            return f

        if h > 0:
            flags[0] = run_flags(lines[0], 0)
        for y in range(h):
            line = lines[y]
            above = lines[y - 1] if y > 0 else [0] * w
            if y + 1 < h:
                flags[y + 1] = run_flags(lines[y + 1], line[w - 1] if w else 0)
            last = h - 1

            def propagate(x, v, n):
                c = 0
                tpos = None
                for cc, t in ((1, x), (2, x - 1), (3, x + 1), (4, x - 2), (5, x + 2)):
                    if 0 <= t < w and flags[y + 1][t] == 1 and lines[y + 1][t] == v:
                        c, tpos = cc, t
                        break
                if c == 5:
                    for p in (x + 2, x + 3):
                        if p < w and flags[y][p] != 0 and lines[y][p] == v:
                            c = 0
                if c:
                    flags[y + 1][tpos] = -c
                base = 80 + 6 * n
                for i in range(c):
                    self.enc(0, base + i)
                if c < 5:
                    self.enc(1, base + c)

            for x in range(w):
                f = flags[y][x]
                v = line[x]
                if f < 0:
                    if y < last:
                        propagate(x, v, -f)
                    continue
                self.enc(f, counts[y][x + 2])
                if f == 0:
                    continue
                for (dy, dx) in ((0, 1), (0, 2), (1, -1), (1, 0), (1, 1), (2, -1), (2, 0), (2, 1)):
                    counts[y + dy][x + dx + 2] += 1
                up = above[x]
                b = cache[lay.bucket(up)]
                idx = None
                for n in range(31):
                    if b[n] == v:
                        idx = n
                        break
                if idx is not None:
                    b[idx] = b[idx // 2]
                    b[idx // 2] = b[0]
                    b[0] = v
                    self.enc(0, hit)
                    hit = 15
                    self.number(idx, 17)
                else:
                    b[1:31] = b[0:30]
                    b[0] = v
                    self.enc(1, hit)
                    hit = 16
                    if x > 0:
                        left = line[x - 1]
                    else:
                        left = lines[y - 1][w - 1] if y > 0 else 0
                    a = predictions(lay, up, left)
                    comp = lay.comps(v)
                    f0 = comp[0]
                    self.number(fold(f0, a[0], M, H), 32)
                    p1 = clamp(a[1] + f0 - a[0], M)
                    self.number(fold(comp[1], p1, M, H), 48)
                    p2 = clamp(a[2] + f0 - a[0], M)
                    self.number(fold(comp[2], p2, M, H), 64)
                if y < last:
                    propagate(x, v, 0)
        return self.out


def probabilities(decisions):
    zeros = [0] * 128
    totals = [0] * 128
    for bit, ctx in decisions:
        totals[ctx] += 1
        if bit == 0:
            zeros[ctx] += 1
    p = []
    for k in range(128):
        Z, N = zeros[k], totals[k]
        while Z > 32767:
            Z >>= 1
            N >>= 1
        p.append(65535 if Z == N else (Z * 65536) // N)
    return p


def subrange_table(p):
    t = [0] * 16384
    for r in range(128):
        for k in range(128):
            q = (p[k] * (128 + r)) // 256
            t[r * 128 + k] = q if q else 1
    return t


class BitWriter:
    def __init__(self):
        self.bits = []

    def put(self, b):
        self.bits.append(b)

    def bytes(self):
        assert len(self.bits) % 8 == 0
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            v = 0
            for b in self.bits[i:i + 8]:
                v = v * 2 + b
            out.append(v)
        return bytes(out)


def arith_encode(decisions, table):
    bw = BitWriter()
    rng, low = 0xFFFF, 0
    pending, held = 0, False

    def leave():
        nonlocal low, pending, held
        if low & 0x8000:
            pending += 1
        else:
            if held:
                bw.put(0)
            for _ in range(pending):
                bw.put(1)
            pending = 0
            held = True
        low = (low * 2) & 0xFFFF

    for bit, ctx in decisions:
        q = table[((rng >> 8) - 128) * 128 + ctx]
        if bit:
            low += q
            if low > 0xFFFF:
                assert held
                bw.put(1)
                if pending > 0:
                    for _ in range(pending - 1):
                        bw.put(0)
                    held = True
                else:
                    held = False
                pending = 0
                low &= 0xFFFF
            rng -= q
        else:
            rng = q
        while rng < 0x8000:
            leave()
            rng *= 2
    for _ in range(16):
        leave()
    if held:
        bw.put(0)
    for _ in range(pending):
        bw.put(1)
    # zero bits to the end of the byte, a whole byte when already aligned
    pad = 8 - len(bw.bits) % 8
    for _ in range(pad):
        bw.put(0)
    return bw.bytes()


def encode(w, h, depth, lines):
    decisions = Model(w, h, depth, lines).run()
    p = probabilities(decisions)
    head = b"".join(struct.pack(">H", v) for v in p)
    return head + arith_encode(decisions, subrange_table(p))


# ----------------------------------------------------------------- decoding


class StreamEnd(Exception):
    pass


class ArithDecoder:
    def __init__(self, data, table, trace=None):
        self.trace = trace
        self.data = data
        self.pos = 0  # bit position
        self.table = table
        self.A = 0xFFFF
        self.C = 0
        for _ in range(16):
            self.C = self.C * 2 + self.bit()

    def bit(self):
        byte = self.pos >> 3
        if byte >= len(self.data):
            raise StreamEnd()
        b = (self.data[byte] >> (7 - (self.pos & 7))) & 1
        self.pos += 1
        return b

    def decide(self, ctx):
        q = self.table[((self.A >> 8) - 128) * 128 + ctx]
        if self.C < q:
            d = 0
            self.A = q
        else:
            d = 1
            self.C -= q
            self.A -= q
        while self.A < 0x8000:
            self.A *= 2
            self.C = (self.C * 2 + self.bit()) & 0xFFFF
        if self.trace is not None:
            self.trace.append(("D", ctx, d))
        return d

    def number(self, base):
        g = 0
        while g < 8 and self.decide(base + g) == 0:
            g += 1
        if g == 8:
            return 255
        off = 0
        for j in range(g):
            off |= self.decide(base + 8 + j) << j
        return (1 << g) - 1 + off


def decode(data, w, h, depth, trace=None):
    """Returns the decoded lines; stops (with the lines so far) at a cut."""
    def event(*e):
        if trace is not None:
            trace.append(e)

    lay = Layout(depth)
    M, H = lay.M, lay.H
    p = [struct.unpack(">H", data[2 * k:2 * k + 2])[0] for k in range(128)]
    dec = ArithDecoder(data[256:], subrange_table(p), trace)
    cache = [[0] * 32 for _ in range(512)]  # entry 0 first
    hit = 16
    counts = [[0] * (w + 6) for _ in range(h + 2)]
    marks = {}  # (y, x) -> (n, colour)
    lines = []
    above = [0] * w
    c = 0
    try:
        for y in range(h):
            line = [0] * w
            last = h - 1

            def propagate(x, v, n):
                base = 80 + 6 * n
                cc = 0
                while cc < 5 and dec.decide(base + cc) == 0:
                    cc += 1
                event("P", y, x, n, cc)
                if cc:
                    d = (0, -1, 1, -2, 2)[cc - 1]
                    marks[(y + 1, x + d)] = (cc, v)

            for x in range(w):
                if (y, x) in marks:
                    n, v = marks[(y, x)]
                    line[x] = v
                    c = v
                    if y < last:
                        propagate(x, v, n)
                    continue
                flag = dec.decide(counts[y][x + 2])
                event("F", y, x, flag)
                if flag == 0:
                    line[x] = c
                    continue
                for (dy, dx) in ((0, 1), (0, 2), (1, -1), (1, 0), (1, 1), (2, -1), (2, 0), (2, 1)):
                    counts[y + dy][x + dx + 2] += 1
                up = above[x]
                b = cache[lay.bucket(up)]
                if dec.decide(hit) == 0:
                    hit = 15
                    n = dec.number(17)
                    event("H", y, x, n)
                    v = b[n]
                    b[n] = b[n // 2]
                    b[n // 2] = b[0]
                    b[0] = v
                else:
                    hit = 16
                    event("M", y, x)
                    left = line[x - 1] if x > 0 else (lines[y - 1][w - 1] if y > 0 else 0)
                    a = predictions(lay, up, left)
                    f0 = unfold(dec.number(32), a[0], M, H)
                    s1 = unfold(dec.number(48), clamp(a[1] + f0 - a[0], M), M, H)
                    s2 = unfold(dec.number(64), clamp(a[2] + f0 - a[0], M), M, H)
                    v = lay.build(f0, s1, s2)
                    b[1:32] = b[0:31]
                    b[0] = v
                line[x] = v
                c = v
                if y < last:
                    propagate(x, v, 0)
            lines.append(line)
            event("L", y)
            above = line
    except StreamEnd:
        pass
    return lines


def pic2_file(w, h, depth, data):
    """A minimal PIC2 file: header, one P2SS block, terminator."""
    head = bytearray(124)
    head[0:4] = b"P2DT"
    for i in range(4, 96):
        head[i] = 0x20
    head[30:32] = b"\r\n"
    head[62:64] = b"\r\n"
    head[94:96] = b"\r\n"
    head[96] = 0x1A
    struct.pack_into(">I", head, 106, 124)
    struct.pack_into(">hhhhh", head, 110, depth, 1, 1, w, h)
    block = b"P2SS" + struct.pack(">IHhhhhI", 26 + len(data), 0, w, h, 0, 0, 0) + bytes(4)
    return bytes(head) + block + data + bytes(8)


def main(argv):
    cmd = argv[1]
    if cmd == "encode":
        w, h, depth, lines = read_picture(argv[2])
        with open(argv[3], "wb") as f:
            f.write(encode(w, h, depth, lines))
    elif cmd == "decode":
        with open(argv[2], "rb") as f:
            data = f.read()
        w, h, depth = int(argv[3]), int(argv[4]), int(argv[5])
        lines = decode(data, w, h, depth)
        write_picture(argv[6], w, len(lines), depth, lines)
    elif cmd == "p2file":
        w, h, depth, lines = read_picture(argv[2])
        with open(argv[3], "wb") as f:
            f.write(pic2_file(w, h, depth, encode(w, h, depth, lines)))
    elif cmd == "trace":
        with open(argv[2], "rb") as f:
            data = f.read()
        trace = []
        decode(data, int(argv[3]), int(argv[4]), int(argv[5]), trace)
        sys.stdout.write("".join(" ".join(str(v) for v in e) + "\n" for e in trace))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
