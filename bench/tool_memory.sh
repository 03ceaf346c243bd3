#!/usr/bin/env bash
# Peak memory of pic2tool on a large picture: decode of a 4096 x 4096 P2SS
# file to PNG and to PPM, and encode of the PNG (and of an interlaced one)
# back to P2SS, each measured as the maximum resident set size
# (/usr/bin/time -v) and printed as bytes per pixel above a 40 MiB allowance
# for the program, its libraries and the codecs' fixed buffers. Goal for decode: at most 5 bytes per pixel.
#   bench/tool_memory.sh [BUILD_DIR] [SIDE]
set -euo pipefail
build=$(cd "${1:-build/bench}" && pwd)
side=${2:-4096}
tool="$build/tools/pic2tool"
[[ -x "$tool" ]] || { echo "tool_memory: $tool is missing; build it first" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "tool_memory: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A CG-like picture: smooth shading, a few flat areas and hard edges.
python3 - "$tmp/in.ppm" "$side" <<'PY'
import sys
side = int(sys.argv[2])
rows = []
for y in range(side):
    band = (y // 256) % 3
    r = bytes(((x + y) >> 4) & 0xF8 for x in range(side))
    g = bytes(((x >> 3) ^ (y >> 5)) & 0xF8 for x in range(side)) if band else bytes([96]) * side
    b = bytes((y >> 4) & 0xF8 for _ in range(side))
    row = bytearray(side * 3)
    row[0::3], row[1::3], row[2::3] = r, g, b
    rows.append(bytes(row))
open(sys.argv[1], "wb").write(b"P6\n%d %d\n255\n" % (side, side) + b"".join(rows))
PY
"$tool" encode "$tmp/in.ppm" -o "$tmp/in.p2" --codec P2SS --depth 24
"$tool" decode "$tmp/in.p2" -o "$tmp/in.png"

peak() {  # peak resident set in KiB of the command
    /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}
pixels=$((side * side))
report() {  # name, peak KiB
    python3 - "$1" "$2" "$pixels" <<'PY'
import sys
name, kib, pixels = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
per = (kib * 1024 - 40 * 2**20) / pixels
whole = kib * 1024 / pixels
goal = ""
if name.startswith("decode"):
    goal = "  goal <= 5: " + ("met" if per <= 5 else "MISSED")
print(f"  {name:<20} peak {kib / 1024:7.1f} MiB = {whole:5.2f} bytes/pixel, "
      f"{per:5.2f} above 40 MiB{goal}")
PY
}
echo "pic2tool on a ${side} x ${side} picture (${pixels} pixels), peak resident set:"
report "decode P2SS -> PNG" "$(peak "$tool" decode "$tmp/in.p2" -o "$tmp/out.png")"
report "decode P2SS -> PPM" "$(peak "$tool" decode "$tmp/in.p2" -o "$tmp/out.ppm")"
report "encode PNG -> P2SS" "$(peak "$tool" encode "$tmp/in.png" -o "$tmp/out.p2" --codec P2SS)"
report "encode PPM -> P2SS" "$(peak "$tool" encode "$tmp/in.ppm" -o "$tmp/out.p2" --codec P2SS)"
report "verify P2SS" "$(peak "$tool" verify "$tmp/in.p2")"
# An interlaced PNG comes pass by pass; it must not need a second copy.
if command -v pnmtopng >/dev/null; then
    "$tool" decode "$tmp/in.p2" -o - --format ppm | pnmtopng -interlace >"$tmp/interlaced.png"
    report "encode Adam7 PNG" "$(peak "$tool" encode "$tmp/interlaced.png" -o "$tmp/i.p2" --codec P2SS)"
fi
cmp "$tmp/out.ppm" <("$tool" decode "$tmp/out.p2" -o - --format ppm) ||
    { echo "tool_memory: the round trip changed the picture" >&2; exit 1; }
