#!/usr/bin/env bash
# The README's screenshot: a Qt window (qt/tests/pic2_view, which links Qt
# alone) showing a PIC2 file of two blocks, read through the plugin of the
# build tree, on a virtual X screen.
#
#   qt/screenshot.sh BUILD_DIR OUT.png
set -euo pipefail

build=$(realpath "$1")
out=$(realpath -m "$2")
src=$(dirname "$(realpath "$0")")/..
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export SOURCE_DATE_EPOCH=1600000000 LC_ALL=C.UTF-8
tool=$build/tools/pic2tool
"$tool" encode --from cg "$src/samples/COFFEE.BIN" -o "$work/coffee.p2" --codec P2SS \
    --depth 15 --author "glimcon" --text-line "COFFEE.BIN and a badge" \
    --comment "Two blocks: the converted picture, and a round badge appended beside it"
# A badge whose corners are transparent, half over the picture, half beyond it.
convert -size 120x120 xc:none +antialias -depth 8 -fill '#d04020' -draw 'circle 60,60 60,4' \
    -fill white -font DejaVu-Sans-Bold -pointsize 28 -gravity center -annotate 0 'PIC2' "$work/badge.png"
"$tool" append "$work/coffee.p2" "$work/badge.png" --at 250,170 --codec P2SF

xvfb-run -a -s "-screen 0 400x440x24" bash -c "
    QT_QPA_PLATFORM=xcb QT_PLUGIN_PATH='$build/qt/plugins' '$build/qt/tests/pic2_view' \
        '$work/coffee.p2' 4 &
    sleep 2.5
    import -window root '$out'
    wait"
echo "screenshot: $out"
