#!/usr/bin/env bash
# Whether `pic2tool append` costs the same whatever the file already holds:
# times one more append (a 16 x 16 P2SS block, as the blocks already there)
# on a file of 10 blocks and on one of 3,000, and prints the ratio.
#   bench/append_ratio.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build/bench}" && pwd)
runs=${2:-20}
tool="$build/tools/pic2tool"
blocks="$build/bench/pic2_blocks"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

command -v hyperfine >/dev/null || { echo "append_ratio: hyperfine is missing (scripts/setup-deps.sh bench)" >&2; exit 1; }
for f in "$tool" "$blocks"; do
    [[ -x "$f" ]] || { echo "append_ratio: $f is missing; build it first" >&2; exit 1; }
done

# The block to append: 16 x 16 of 8-bit RGB.
python3 - "$tmp/block.ppm" <<'PY'
import sys
w = h = 16
px = bytes((x * 16 + y) & 255 for y in range(h) for x in range(w) for _ in range(3))
open(sys.argv[1], "wb").write(b"P6\n%d %d\n255\n" % (w, h) + px)
PY

unset PIC2_USER
declare -A median
for n in 10 3000; do
    "$blocks" "$tmp/base$n.p2" "$n"
    # Below the blocks already there (rows of 64 blocks of 16).
    at="0,$(((n + 63) / 64 * 16))"
    # Each timed append starts again from the same file, put on disk first:
    # the append flushes the file before it links its block in, and a copy
    # just made and not yet written back would have the whole file flushed
    # then, which is the copy's cost, not the append's.
    hyperfine -N --style none --warmup 2 --runs "$runs" --export-json "$tmp/h$n.json" \
        --prepare "sh -c 'cp $tmp/base$n.p2 $tmp/work$n.p2 && sync $tmp/work$n.p2'" \
        -- "$tool append $tmp/work$n.p2 $tmp/block.ppm --at $at --codec P2SS" >/dev/null
    # The last timed append must have given a sound file one block longer.
    "$tool" verify "$tmp/work$n.p2" >/dev/null
    got=$("$tool" info --json "$tmp/work$n.p2" |
        python3 -c 'import json, sys; print(len(json.load(sys.stdin)["blocks"]))')
    if [[ "$got" != $((n + 1)) ]]; then
        echo "append_ratio: the append on $n blocks gave $got blocks" >&2
        exit 1
    fi
    median[$n]=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' \
        "$tmp/h$n.json")
done

python3 - "${median[10]}" "${median[3000]}" "$runs" <<'PY'
import sys
small, large, runs = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
ratio = large / small
print(f"pic2tool append of one 16 x 16 P2SS block, median of {runs} runs (hyperfine)")
print(f"  on a file of    10 blocks: {small * 1e3:8.2f} ms")
print(f"  on a file of 3,000 blocks: {large * 1e3:8.2f} ms")
print(f"  ratio: {ratio:.2f}  goal <= 2  {'met' if ratio <= 2 else 'MISSED'}")
PY
