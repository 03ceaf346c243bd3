#!/usr/bin/env bash
# The gdk-pixbuf loader against the library's own decode: a 1024 x 768
# P2SS-15 picture (bench/corpus's castle) loaded through GdkPixbuf with the
# build tree's loader, and decoded by pic2_decode_rgba, in paired rounds
# (bench/loader_speed.c). Prints loader / library as min / median / max.
#   bench/loader_ratio.sh [BUILD_DIR] [ROUNDS] [CODEC-DEPTH]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build/bench}" && pwd)
rounds=${2:-41}
kind=${3:-P2SS-15}
module="$build/lib/libpixbufloader-pic2.so"
for need in "$module" "$build/lib/libpic2.so" "$build/tools/pic2tool"; do
    [[ -e "$need" ]] || { echo "loader_ratio: $need is missing; build it first" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"${CC:-cc}" -O2 -std=c11 -I"$here" -o "$tmp/loader_speed" "$here/bench/loader_speed.c" \
    $(pkg-config --cflags --libs gdk-pixbuf-2.0) -L"$build/lib" -lpic2 -Wl,-rpath,"$build/lib"

"$build/tools/pic2tool" encode "$here/bench/corpus/story_landscape_castle_1024x768.ppm" \
    -o "$tmp/castle.p2" --codec "${kind%-*}" --depth "${kind#*-}" --strip
# A loaders cache that knows only the build tree's loader.
query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
LD_LIBRARY_PATH="$build/lib" "$query" "$module" >"$tmp/loaders.cache"
grep -q '"image/x-pic2"' "$tmp/loaders.cache" ||
    { echo "loader_ratio: the loaders cache has no image/x-pic2 entry" >&2; exit 1; }

# A MIME database that knows the format, over the system's.
mkdir -p "$tmp/data/mime/packages" "$tmp/home"
cp "$here/desktop/pic2-mime.xml" "$tmp/data/mime/packages/"
export XDG_DATA_DIRS="$tmp/data:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}" XDG_DATA_HOME="$tmp/home"
update-mime-database "$tmp/data/mime" >/dev/null 2>&1

echo "gdk-pixbuf loader against pic2_decode_rgba, 1024 x 768 $kind ($(stat -c %s "$tmp/castle.p2") bytes)"
GDK_PIXBUF_MODULE_FILE="$tmp/loaders.cache" LD_LIBRARY_PATH="$build/lib" \
    "$tmp/loader_speed" "$tmp/castle.p2" "$rounds"
