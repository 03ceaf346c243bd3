#!/usr/bin/env bash
# The installed plugin: in the imageformats folder of the Qt plugin folder
# the build chose, exporting only Qt's entry points and needing no libpic2,
# and found there by a Qt program that links nothing of this project.
#
#   install_check.sh BUILD_DIR QT_PLUGIN_DIR QT_CHECK PIC2TOOL SOURCE_DIR
set -euo pipefail

build=$1
plugin_dir=$2
qt_check=$3
tool=$4
src=$5

# shellcheck source=SCRIPTDIR/../../tests/support/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/checks.sh"

stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >/dev/null
case "$plugin_dir" in
    /*) plugins=$stage$plugin_dir ;;
    *) plugins=$stage/usr/local/$plugin_dir ;;
esac
module=$plugins/imageformats/libqpic2.so
[[ -f "$module" ]] || fail "the plugin is not at $module"

syms=$(nm -D --defined-only "$module" | awk '$2 ~ /^[A-Z]$/ { print $3 }' | sed 's/@.*//' |
    sort -u | tr '\n' ' ')
[[ "$syms" == "qt_plugin_instance qt_plugin_query_metadata_v2 " ]] ||
    fail "the plugin exports: $syms"
for f in "$module" "$qt_check"; do
    if readelf -d "$f" | grep -q 'NEEDED.*libpic2'; then fail "$f needs libpic2"; fi
done

"$tool" encode --from cg "$src/samples/COFFEE.BIN" -o "$work/x.p2"
out=$(QT_PLUGIN_PATH=$plugins "$qt_check" --open "$work/x.p2" 2>&1) || fail "open: $out"
[[ "$out" == "320x240 pic2" ]] || fail "the installed plugin read: $out"

checks_done "qt plugin install ok"
