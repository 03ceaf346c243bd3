#!/usr/bin/env python3
"""Independent PIC2 writer for checking the converter's -2 output.

Usage: pic2_write.py INPUT OUTPUT [AUTHOR]

Reads a raw CG picture (big-endian 16-bit words, size from the table of 21
sizes, 0 x 0 for any other size) and writes the PIC2 file the converter is
expected to write: a 124-byte header, one P2BM block of 15-bit colour at
(0, 0) and the 8-byte terminator. AUTHOR is taken as given, in bytes
(surrogate escapes allowed); when it is left out, PIC2_USER is read, and
when that is unset the author is the Shift_JIS text for "author unknown".
The time field is written as zero; callers compare apart from it.
Only the standard library is used.
"""
import os
import struct
import sys

SIZES = {
    49506: (111, 223), 56792: (124, 229), 57552: (132, 218), 65540: (145, 226),
    69158: (151, 229), 72048: (158, 228), 73372: (166, 221), 76800: (160, 240),
    86240: (196, 220), 130752: (288, 227), 153600: (320, 240), 168336: (501, 168),
    227850: (245, 465), 231570: (249, 465), 232320: (264, 440), 240800: (280, 430),
    245760: (512, 240), 251868: (278, 453), 263700: (293, 450), 277856: (304, 457),
    307200: (320, 480),
}

SAVER = "quor.x v0.02β/X68K/Tolvenaris".encode("shift_jis")
NO_AUTHOR = "作者不詳".encode("shift_jis")


def field(text: bytes, width: int) -> bytes:
    text = text.split(b"\0", 1)[0][:width]
    return text + b" " * (width - len(text))


def base_name(path: str) -> bytes:
    raw = os.fsencode(path)
    for sep in (b":", b"/", b"\\"):
        raw = raw.rsplit(sep, 1)[-1]
    return raw.split(b".", 1)[0][:8]


def pic2_word(w: int) -> int:
    r, g, b = w & 31, (w >> 5) & 31, (w >> 10) & 31
    return g << 11 | r << 6 | b << 1


def build(cg: bytes, out_path: str, author: bytes) -> bytes:
    width, height = SIZES.get(len(cg), (0, 0))
    data = bytearray()
    for i in range(0, width * height * 2, 2):
        data += struct.pack(">H", pic2_word(cg[i] << 8 | cg[i + 1]))
    block = struct.pack(">4sIHhhhhII", b"P2BM", 26 + len(data), 0, width, height, 0, 0, 0, 0)
    header = b"P2DT" + field(author, 18) + field(base_name(out_path), 8) + b"\r\n"
    header += field(b"", 30) + b"\r\n" + field(SAVER, 30) + b"\r\n" + b"\x1a\x00"
    header += struct.pack(">HHIIhhhhhI", 0, 1, 0, 124, 15, 1, 1, width, height, 0)
    assert len(header) == 124 and len(block) == 26
    return header + block + bytes(data) + bytes(8)


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit(__doc__)
    with open(argv[1], "rb") as f:
        cg = f.read()
    if len(argv) == 4:
        author = os.fsencode(argv[3])
    else:
        author = os.environb.get(b"PIC2_USER", NO_AUTHOR)
    with open(argv[2], "wb") as f:
        f.write(build(cg, argv[2], author[:18]))


if __name__ == "__main__":
    main(sys.argv)
