#!/usr/bin/env bash
# What the number of blocks costs pic2tool: files of N and 10 N blocks of
# 1 x 1 (P2BM, depth 15; 28 bytes a block), each command's peak resident
# set (/usr/bin/time -v) and time on both, printed with the ratios 10 N / N.
# Memory that does not grow with the blocks gives a memory ratio near 1;
# time linear in the file's size gives a time ratio near 10.
#   bench/block_count_ratio.sh [BUILD_DIR] [N]
set -euo pipefail
build=$(cd "${1:-build/bench}" && pwd)
n=${2:-100000}
tool="$build/tools/pic2tool"
[[ -x "$tool" ]] || { echo "block_count_ratio: $tool is missing; build it first" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "block_count_ratio: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The file written directly: a header for a 1000-wide picture, the blocks
# in rows, the terminator.
make_file() {  # OUT COUNT
    python3 - "$1" "$2" <<'PY'
import struct, sys
out, n = sys.argv[1], int(sys.argv[2])
w = 1000
h = (n + w - 1) // w
head = b"P2DT" + b" " * 18 + b"MANY    \r\n" + b" " * 30 + b"\r\n" + b" " * 30 + b"\r\n\x1a\x00"
head += struct.pack(">HHIIhhhhhI", 0, 1, 0, 124, 15, 1, 1, w, h, 0)
with open(out, "wb") as f:
    f.write(head)
    for i in range(n):
        f.write(b"P2BM" + struct.pack(">IHhhhhIIH", 28, 0, 1, 1, i % w, i // w, 0, 0, (i * 74) & 0xFFFE))
    f.write(bytes(8))
PY
}
make_file "$tmp/small.p2" "$n"
make_file "$tmp/large.p2" $((10 * n))
printf 'P6\n1 1\n255\n\x10\x20\x30' >"$tmp/dot.ppm"

measure() {  # prints "KiB seconds" of the command
    /usr/bin/time -f '%M %e' "$@" 2>&1 >/dev/null | tail -n 1
}
run() {  # name, command with FILE for the input
    local name=$1
    shift
    local small large
    cp "$tmp/small.p2" "$tmp/in.p2"
    small=$(measure "${@//FILE/$tmp/in.p2}")
    cp "$tmp/large.p2" "$tmp/in.p2"
    large=$(measure "${@//FILE/$tmp/in.p2}")
    python3 - "$name" $small $large <<'PY'
import sys
name = sys.argv[1]
sk, ss, lk, ls = int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
print(f"  {name:<16} {sk / 1024:8.1f} MiB {ss:6.2f} s | {lk / 1024:8.1f} MiB {ls:6.2f} s"
      f" | memory x{lk / sk:5.2f}, time x{ls / max(ss, 0.01):5.1f}")
PY
}
echo "pic2tool on $n and $((10 * n)) blocks of 1 x 1 (peak resident set, time):"
run "info" "$tool" info FILE
run "info --json" "$tool" info --json FILE
run "verify" "$tool" verify FILE
run "decode" "$tool" decode FILE -o "$tmp/out.png"
run "recode" "$tool" recode FILE -o "$tmp/out.p2" --codec P2BI
run "append" "$tool" append FILE "$tmp/dot.ppm" --at 0,0 --codec P2BM
