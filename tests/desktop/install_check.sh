#!/usr/bin/env bash
# The staged install holds every file a user or packager expects: the
# programs, the shared library with its SONAME, links and only the pic2_
# interface exported, the header, the pkg-config file, the CMake package,
# man pages that render without warnings, the documents, the desktop files
# and the loader module. An install to another prefix writes that prefix
# into the pkg-config file. With the C++ runtime linked in, libpic2.so
# needs nothing but libc (and the dynamic loader); with the programs linked
# to the shared library, they and the loader module need libpic2.so.N.
#
#   install_check.sh BUILD_DIR DESTDIR PREFIX LIBDIR SOVERSION INSTALL_STATIC \
#                    RUNTIME_INSIDE PROGRAMS_SHARED
set -euo pipefail
# shellcheck source=SCRIPTDIR/../support/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

build=$1
destdir=$2
prefix=$3
libdir=$4
soversion=$5
install_static=$6
runtime_inside=$7
programs_shared=$8
root="$destdir$prefix"

expected=(
    bin/glimcon
    bin/pic2tool
    "$libdir/libpic2.so.$soversion"
    "$libdir/libpic2.so"
    include/pic2.h
    "$libdir/pkgconfig/pic2.pc"
    "$libdir/cmake/pic2/pic2Config.cmake"
    "$libdir/cmake/pic2/pic2ConfigVersion.cmake"
    share/man/man1/glimcon.1
    share/man/man1/pic2tool.1
    share/man/man3/pic2.3
    share/bash-completion/completions/pic2tool
    share/bash-completion/completions/glimcon
    share/doc/glimcon/LICENSE
    share/doc/glimcon/README.md
    share/mime/packages/pic2.xml
    share/thumbnailers/pic2.thumbnailer
    share/glimcon/pic2.magic
)
if is_on "$install_static"; then expected+=("$libdir/libpic2.a"); fi
for f in "${expected[@]}"; do
    [[ -e "$root/$f" ]] || fail "$f is not installed"
done
loaders=("$root/$libdir"/gdk-pixbuf-2.0/*/loaders/libpixbufloader-pic2.so)
[[ -f "${loaders[0]}" ]] || fail "the gdk-pixbuf loader is not in gdk-pixbuf's loader folder"

for exe in bin/glimcon bin/pic2tool; do
    [[ -x "$root/$exe" ]] || fail "$exe is not executable"
done

# The shared library: real file, SONAME, and the two links.
lib="$root/$libdir/libpic2.so"
real=$(readlink -f "$lib")
[[ -L "$lib" && -L "$lib.$soversion" && -f "$real" && ! -L "$real" ]] ||
    fail "libpic2.so and libpic2.so.$soversion are not links to the library"
soname=$(readelf -d "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" == "libpic2.so.$soversion" ]] || fail "SONAME is '$soname'"

needed_of() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

# What loading the library costs a C program: only libc, no C++ runtime,
# libgcc_s or libm, by its own entries and by what ldd resolves.
if is_on "$runtime_inside"; then
    while read -r name; do
        case "$name" in
            libc.so.* | ld-linux*.so.*) ;;
            *) fail "libpic2.so needs $name" ;;
        esac
    done < <(needed_of "$real")
    while read -r name _; do
        case "$name" in
            linux-vdso.so.* | libc.so.* | /lib*/ld-linux*.so.* | ld-linux*.so.*) ;;
            *) fail "ldd libpic2.so shows $name" ;;
        esac
    done < <(ldd "$real")
fi

# The programs and the loader module link the shared library, or carry it.
module=$(ls "$root/$libdir"/gdk-pixbuf-2.0/*/loaders/libpixbufloader-pic2.so 2>/dev/null | head -n 1)
for f in "$root/bin/glimcon" "$root/bin/pic2tool" ${module:+"$module"}; do
    if needed_of "$f" | grep -qx "libpic2.so.$soversion"; then
        is_on "$programs_shared" || fail "${f#"$root"/} links libpic2.so.$soversion"
    else
        is_on "$programs_shared" && fail "${f#"$root"/} does not link libpic2.so.$soversion"
    fi
done

# Exported: exactly the functions and objects the public header declares
# (read from the preprocessed header, so that comments do not count).
got=$(nm -D --defined-only "$real" | awk '$2 ~ /^[A-Z]$/ { print $3 }' | sed 's/@.*//' | sort -u)
header_code=$(echo '#include <pic2.h>' | cc -E -P -I"$root/include" -x c -)
# Functions defined inline in the header are the caller's own code.
inline_defs=$(grep -oE 'static inline[^(;]*\bpic2_[a-z0-9_]+\s*\(' <<<"$header_code" |
    grep -oE 'pic2_[a-z0-9_]+' | sort -u)
declared=$(grep -oE '\bpic2_[a-z0-9_]+\s*\(' <<<"$header_code" | sed 's/\s*($//' |
    grep -vxF -f <(echo "${inline_defs:-none}"))
declared_vars=$(grep -oE 'extern[^;(]*\bpic2_[a-z0-9_]+\s*;' <<<"$header_code" |
    grep -oE 'pic2_[a-z0-9_]+')
want=$(printf '%s\n%s\n' "$declared" "$declared_vars" | sed '/^$/d' | sort -u)
if [[ "$got" != "$want" ]]; then
    fail "libpic2 exports other names than the header declares:"
    diff <(echo "$want") <(echo "$got") >&2 || true
fi
if grep -q '^_Z' <<<"$got"; then fail "libpic2 exports C++ names"; fi
[[ -n "$got" ]] || fail "libpic2 exports nothing"

# The loader module exports its two entry points and nothing else.
module_syms=$(nm -D --defined-only "${loaders[0]}" | awk '$2 ~ /^[A-Z]$/ { print $3 }' |
    sed 's/@.*//' | sort -u | tr '\n' ' ')
[[ "$module_syms" == "fill_info fill_vtable " ]] ||
    fail "the loader module exports: $module_syms"

# Man pages render without a warning.
for page in share/man/man1/glimcon.1 share/man/man1/pic2tool.1 share/man/man3/pic2.3; do
    warnings=$(groff -man -ww -Tutf8 -z "$root/$page" 2>&1)
    [[ -z "$warnings" ]] || fail "$page: $warnings"
done

# The pkg-config file follows the install prefix.
grep -qx "prefix=$prefix" "$root/$libdir/pkgconfig/pic2.pc" ||
    fail "pic2.pc does not say prefix=$prefix"
other=$work/other
DESTDIR="$other" cmake --install "$build" --prefix /opt/pic2 >/dev/null
grep -qx "prefix=/opt/pic2" "$other/opt/pic2/$libdir/pkgconfig/pic2.pc" ||
    fail "an install to /opt/pic2 does not say so in pic2.pc"
[[ -e "$other/opt/pic2/include/pic2.h" && -e "$other/opt/pic2/bin/glimcon" ]] ||
    fail "an install to /opt/pic2 is not under /opt/pic2"

checks_done "install layout ok"
