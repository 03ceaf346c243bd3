#!/usr/bin/env bash
# Whole-process times of glimcon against the floor: bench/floor_ppm.c, the
# least program that turns a raw CG picture of 320 x 480 into the same PPM as
# `glimcon -p`. Prints glimcon -p / floor, glimcon -2 / floor and glimcon -d
# with the PNG screen / floor (one picture in a run, and per picture in a run
# of five), the system calls of each where strace is installed, and whether
# glimcon loads SDL at start-up.
#   bench/startup_ratio.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build/bench}" && pwd)
runs=${2:-40}
exe="$build/glimcon"
picture="$here/samples/PALADIN.BIN"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

command -v hyperfine >/dev/null || { echo "startup_ratio: hyperfine is missing (scripts/setup-deps.sh bench)" >&2; exit 1; }
[[ -x "$exe" ]] || { echo "startup_ratio: $exe is missing; build it first" >&2; exit 1; }
"${CC:-cc}" -O2 -o "$tmp/floor_ppm" "$here/bench/floor_ppm.c"

# The floor must do the same job: the very bytes of glimcon -p.
mkdir "$tmp/out"
"$exe" -p -o"$tmp/out/" "$picture" >/dev/null
"$tmp/floor_ppm" "$picture" "$tmp/floor.ppm"
if ! cmp -s "$tmp/floor.ppm" "$tmp/out/PALADIN.ppm"; then
    echo "startup_ratio: the floor's PPM differs from glimcon -p's" >&2
    exit 1
fi

# Median seconds of a command, run without a shell, standard input empty.
median() {
    hyperfine -N --style none --warmup 3 --runs "$runs" --export-json "$tmp/h.json" -- "$1" \
        >/dev/null
    python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' \
        "$tmp/h.json"
}

# System calls of one run, when strace is there.
syscalls() {
    command -v strace >/dev/null || { echo "-"; return; }
    strace -f -qq -c -o "$tmp/strace" "$@" </dev/null >/dev/null 2>&1 || true
    awk '$NF == "total" { print $4 }' "$tmp/strace"
}

unset GLIMCON_BOARD GLIMCON_PORT_TRACE
export PIC2_USER=bench
floor=$(median "$tmp/floor_ppm $picture $tmp/floor.ppm")
ppm=$(median "$exe -p -o$tmp/out/ $picture")
pic2=$(median "$exe -2 -o$tmp/out/ $picture")
export GLIMCON_BOARD="png:$tmp/screen.png"
board=$(median "$exe -d $picture")
board5=$(median "$exe -d $picture $picture $picture $picture $picture")
calls_d=$(syscalls "$exe" -d "$picture")
unset GLIMCON_BOARD
calls_floor=$(syscalls "$tmp/floor_ppm" "$picture" "$tmp/floor.ppm")
calls_p=$(syscalls "$exe" -p -o"$tmp/out/" "$picture")
calls_2=$(syscalls "$exe" -2 -o"$tmp/out/" "$picture")

python3 - "$floor" "$ppm" "$pic2" "$board" "$board5" \
    "$calls_floor" "$calls_p" "$calls_2" "$calls_d" "$runs" <<'PY'
import sys
floor, ppm, pic2, board, board5 = (float(v) for v in sys.argv[1:6])
calls = sys.argv[6:10]
runs = sys.argv[10]
print(f"whole-process times, 320 x 480 picture, median of {runs} runs (hyperfine)")
print(f"  {'':34} {'ms':>8} {'/ floor':>8} {'goal':>6}  {'syscalls':>8}")
def row(what, t, goal, n):
    ratio = t / floor
    verdict = "" if goal is None else ("met" if ratio <= goal else "MISSED")
    g = "" if goal is None else f"<= {goal:g}"
    print(f"  {what:34} {t * 1e3:8.2f} {ratio:8.2f} {g:>6}  {n:>8}  {verdict}")
row("floor (bench/floor_ppm.c)", floor, None, calls[0])
row("glimcon -p", ppm, 1.5, calls[1])
row("glimcon -2", pic2, 2, calls[2])
row("glimcon -d, PNG screen", board, None, calls[3])
row("glimcon -d, PNG screen, per picture", board5 / 5, 12, "")
print("  (per picture: a run of five pictures, divided by five)")
PY
echo "ldd $(basename "$exe") | grep -i sdl:"
ldd "$exe" | grep -i sdl || echo "  (none: no SDL loaded at start-up)"
echo "shared libraries loaded: $(ldd "$exe" | wc -l)"
