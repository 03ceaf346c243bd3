#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks and the
# fuzzers need. As root it runs apt-get; otherwise it prints the line to run.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libspng-dev libqoi-dev libsdl2-dev
  libwebp-dev libjxl-dev gnuplot-nox hyperfine strace
  libclang-rt-14-dev libfuzzer-14-dev
  xvfb xdotool x11-apps python3
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q || echo "setup: apt-get update failed; trying the install with the lists at hand"
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: missing Debian packages; run this, then try again:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
