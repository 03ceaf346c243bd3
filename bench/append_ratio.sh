#!/usr/bin/env bash
# Whether `pic2tool append` costs the same whatever the file already holds:
# times one more append (a 16 x 16 P2SS block, as the blocks already there)
# on a file of 10 blocks and on one of 3,000, in interleaved rounds (each
# round appends once to each, in turn first), and prints the ratio of each
# round's pair as min / median / max, on a tmpfs and on disk.
#   bench/append_ratio.sh [BUILD_DIR] [ROUNDS]
# DISK_DIR (default: the build folder) and TMPFS_DIR (default: /dev/shm)
# name the two places.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build/bench}" && pwd)
rounds=${2:-30}
tool="$build/tools/pic2tool"
blocks="$build/bench/pic2_blocks"
for f in "$tool" "$blocks"; do
    [[ -x "$f" ]] || { echo "append_ratio: $f is missing; build it first" >&2; exit 1; }
done
disk_dir=${DISK_DIR:-$build}
tmpfs_dir=${TMPFS_DIR:-/dev/shm}
unset PIC2_USER

python3 - "$tool" "$blocks" "$rounds" "$disk_dir" "$tmpfs_dir" <<'PY'
import json, os, shutil, statistics, subprocess, sys, tempfile, time

tool, blocks, rounds, disk_dir, tmpfs_dir = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
SIZES = (10, 3000)


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)


def place(where):
    tmp = tempfile.mkdtemp(prefix="append-ratio-", dir=where)
    try:
        w = h = 16
        px = bytes((x * 16 + y) & 255 for y in range(h) for x in range(w) for _ in range(3))
        block = os.path.join(tmp, "block.ppm")
        with open(block, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (w, h) + px)
        base, work, at = {}, {}, {}
        for n in SIZES:
            base[n] = os.path.join(tmp, f"base{n}.p2")
            work[n] = os.path.join(tmp, f"work{n}.p2")
            run([blocks, base[n], str(n)])
            at[n] = f"0,{(n + 63) // 64 * 16}"  # below the rows of 64 blocks of 16

        def once(n):
            # Each timed append starts from the same file, put on disk first:
            # the append flushes before it links its block in, and a copy not
            # yet written back would have that flush pay for the copy.
            shutil.copyfile(base[n], work[n])
            fd = os.open(work[n], os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
            t = time.perf_counter()
            run([tool, "append", work[n], block, "--at", at[n], "--codec", "P2SS"])
            return time.perf_counter() - t

        for n in SIZES:  # warm-up, and the result must be a sound longer file
            once(n)
            run([tool, "verify", work[n]])
            info = json.loads(subprocess.run([tool, "info", "--json", work[n]], check=True,
                                             capture_output=True).stdout)
            if len(info["blocks"]) != n + 1:
                sys.exit(f"append_ratio: the append on {n} blocks gave {len(info['blocks'])} blocks")
        ratios, times = [], {n: [] for n in SIZES}
        for r in range(rounds):
            order = SIZES if r % 2 == 0 else SIZES[::-1]
            got = {n: once(n) for n in order}
            for n in SIZES:
                times[n].append(got[n])
            ratios.append(got[3000] / got[10])
        return times, ratios
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


print(f"pic2tool append of one 16 x 16 P2SS block, {rounds} interleaved rounds")
for label, where in (("disk", disk_dir), ("tmpfs", tmpfs_dir)):
    if not os.path.isdir(where):
        print(f"  {label}: {where} is not there, skipped")
        continue
    times, ratios = place(where)
    med = {n: statistics.median(times[n]) * 1e3 for n in SIZES}
    lo, mid, hi = min(ratios), statistics.median(ratios), max(ratios)
    print(f"  {label} ({where}): 10 blocks {med[10]:.2f} ms, 3,000 blocks {med[3000]:.2f} ms (medians)")
    print(f"    ratio per round: min {lo:.2f} / median {mid:.2f} / max {hi:.2f}"
          f"  goal <= 1.5  {'met' if mid <= 1.5 else 'MISSED'}")
PY
