#!/usr/bin/env bash
# The Debian packages from this tree, round trip: make deb (the release
# suite runs inside dpkg-buildpackage), lintian, apt-get install of the
# .debs, a .p2 through GdkPixbuf, file(1) and the programs, then a purge
# after which no file of theirs and no cache entry is left.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(libpic2-1 libpic2-dev pic2-tools gdk-pixbuf-loader-pic2)
out=build/deb
work=$(mktemp -d)
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# Whatever happens, the system is left without the packages.
cleanup() {
    local p
    for p in "${packages[@]}"; do
        if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
            apt-get purge -y -q "$p" >/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

# A round left half done by an earlier run on this machine.
installed=()
for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
        installed+=("$p")
    fi
done
if ((${#installed[@]})); then
    apt-get purge -y -q "${installed[@]}"
fi

# DEB_PREBUILT=1 takes the packages already in build/deb.
[[ -n "${DEB_PREBUILT:-}" ]] || make deb
debs=("$out"/*.deb)
((${#debs[@]} >= ${#packages[@]})) || fail "make deb made ${#debs[@]} packages"

# lintian at its most thorough; the tags the README lists are overridden in
# debian/*.lintian-overrides with their reasons.
lintian -I -E --pedantic --fail-on error,warning,info,pedantic "$out"/*.changes

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q --no-install-recommends "${debs[@]/#/./}"

# The files the packages brought, to check that the purge takes them all.
for d in "${debs[@]}"; do
    dpkg-deb -c "$d" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }'
done | sort -u >"$work/files"

# The programs, from their packages, on the shared library when
# debian/rules links them so.
if grep -q '^PROGRAMS_SHARED = ON' debian/rules; then
    ldd /usr/bin/pic2tool | grep -q 'libpic2\.so\.1 => /usr/lib/' ||
        fail "pic2tool does not use /usr/lib's libpic2.so.1"
fi
ldd "$(readlink -f /usr/lib/*/libpic2.so.1)" | grep -Eq 'libstdc\+\+|libgcc_s|libm\.' &&
    fail "libpic2.so.1 needs more than libc"
cd "$work"
glimcon -2 "$OLDPWD/samples/COFFEE.BIN" >/dev/null 2>&1 || fail "glimcon -2"
[[ -s COFFEE.p2 ]] || fail "glimcon wrote no COFFEE.p2"

# GdkPixbuf, through the system's own loader cache (the trigger of
# libgdk-pixbuf refreshed it) and as a file manager would: a thumbnail.
gdk-pixbuf-thumbnailer -s 128 COFFEE.p2 thumb.png || fail "gdk-pixbuf-thumbnailer on a .p2"
file thumb.png | grep -q 'PNG image data, 128 x 96' || fail "the thumbnail: $(file thumb.png)"
pic2tool decode COFFEE.p2 -o coffee.png || fail "pic2tool decode"
# file(1) with the packaged magic entry, and the MIME database by content.
what=$(file -m /usr/share/glimcon/pic2.magic COFFEE.p2)
[[ "$what" == *"PIC2 image data, 320 x 240, 15-bit"* ]] || fail "file says: $what"
cp COFFEE.p2 coffee.bin
mime=$(gio info -a standard::content-type coffee.bin | sed -n 's/.*standard::content-type: //p')
[[ "$mime" == image/x-pic2 ]] || fail "GIO takes a PIC2 file for '$mime'"
echo "ok: installed packages convert, thumbnail and name a .p2"
cd "$OLDPWD"

apt-get purge -y -q "${packages[@]}"
for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
        fail "$p is still installed"
    fi
done
left=0
while read -r f; do
    if [[ -e "$f" || -L "$f" ]]; then
        echo "left behind: $f" >&2
        left=1
    fi
done <"$work/files"
((left == 0)) || fail "the purge left files behind"
cache=$(pkg-config --variable=gdk_pixbuf_cache_file gdk-pixbuf-2.0)
if grep -q 'pic2' "$cache"; then fail "$cache still names the PIC2 loader"; fi
if grep -rqs 'image/x-pic2' /usr/share/mime/mime.cache /usr/share/mime/types; then
    fail "the MIME database still knows image/x-pic2"
fi
# Other formats still thumbnail.
gdk-pixbuf-thumbnailer -s 64 "$work/thumb.png" "$work/again.png" ||
    fail "gdk-pixbuf-thumbnailer on a PNG after the purge"
echo "ok: packages built, installed, used and purged without a trace"
