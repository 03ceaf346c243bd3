#!/usr/bin/env bash
# Builds the page into OUT (default build/web): the library's own sources
# compiled by Debian's emscripten into pic2.js + pic2.wasm, beside the
# page's static files.
#   web/build.sh [OUT] [extra emcc flags...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/web}
shift || true
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Debian's emscripten wants its own python3 and node's modules: a python3
# or node found first on the PATH (pyenv, nodesource) breaks its steps.
export PATH=/usr/bin:/bin:$PATH
export NODE_PATH=/usr/share/nodejs
# Its cache must be writable; Debian ships the system libraries prebuilt, so
# a tree of links to them saves building them again.
export EM_CACHE=$root/build/emcache
export EM_FROZEN_CACHE=
if [[ ! -e $EM_CACHE/.linked ]]; then
  rm -rf "$EM_CACHE"
  mkdir -p "$EM_CACHE"
  if [[ -d /usr/share/emscripten/cache ]]; then
    cp -rs /usr/share/emscripten/cache/. "$EM_CACHE/"
    rm -f "$EM_CACHE/cache.lock"
  fi
  touch "$EM_CACHE/.linked"
fi

sources=(
  "$root"/pic2lib/*.cpp
  "$root"/codecs/*.cpp
  "$root"/rawcg/rawcg.cpp
  "$root"/platform/fileio.cpp
  "$root"/platform/console.cpp
  "$root"/platform/sjis.cpp
  "$root"/web/glue.cpp
)
exports=(
  pic2_open_memory pic2_close pic2_header pic2_block pic2_block_offset pic2_first_block
  pic2_next_block pic2_palette_count pic2_palette_bits pic2_palette_stated pic2_comment
  pic2_is_prefixed pic2_error pic2_has_codec pic2_canvas_size pic2_decode_rgba pic2_last_error
  pic2_strerror pic2_version pic2_set_saver pic2_write_rgba pic2_set_time
  web_cg_size web_cg_rgba web_utf8_to_sjis web_sink_new web_sink_data web_sink_size
  web_sink_free web_create malloc free
)
list=$(printf "'_%s'," "${exports[@]}")

# The P2SS decoder leaves a line through an exception when its data ends
# or is damaged: catching must be on (emscripten's default aborts instead).
# -msimd128 was measured (make bench-web): no faster, so it is left off and
# browsers without WebAssembly SIMD run the page too.
em++ -std=c++20 -O3 -fexceptions -Wall -Wextra -Werror -I"$root" "${sources[@]}" \
  -o "$out/pic2.js" \
  -sMODULARIZE=1 -sEXPORT_NAME=Pic2Module -sENVIRONMENT=web,worker \
  -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=4GB \
  -sEXPORTED_FUNCTIONS="[${list%,}]" \
  -sEXPORTED_RUNTIME_METHODS="[]" "$@"

for f in index.html app.js worker.js style.css; do
  cp "$root/web/$f" "$out/$f"
done
echo "web: $out"
