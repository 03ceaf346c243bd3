#!/usr/bin/env bash
# An install with DESTDIR empty registers itself and `make uninstall` undoes
# it: into a fresh prefix, with gdk-pixbuf's loader cache a scratch copy of
# the system's (GDK_PIXBUF_MODULE_FILE), the install adds the PIC2 loader to
# the cache beside every loader it listed, builds the prefix's MIME
# database, and a .p2 thumbnails; the uninstall leaves no prefix, the cache
# as it was, and PNGs still thumbnail.
#
#   register_check.sh BUILD_DIR LIBDIR UPDATE_CACHES
#
# Skipped (77) in a build configured not to register (UPDATE_CACHES off).
set -euo pipefail
# shellcheck source=SCRIPTDIR/../support/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

build=$1
libdir=$2
if ! is_on "$3"; then
    echo "GLIMCON_UPDATE_CACHES is off in this build: nothing to register"
    exit 77
fi

system_cache=$(pkg-config --variable=gdk_pixbuf_cache_file gdk-pixbuf-2.0)
[[ -f "$system_cache" ]] || die "no loader cache at $system_cache"
cp "$system_cache" "$work/loaders.cache"
modules() { grep -E '^"/' "$1" | sort; }
modules "$work/loaders.cache" >"$work/before"

export GDK_PIXBUF_MODULE_FILE="$work/loaders.cache"
export GLIMCON_INSTALL_RECORD="$work/record.txt"
export GLIMCON_LDCONFIG=true
unset DESTDIR
prefix="$work/prefix"
# Programs and a loader linked to libpic2.so.1 find it there, as ldconfig
# would let them under /usr/local.
library_path_first "$prefix/$libdir"

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; die "the install"; }
loader=$(find "$prefix" -name libpixbufloader-pic2.so 2>/dev/null | head -n 1)
[[ -n "$loader" ]] || fail "no loader under the prefix"
modules "$work/loaders.cache" >"$work/after"
# Every loader the cache listed is still there, and this one besides.
if [[ "$(comm -23 "$work/before" "$work/after")" != "" ]]; then
    fail "the install dropped loaders from the cache"
fi
grep -qx "\"$loader\"" "$work/after" || fail "the cache does not list $loader"
grep -q 'image/x-pic2' "$prefix/share/mime/types" 2>/dev/null ||
    fail "the prefix's MIME database does not know image/x-pic2"
grep -q "^file $loader\$" "$work/record.txt" || fail "the record does not name the loader"

# The cache at work: a thumbnail of a converted picture.
"$prefix/bin/glimcon" -2 -o"$work/" "$(dirname "$0")/../../samples/COFFEE.BIN" >/dev/null 2>&1
# The thumbnailer asks GIO for the type: the prefix's data folder is one it
# reads, as /usr/local/share is by default.
XDG_DATA_DIRS="$prefix/share:/usr/local/share:/usr/share" XDG_DATA_HOME="$work/home" \
    gdk-pixbuf-thumbnailer -s 64 "$work/COFFEE.p2" "$work/thumb.png" ||
    fail "no thumbnail of a .p2 after the install"

cmake --build "$build" --target uninstall >"$work/uninstall.log" 2>&1 ||
    { cat "$work/uninstall.log" >&2; fail "the uninstall"; }
[[ ! -e "$prefix" ]] || fail "the uninstall left: $(find "$prefix" | head -n 5 | tr '\n' ' ')"
[[ ! -e "$work/record.txt" ]] || fail "the record is still there"
modules "$work/loaders.cache" >"$work/again"
cmp -s "$work/before" "$work/again" || fail "the cache lists other loaders than before the install"
if [[ -f "$work/thumb.png" ]]; then
    gdk-pixbuf-thumbnailer -s 32 "$work/thumb.png" "$work/again.png" ||
        fail "a PNG does not thumbnail after the uninstall"
fi

checks_done "install registers itself and uninstall undoes it"
