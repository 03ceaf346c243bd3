#!/usr/bin/env bash
# Converts the bundled sample pictures into out/.
set -euo pipefail
build=${1:-build/release}
mkdir -p out
"$build/glimcon" -p -oout/ samples/*.BIN -2 samples/*.BIN

# pic2tool: the converter's uncompressed PIC2 files recoded to both
# compressed codecs, checked, and decoded to PNG.
tool="$build/tools/pic2tool"
for bin in samples/*.BIN; do
  name=$(basename "$bin" .BIN)
  "$tool" recode "out/$name.p2" -o "out/$name.p2ss.p2" --codec P2SS
  "$tool" recode "out/$name.p2" -o "out/$name.p2sf.p2" --codec P2SF
  "$tool" verify "out/$name.p2" "out/$name.p2ss.p2" "out/$name.p2sf.p2"
  "$tool" decode "out/$name.p2ss.p2" -o "out/$name.png"
done
"$tool" info out/COFFEE.p2ss.p2
ls -l out
