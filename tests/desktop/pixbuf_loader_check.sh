#!/usr/bin/env bash
# PIC2 on the desktop, from a staged install: the gdk-pixbuf loader gives
# exactly the pixels of `pic2tool decode --full-range` for every codec and
# depth and for files of several blocks with transparency, from a file and
# fed through GdkPixbufLoader in pieces; damaged files give errors; the
# thumbnailer entry makes a thumbnail; GIO names the files image/x-pic2 by
# their bytes and by their names.
#
#   pixbuf_loader_check.sh PREFIX LIBDIR PIXBUF_CHECK SOURCE_DIR
#
# PREFIX is the staged install prefix (DESTDIR plus the install prefix).
set -euo pipefail

prefix=$1
libdir=$2
check=$3
source_dir=$4

# shellcheck source=SCRIPTDIR/../support/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

library_path_first "$prefix/$libdir"
glimcon="$prefix/bin/glimcon"
pic2tool="$prefix/bin/pic2tool"
module=$(ls "$prefix/$libdir"/gdk-pixbuf-2.0/*/loaders/libpixbufloader-pic2.so)

# gdk-pixbuf's own tools are not instrumented: when the module is (the
# sanitizer build), the sanitizer runtimes the module needs are loaded first.
preload=$(ldd "$check" | awk '/lib(asan|ubsan)\.so/ { printf "%s ", $3 }')
system_tool() {
    if [[ -n "$preload" ]]; then
        LD_PRELOAD="$preload" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$@"
    else
        "$@"
    fi
}

# A loaders cache with the system's loaders and the staged one.
system_dir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
system_tool "$query" "$system_dir"/*.so "$module" >"$work/loaders.cache"
grep -q '"image/x-pic2"' "$work/loaders.cache" || die "the loaders cache has no image/x-pic2 entry"
export GDK_PIXBUF_MODULE_FILE="$work/loaders.cache"

# A MIME database made from the staged package, over the system's.
mkdir -p "$work/data/mime/packages" "$work/home"
cp "$prefix/share/mime/packages/"*.xml "$work/data/mime/packages/"
export XDG_DATA_DIRS="$work/data:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
export XDG_DATA_HOME="$work/home"
update-mime-database "$work/data/mime"

# --- The pictures ---
cd "$work"
"$check" picture plain.png 61 37
"$check" picture holes.png 61 37 holes
"$check" picture badge.png 23 19 holes
"$check" picture lastclear.png 31 17 lastclear
"$check" picture wide.png 70 40

# Every codec at both depths, one block each.
cases=()
for codec in P2BM P2BI P2SS P2SF; do
    for depth in 15 24; do
        "$pic2tool" encode plain.png -o "$codec-$depth.p2" --codec "$codec" --depth "$depth"
        cases+=("$codec-$depth.p2")
    done
done

# The converter's own output.
"$glimcon" -2 "$source_dir/samples/COFFEE.BIN" >/dev/null 2>&1
cases+=(COFFEE.p2)

# Several blocks with transparent colours, a block standing out of the
# picture's first extent (so that some places are uncovered), at both depths.
for depth in 15 24; do
    "$pic2tool" encode holes.png -o "multi-$depth.p2" --codec P2SS --depth "$depth"
    "$pic2tool" append "multi-$depth.p2" badge.png --at 50,30 --codec P2SF
    "$pic2tool" append "multi-$depth.p2" badge.png --at 5,5 --codec P2BM
    cases+=("multi-$depth.p2")
done

# One picture in four bands, one block each, decoded on several threads.
for codec in P2SS P2SF; do
    "$pic2tool" encode holes.png -o "bands-$codec.p2" --codec "$codec" --bands 4
    cases+=("bands-$codec.p2")
done

# Only the very last pixel transparent: RGBA all the same.
"$pic2tool" encode lastclear.png -o lastclear.p2 --codec P2SF --depth 24
cases+=(lastclear.p2)

# A header of 60 x 36 over a block of 70 x 40: the block is cut to the
# canvas, on the last row as on every other.
"$pic2tool" encode wide.png -o wide.p2 --codec P2BM --depth 15
python3 - wide.p2 <<'EOF'
import struct, sys
with open(sys.argv[1], 'r+b') as f:
    f.seek(116)
    f.write(struct.pack('>hh', 60, 36))
EOF
cases+=(wide.p2)

# A picture followed by 64 MiB of nothing (a sparse tail behind the
# terminator): the loader holds none of it.
cp COFFEE.p2 tail.p2
truncate -s +64M tail.p2
cases+=(tail.p2)

# The same behind a 128-byte prefix.
{ head -c 128 /dev/zero; cat multi-24.p2; } >prefixed.p2
cases+=(prefixed.p2)

# A block of a tag no codec knows, between known ones: skipped.
cp multi-15.p2 unknown.p2
offset=$("$pic2tool" info --json unknown.p2 |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["blocks"][1]["offset"])')
printf 'XXXX' | dd of=unknown.p2 bs=1 seek="$offset" conv=notrunc status=none
cases+=(unknown.p2)

for f in "${cases[@]}"; do
    "$pic2tool" decode "$f" -o "$f.ref.png" --full-range --threads 1 2>/dev/null
    pieces=(1 7 64 1000 1000000)
    [[ $f == tail.p2 ]] && pieces=(100000 1000000)
    if "$check" same "$f.ref.png" "$f" "${pieces[@]}"; then
        echo "ok: $f"
    else
        fail "$f does not load with pic2tool's pixels"
    fi
done

# Transparency made it through: the multi-block pictures are RGBA, the
# single opaque blocks RGB (the reference PNGs say which, and `same` checks
# the channels).
python3 - multi-24.p2.ref.png P2SS-24.p2.ref.png <<'EOF' || fail "the references do not show alpha where expected"
import sys
def colour_type(name):
    with open(name, 'rb') as f:
        data = f.read(26)
    return data[25]
assert colour_type(sys.argv[1]) == 6, sys.argv[1]
assert colour_type(sys.argv[2]) == 2, sys.argv[2]
EOF

# --- Damaged files: an error with the library's message, never a crash ---
size=$(stat -c %s multi-24.p2)
for cut in 3 100 130 200 $((size / 2)) $((size - 4)); do
    head -c "$cut" multi-24.p2 >"cut-$cut.p2"
done
# Too short for a header: not recognised as PIC2; the other cuts end too soon.
"$check" fails cut-3.p2 "PIC2 image: format unknown or invalid" || fail cut-3.p2
for f in cut-100.p2 cut-130.p2 cut-200.p2 "cut-$((size / 2)).p2" "cut-$((size - 4)).p2"; do
    "$check" fails "$f" "PIC2 image: " || fail "$f"
    "$check" fails "$f" "ends too soon" || fail "$f"
done
printf 'not a picture at all\n' >text.p2
"$check" fails text.p2 "PIC2 image: format unknown or invalid" || fail "a text file named .p2"

# The pixel limit: the default refuses a header of 8193 x 8192 before
# allocating; the variable lowers it, and a picture exactly at it loads.
cp P2BM-24.p2 huge.p2
python3 - huge.p2 <<'EOF'
import struct, sys
with open(sys.argv[1], 'r+b') as f:
    f.seek(116)
    f.write(struct.pack('>hh', 8193, 8192))
EOF
"$check" fails huge.p2 "8193 x 8192 has 67117056 pixels, more than the limit of 67108864" || fail "the default pixel limit"
PIC2_PIXBUF_MAX_PIXELS=$((61 * 37)) "$check" same P2SS-24.p2.ref.png P2SS-24.p2 4096 ||
    fail "a picture at the pixel limit"
PIC2_PIXBUF_MAX_PIXELS=$((61 * 37 - 1)) "$check" fails P2SS-24.p2 "2257 pixels, more than the limit of 2256" ||
    fail "a picture one pixel over the limit"
# 0 is no limit of no pixels: the default stands.
PIC2_PIXBUF_MAX_PIXELS=0 "$check" same P2SS-24.p2.ref.png P2SS-24.p2 4096 ||
    fail "PIC2_PIXBUF_MAX_PIXELS=0 refuses a picture"
PIC2_PIXBUF_MAX_PIXELS=0 "$check" fails huge.p2 "more than the limit of 67108864" ||
    fail "PIC2_PIXBUF_MAX_PIXELS=0 lifts the default limit"
# Fed in pieces, a header over the limit is refused as soon as it has come,
# before the rest is held.
"$check" early huge.p2 300 "8193 x 8192 has 67117056 pixels" ||
    fail "a header over the limit is held on to"

# --- Memory: a file load reads what the picture needs, not the whole file ---
"$check" reads tail.p2 $((4 << 20)) || fail "loading tail.p2 reads its 64 MiB tail"

# --- The thumbnailer entry, run as a file manager runs it ---
entry="$prefix/share/thumbnailers/pic2.thumbnailer"
grep -q '^MimeType=.*image/x-pic2;' "$entry" || fail "the thumbnailer entry names no image/x-pic2"
# The line is split into words first: the folder may hold spaces.
read -r -a words <<<"$(sed -n 's/^Exec=//p' "$entry")"
uri=$(python3 -c 'import pathlib, sys; print(pathlib.Path(sys.argv[1]).as_uri())' "$work/COFFEE.p2")
argv=()
for w in "${words[@]}"; do
    w=${w//%s/128}
    w=${w//%u/$uri}
    w=${w//%o/$work/thumb.png}
    argv+=("$w")
done
if system_tool "${argv[@]}" && "$check" size thumb.png 128 96; then
    echo "ok: thumbnail"
else
    fail "the thumbnailer made no 128 x 96 thumbnail of COFFEE.p2"
fi

# --- MIME: by the bytes, with and without the prefix, and by the name ---
cp COFFEE.p2 coffee.bin
cp prefixed.p2 prefixed.bin
"$check" type coffee.bin image/x-pic2 || fail "a PIC2 file by its bytes"
"$check" type prefixed.bin image/x-pic2 || fail "a prefixed PIC2 file by its bytes"
"$check" type -n some/picture.p2 image/x-pic2 || fail "a PIC2 file by its name"
"$check" type plain.png image/png || fail "a PNG is still a PNG"

checks_done "all loader checks passed"
