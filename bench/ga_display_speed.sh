#!/usr/bin/env bash
# Times `glimcon -d` on the simulated board with the PNG screen: the 320 x 480
# sample is 153,600 drawing commands of about ten port operations each.
# Prints the best of several runs, without and with the port trace.
#   bench/ga_display_speed.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build/release}
runs=${2:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
exe="$build/glimcon"
picture="$here/samples/PALADIN.BIN"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

best() {
    local best_ns=0
    for ((i = 0; i < runs; i++)); do
        rm -f "$tmp/trace"
        local t0 t1
        t0=$(date +%s%N)
        env "$@" "$exe" -d -c "$picture" </dev/null
        t1=$(date +%s%N)
        local ns=$((t1 - t0))
        if ((best_ns == 0 || ns < best_ns)); then best_ns=$ns; fi
    done
    echo $((best_ns / 1000000))
}

plain=$(best GLIMCON_BOARD="png:$tmp/screen.png")
traced=$(best GLIMCON_BOARD="png:$tmp/screen.png" GLIMCON_PORT_TRACE="$tmp/trace")
lines=$(wc -l <"$tmp/trace")
echo "glimcon -d, 320 x 480, PNG screen: ${plain} ms (best of $runs)," \
    "$(awk -v ms="$plain" 'BEGIN { printf "%.3f", ms / 1000 }') of the one-second budget"
echo "  with the port trace (${lines} lines): ${traced} ms"
