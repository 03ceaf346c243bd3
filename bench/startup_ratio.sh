#!/usr/bin/env bash
# Whole-process times of glimcon against the floor: bench/floor_ppm.c, the
# least program that turns a raw CG picture of 320 x 480 into the same PPM as
# `glimcon -p`. Runs are paired: each round runs every command once, in an
# order rotated from round to round, and each ratio is taken within a round
# (command / floor of that round); the rounds' ratios are printed as
# min / median / max. Prints glimcon -p / floor, glimcon -2 / floor and
# glimcon -d with the PNG screen / floor (one picture in a run, and per
# picture in a run of five), the system calls of each where strace is
# installed, and whether glimcon loads SDL at start-up. With GLIMCON_FSYNC=1
# the flushed figures (glimcon under GLIMCON_FSYNC=1 against a floor that
# flushes its file and folder, and against the plain floor) stand beside the
# plain ones.
#   bench/startup_ratio.sh [BUILD_DIR] [ROUNDS]
# The outputs go to a folder under /var/tmp (or $BENCH_DIR): the flushes
# only mean something on a disk, not on a tmpfs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build/bench}" && pwd)
rounds=${2:-40}
exe="$build/glimcon"
picture="$here/samples/PALADIN.BIN"
flushed=${GLIMCON_FSYNC:-0}
tmp=$(mktemp -d -p "${BENCH_DIR:-/var/tmp}" glimcon-startup.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

[[ -x "$exe" ]] || { echo "startup_ratio: $exe is missing; build it first" >&2; exit 1; }
"${CC:-cc}" -O2 -o "$tmp/floor_ppm" "$here/bench/floor_ppm.c"

# The floor must do the same job: the very bytes of glimcon -p.
mkdir "$tmp/out"
env -u GLIMCON_FSYNC "$exe" -p -o"$tmp/out/" "$picture" >/dev/null
"$tmp/floor_ppm" "$picture" "$tmp/floor.ppm"
if ! cmp -s "$tmp/floor.ppm" "$tmp/out/PALADIN.ppm"; then
    echo "startup_ratio: the floor's PPM differs from glimcon -p's" >&2
    exit 1
fi

# System calls of one run, when strace is there.
syscalls() {
    command -v strace >/dev/null || { echo "-"; return; }
    strace -f -qq -c -o "$tmp/strace" "$@" </dev/null >/dev/null 2>&1 || true
    awk '$NF == "total" { print $4 }' "$tmp/strace"
}

unset GLIMCON_BOARD GLIMCON_PORT_TRACE GLIMCON_FSYNC
export PIC2_USER=bench
calls_d=$(GLIMCON_BOARD="png:$tmp/screen.png" syscalls "$exe" -d "$picture")
calls_floor=$(syscalls "$tmp/floor_ppm" "$picture" "$tmp/floor.ppm")
calls_p=$(syscalls "$exe" -p -o"$tmp/out/" "$picture")
calls_2=$(syscalls "$exe" -2 -o"$tmp/out/" "$picture")

python3 - "$tmp" "$exe" "$picture" "$rounds" "$flushed" \
    "$calls_floor" "$calls_p" "$calls_2" "$calls_d" <<'PY'
import os, sys, time
tmp, exe, picture, rounds, flushed = sys.argv[1:6]
rounds, flushed = int(rounds), flushed == "1"
calls = sys.argv[6:10]
floor = os.path.join(tmp, "floor_ppm")
out = os.path.join(tmp, "out") + "/"
plain = {k: v for k, v in os.environ.items() if k not in ("GLIMCON_FSYNC", "GLIMCON_BOARD")}
board = dict(plain, GLIMCON_BOARD="png:" + os.path.join(tmp, "screen.png"))
synced = dict(plain, GLIMCON_FSYNC="1")
commands = {
    "floor": ([floor, picture, os.path.join(tmp, "floor.ppm")], plain),
    "-p": ([exe, "-p", "-o" + out, picture], plain),
    "-2": ([exe, "-2", "-o" + out, picture], plain),
    "-d": ([exe, "-d", picture], board),
    "-d5": ([exe, "-d"] + [picture] * 5, board),
}
if flushed:
    commands.update({
        "floor fsync": ([floor, picture, os.path.join(tmp, "floor.ppm"), "fsync"], plain),
        "-p fsync": ([exe, "-p", "-o" + out, picture], synced),
        "-2 fsync": ([exe, "-2", "-o" + out, picture], synced),
    })
null = os.open(os.devnull, os.O_RDWR)

def run(argv, env):
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, null, 0),
                                       (os.POSIX_SPAWN_DUP2, null, 1),
                                       (os.POSIX_SPAWN_DUP2, null, 2)])
    _, status = os.waitpid(pid, 0)
    t = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"startup_ratio: {' '.join(argv)} failed")
    return t

names = list(commands)
times = {n: [] for n in names}
for _ in range(3):  # warm-up: the page cache, the loader's caches
    for n in names:
        run(*commands[n])
for r in range(rounds):
    for k in range(len(names)):
        n = names[(k + r) % len(names)]
        times[n].append(run(*commands[n]))

def median(v):
    v = sorted(v)
    return v[len(v) // 2]

def ratios(n, ref, per=1):
    return sorted(t / per / f for t, f in zip(times[n], times[ref]))

print(f"whole-process times, 320 x 480 picture, {rounds} paired rounds in {tmp}")
print(f"  {'':36} {'ms':>7}  {'/ floor: min  med  max':>22} {'goal':>7}  {'syscalls':>8}")

def row(what, n, goal, calls_n, ref="floor", per=1):
    rs = ratios(n, ref, per)
    med = rs[len(rs) // 2]
    verdict = "" if goal is None else ("met" if med <= goal else "MISSED")
    g = "" if goal is None else f"<= {goal:g}"
    print(f"  {what:36} {median(times[n]) / per * 1e3:7.2f}  "
          f"{rs[0]:6.2f} {med:5.2f} {rs[-1]:5.2f}   {g:>7}  {calls_n:>8}  {verdict}")

row("floor (bench/floor_ppm.c)", "floor", None, calls[0])
row("glimcon -p", "-p", 1.15, calls[1])
row("glimcon -2", "-2", 1.5, calls[2])
row("glimcon -d, PNG screen", "-d", None, calls[3])
row("glimcon -d, PNG screen, per picture", "-d5", 12, "", per=5)
print("  (per picture: a run of five pictures, divided by five)")
if flushed:
    print("flushed (GLIMCON_FSYNC=1), against the floor with the same flushes:")
    row("floor, file and folder flushed", "floor fsync", None, "")
    row("glimcon -p, GLIMCON_FSYNC=1", "-p fsync", None, "", ref="floor fsync")
    row("glimcon -2, GLIMCON_FSYNC=1", "-2 fsync", None, "", ref="floor fsync")
    print("  and against the plain floor:")
    row("glimcon -p, GLIMCON_FSYNC=1", "-p fsync", None, "")
    row("glimcon -2, GLIMCON_FSYNC=1", "-2 fsync", None, "")
PY
echo "ldd $(basename "$exe") | grep -i sdl:"
ldd "$exe" | grep -i sdl || echo "  (none: no SDL loaded at start-up)"
echo "shared libraries loaded: $(ldd "$exe" | wc -l)"
