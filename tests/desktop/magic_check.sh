#!/usr/bin/env bash
# `file` and the desktop's MIME lookups name PIC2 files, from a staged
# install: the magic entry gives size and depth for files with and without
# the 128-byte prefix at both depths and the image/x-pic2 type, read through
# -m, through ~/.magic (where file looks for a user's entries) and by
# xdg-mime; GIO and xdg-mime take a .p2, or a PIC2 file of any name, for
# image/x-pic2 and never for the PGM its "P2" resembles, while a real PGM
# stays one.
#
#   magic_check.sh PREFIX LIBDIR
set -euo pipefail

prefix=$1
libdir=$2
# shellcheck source=SCRIPTDIR/../support/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

expect() {  # what, got, wanted
    if [[ "$2" == "$3" ]]; then
        echo "ok: $1"
    else
        fail "$1: '$2' where '$3' was due"
    fi
}

for tool in file gio xdg-mime update-mime-database; do
    command -v "$tool" >/dev/null || die "$tool is not installed"
done

library_path_first "$prefix/$libdir"
pic2tool="$prefix/bin/pic2tool"
magic="$prefix/share/glimcon/pic2.magic"
[[ -f "$magic" ]] || die "no magic entry at $magic"

# Nothing of the caller's: no MAGIC, no desktop, a HOME of our own.
unset MAGIC XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID DISPLAY
export LC_ALL=C
mkdir -p "$work/home" "$work/data/mime/packages" "$work/data-home"
export HOME="$work/home"
cd "$work"

# --- The fixtures: 61 x 37 at 15 and 24 bits, and the same behind a prefix
# that starts like a PGM (file must not stop at it).
python3 -c '
import sys
w, h = 61, 37
sys.stdout.buffer.write(b"P6\n%d %d\n255\n" % (w, h) + bytes((x * 7 + y) % 256 for y in range(h) for x in range(w * 3)))
' >picture.ppm
"$pic2tool" encode picture.ppm -o p15.p2 --depth 15
"$pic2tool" encode picture.ppm -o p24.p2 --depth 24 --codec P2SF
for d in 15 24; do
    { printf 'P2\n'; head -c 125 /dev/zero; cat "p$d.p2"; } >"prefixed$d.p2"
done
printf 'P2\n2 1\n255\n0 255\n' >grey.pgm
cp p24.p2 picture  # no name to go by

# --- file -m with the installed entry alone.
expect "15-bit" "$(file -b -m "$magic" p15.p2)" "PIC2 image data, 61 x 37, 15-bit"
expect "24-bit" "$(file -b -m "$magic" p24.p2)" "PIC2 image data, 61 x 37, 24-bit"
expect "prefixed 15-bit" "$(file -b -m "$magic" prefixed15.p2)" \
    "PIC2 image data, behind a 128-byte prefix, 61 x 37, 15-bit"
expect "prefixed 24-bit" "$(file -b -m "$magic" prefixed24.p2)" \
    "PIC2 image data, behind a 128-byte prefix, 61 x 37, 24-bit"
for f in p15.p2 prefixed24.p2; do
    expect "MIME type of $f" "$(file -b --mime-type -m "$magic" "$f")" image/x-pic2
done
expect "extension" "$(file -b --extension -m "$magic" p15.p2)" p2
# A palette record is told.
python3 - p15.p2 palette.p2 <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
data[99] |= 1
open(sys.argv[2], 'wb').write(data)
PY
expect "palette flag" "$(file -b -m "$magic" palette.p2)" \
    "PIC2 image data, 61 x 37, 15-bit, with palette"
# Text that happens to begin "P2" is not taken for PIC2.
expect "not PIC2" "$(file -b -m "$magic" grey.pgm)" "ASCII text"

# --- As a user installs it: ~/.magic in front of the system's entries.
expect "without the entry" "$(file -b p24.p2)" data
cp "$magic" "$HOME/.magic"
expect "through ~/.magic" "$(file -b picture)" "PIC2 image data, 61 x 37, 24-bit"
expect "a PGM through ~/.magic" "$(file -b grey.pgm)" "Netpbm image data, size = 2 x 1, greymap, ASCII text"
expect "a PPM through ~/.magic" "$(file -b --mime-type picture.ppm)" image/x-portable-pixmap
# Without a desktop, xdg-mime asks file.
expect "xdg-mime by file" "$(xdg-mime query filetype picture)" image/x-pic2
rm "$HOME/.magic"

# --- The MIME package over the system's database, as GIO reads it.
cp "$prefix/share/mime/packages/"*.xml "$work/data/mime/packages/"
update-mime-database "$work/data/mime"
export XDG_DATA_DIRS="$work/data:/usr/local/share:/usr/share"
export XDG_DATA_HOME="$work/data-home"
gio_type() { gio info -a standard::content-type "$1" | sed -n 's/^ *standard::content-type: //p'; }
for f in p15.p2 p24.p2 prefixed15.p2 prefixed24.p2 picture; do
    expect "GIO: $f" "$(gio_type "$f")" image/x-pic2
    expect "xdg-mime under GNOME: $f" "$(XDG_CURRENT_DESKTOP=GNOME xdg-mime query filetype "$f")" \
        image/x-pic2
done
cp prefixed15.p2 prefixed
expect "GIO: prefixed, no name to go by" "$(gio_type prefixed)" image/x-pic2
expect "GIO: a PGM stays a PGM" "$(gio_type grey.pgm)" image/x-portable-graymap
cp grey.pgm grey
expect "GIO: a nameless PGM too" "$(gio_type grey)" image/x-portable-graymap

checks_done "all magic and MIME checks passed"
