#!/usr/bin/env bash
# Runs every fuzz harness for SECONDS each: first the saved findings and the
# seeds are replayed, then libFuzzer explores from them. New inputs collect in
# BUILD/corpus/HARNESS (not committed); a crash leaves its input in
# BUILD/artifacts/ and fails the run.
# Usage: fuzz/run.sh BUILD SECONDS [HARNESS...]
set -euo pipefail

build=$1
seconds=$2
shift 2
harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
  harnesses=(read_fuzzer codec_fuzzer glimcon_fuzzer tool_fuzzer)
fi
src=$(cd "$(dirname "$0")" && pwd)

mkdir -p "$build/artifacts"
status=0
for h in "${harnesses[@]}"; do
  exe="$build/fuzz/$h"
  work="$build/corpus/$h"
  mkdir -p "$work"
  replay=()
  if [[ -d "$src/regressions/$h" ]]; then
    while IFS= read -r -d '' f; do replay+=("$f"); done < <(find "$src/regressions/$h" -type f -print0)
  fi
  if ((${#replay[@]} > 0)); then
    echo "fuzz: $h: replaying ${#replay[@]} saved findings"
    "$exe" "${replay[@]}" >/dev/null 2>"$build/artifacts/$h.replay.log" || {
      echo "fuzz: $h: a saved finding fails again; see $build/artifacts/$h.replay.log" >&2
      status=1
      continue
    }
  fi
  echo "fuzz: $h for ${seconds}s"
  log="$build/artifacts/$h.log"
  if "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$h-" \
      "$work" "$src/corpus/$h" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$log" | sed "s/^/fuzz: $h: /" || true
  else
    echo "fuzz: $h found a fault; the log is $log, the input $build/artifacts/$h-*" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
done
exit $status
