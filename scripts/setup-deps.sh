#!/usr/bin/env bash
# Installs the Debian packages of the groups named (default: build):
#   build  building and running glimcon and pic2tool (make demo)
#   test   the test suite, its reference scripts and the real-window test
#   fuzz   the libFuzzer harnesses (clang)
#   bench  the benchmarks, their peers, chart and timing tools
#   deb    building the Debian packages (make deb) and checking them
#   web    building the page (emscripten); test adds the browser that tests it
# As root it runs apt-get; otherwise it prints the line to run.
#   scripts/setup-deps.sh [build|test|fuzz|bench|deb|web]...
set -euo pipefail

# One package a line, so that additions merge cleanly.
build=(
  build-essential
  cmake
  pkg-config
  libspng-dev
  libsdl2-dev
  libgdk-pixbuf-2.0-dev
)
test=(
  libgtest-dev
  libgmock-dev
  clang-format
  python3
  emscripten
  chromium
  fonts-ipafont-gothic
  xvfb
  xdotool
  x11-apps
  libgdk-pixbuf2.0-bin
  shared-mime-info
  groff
  netpbm
  pngcheck
  imagemagick
  python3-pil
  file
  xdg-utils
  libglib2.0-bin
  strace
  python3-numpy
  python3-pytest
  python3-setuptools
  python3-wheel
  python3-venv
  python3-pip
  qt6-base-dev
)
web=(
  emscripten
)
fuzz=(
  clang
  libclang-rt-14-dev
  libfuzzer-14-dev
)
bench=(
  libbenchmark-dev
  libqoi-dev
  libwebp-dev
  libjxl-dev
  gnuplot-nox
  hyperfine
  strace
  python3
)

deb=(
  dpkg-dev
  debhelper
  lintian
)

groups=("$@")
((${#groups[@]})) || groups=(build)
packages=()
for g in "${groups[@]}"; do
  case "$g" in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${test[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    deb) packages+=("${deb[@]}") ;;
    web) packages+=("${web[@]}") ;;
    *)
      echo "setup: unknown group '$g' (build, test, fuzz, bench, deb, web)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  [[ " ${missing[*]} " == *" $p "* ]] && continue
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
