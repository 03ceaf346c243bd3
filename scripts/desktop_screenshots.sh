#!/usr/bin/env bash
# Screenshots of a .p2 in Ristretto and in Eye of GNOME, for the README:
# both run under a private Xvfb with the loader, the MIME package and the
# file(1) entry of a staged install (make test-release stages one), and
# nothing of the user's desktop.
#   scripts/desktop_screenshots.sh [PREFIX] [OUT_DIR]
# PREFIX: the staged prefix (build/release/stage/usr/local); OUT_DIR:
# docs/desktop. Needs xvfb, ristretto, eog and imagemagick.
set -euo pipefail
prefix=$(cd "${1:-build/release/stage/usr/local}" && pwd)
out=$(mkdir -p "${2:-docs/desktop}" && cd "${2:-docs/desktop}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
for tool in Xvfb ristretto eog import; do
    command -v "$tool" >/dev/null || { echo "desktop_screenshots: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# The picture: the converter's own output of a sample.
(cd "$work" && "$prefix/bin/glimcon" -2 "$source_dir/samples/PALADIN.BIN" >/dev/null 2>&1) ||
    { echo "desktop_screenshots: glimcon could not convert samples/PALADIN.BIN" >&2; exit 1; }
picture="$work/PALADIN.p2"

# The loader, the MIME type and the magic entry, for these programs only.
module=$(find "$prefix" -name libpixbufloader-pic2.so -print -quit)
[[ -n "$module" ]] || { echo "desktop_screenshots: no loader under $prefix" >&2; exit 1; }
system_dir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
"$query" "$system_dir"/*.so "$module" >"$work/loaders.cache"
mkdir -p "$work/data/mime/packages" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
cp "$prefix/share/mime/packages/"*.xml "$work/data/mime/packages/"
update-mime-database "$work/data/mime"
cp "$prefix/share/glimcon/pic2.magic" "$work/home/.magic"
# Ristretto without its thumbnail bar, which would ask for a thumbnail
# service this bare session lacks.
mkdir -p "$work/home/.config/xfce4/xfconf/xfce-perchannel-xml"
cat >"$work/home/.config/xfce4/xfconf/xfce-perchannel-xml/ristretto.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="ristretto" version="1.0">
  <property name="window" type="empty">
    <property name="thumbnails" type="empty">
      <property name="show" type="bool" value="false"/>
    </property>
    <property name="width" type="int" value="420"/>
    <property name="height" type="int" value="620"/>
  </property>
</channel>
XML
export GDK_PIXBUF_MODULE_FILE="$work/loaders.cache"
export XDG_DATA_DIRS="$work/data:/usr/local/share:/usr/share"
export XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
unset MAGIC DBUS_SESSION_BUS_ADDRESS
export GTK_THEME=Adwaita NO_AT_BRIDGE=1 LANG=C.UTF-8

display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 900x640x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

shoot() {  # name, window title to wait for, program and arguments
    local name=$1 title=$2
    shift 2
    setsid dbus-run-session -- "$@" "$picture" >"$work/$name.log" 2>&1 &
    local pid=$! window=
    for _ in $(seq 100); do
        window=$(xdotool search --onlyvisible --name "$title" 2>/dev/null | tail -n 1) || true
        [[ -n "$window" ]] && break
        sleep 0.1
    done
    [[ -n "$window" ]] || { echo "desktop_screenshots: $name showed no window" >&2; cat "$work/$name.log" >&2; exit 1; }
    sleep 2
    # Ristretto still tells that no thumbnail service answers, in a dialog
    # of its own: it goes, the picture stays.
    local w
    for w in $(xdotool search --onlyvisible --name '^$' 2>/dev/null); do
        [[ "$w" == "$window" ]] && continue
        xdotool getwindowgeometry "$w" | grep -q 'Geometry: [1-9][0-9][0-9]*x[1-9][0-9][0-9]' || continue
        [[ "$(xdotool getwindowgeometry "$w" | sed -n 's/.*Geometry: //p')" == 900x640 ]] && continue
        xdotool windowunmap "$w" 2>/dev/null || true
    done
    sleep 1
    import -window "$window" "$out/$name.png"
    kill -- -"$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if grep -qi 'unsupported' "$work/$name.log"; then
        echo "desktop_screenshots: $name said:" >&2
        cat "$work/$name.log" >&2
        exit 1
    fi
    echo "$out/$name.png"
}
shoot ristretto 'PALADIN.p2' ristretto
shoot eog 'PALADIN.p2' eog
