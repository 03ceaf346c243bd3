#!/usr/bin/env bash
# A C11 program builds against the staged install and runs: the example
# round trip through the pkg-config file and through the CMake package, and
# the example printed in pic2(3).
#
#   example_check.sh DESTDIR PREFIX LIBDIR SOURCE_DIR [EXTRA_CFLAGS]
#
# EXTRA_CFLAGS carries the sanitizer flags of a sanitizer build, whose
# library needs its runtime in the program.
set -euo pipefail

destdir=$1
prefix=$2
libdir=$3
source_dir=$4
extra_cflags=${5:-}
root="$destdir$prefix"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

export LD_LIBRARY_PATH="$root/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
# The pkg-config file names the final prefix; the sysroot puts the staged
# files in its place, as a packager's build would.
export PKG_CONFIG_PATH="$root/$libdir/pkgconfig"
export PKG_CONFIG_SYSROOT_DIR="$destdir"
flags=$(pkg-config --cflags --libs pic2)
[[ "$flags" == *"-I$root/include"* && "$flags" == *"-lpic2"* ]] ||
    fail "pkg-config gives '$flags'"

# shellcheck disable=SC2086 # the flags are words
run_example() {
    local name=$1 source=$2
    mkdir -p "$work/$name.out"
    if cc -std=c11 -Wall -Wextra -Werror -pedantic $extra_cflags -o "$work/$name" "$source" \
        $flags && (cd "$work/$name.out" && "$work/$name" .); then
        echo "ok: $name"
    else
        fail "$name"
    fi
}

run_example roundtrip "$source_dir/examples/roundtrip.c"
# The program must have been linked to the shared library, not a copy.
libraries=$(ldd "$work/roundtrip")
[[ "$libraries" == *"$root/$libdir/libpic2.so"* ]] ||
    fail "the example does not use the installed libpic2.so"
# Eight files, one per codec and depth, each with its one block.
count=$(find "$work/roundtrip.out" -name '*.p2' | wc -l)
[[ "$count" == 8 ]] || fail "the example wrote $count files"

# The manual page's example, as printed.
sed -n '/^\.EX$/,/^\.EE$/p' "$root/share/man/man3/pic2.3" | sed '1d;$d' |
    sed -e 's/\\-/-/g' -e 's/\\e/\\/g' >"$work/manual.c"
run_example manual "$work/manual.c"

# The CMake package: find_package(pic2) and its imported target.
if cmake -S "$source_dir/examples" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$root" \
    -DCMAKE_C_FLAGS="$extra_cflags" >"$work/cmake.log" 2>&1 &&
    cmake --build "$work/cmake-build" >>"$work/cmake.log" 2>&1; then
    mkdir -p "$work/cmake.out"
    (cd "$work/cmake.out" && "$work/cmake-build/roundtrip" .) || fail "the CMake-built example"
    # With the static library installed, its target links without libpic2.so.
    if [[ -e "$root/$libdir/libpic2.a" ]]; then
        (cd "$work/cmake.out" && "$work/cmake-build/roundtrip_static" .) ||
            fail "the example on pic2::pic2_static"
        static_libraries=$(ldd "$work/cmake-build/roundtrip_static")
        [[ "$static_libraries" != *libpic2* ]] || fail "roundtrip_static uses libpic2.so"
    fi
    echo "ok: CMake package"
else
    cat "$work/cmake.log" >&2
    fail "the example does not build with find_package(pic2)"
fi

if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "examples ok"
