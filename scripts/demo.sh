#!/usr/bin/env bash
# Converts the bundled sample pictures into out/.
set -euo pipefail
build=${1:-build/release}
mkdir -p out
"$build/glimcon" -p -oout/ samples/*.BIN -2 samples/*.BIN
ls -l out
