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

# shellcheck source=SCRIPTDIR/../support/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

library_path_first "$root/$libdir"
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

# The manual page's examples, as printed, each a program of its own, run in
# order in one folder (a later one may read what an earlier one wrote).
mkdir -p "$work/manual.out"
awk -v dir="$work" '/^\.EE$/ { open = 0 } open { print > (dir "/manual" n ".c") }
    /^\.EX$/ { open = 1; n++ }' "$root/share/man/man3/pic2.3"
examples=0
for source in "$work"/manual*.c; do
    [[ -e "$source" ]] || continue
    examples=$((examples + 1))
    sed -i -e 's/\\-/-/g' -e 's/\\e/\\/g' "$source"
    name=$(basename "$source" .c)
    # shellcheck disable=SC2086 # the flags are words
    if cc -std=c11 -Wall -Wextra -Werror -pedantic $extra_cflags -o "$work/$name" "$source" \
        $flags && (cd "$work/manual.out" && "$work/$name" >/dev/null); then
        echo "ok: $name"
    else
        fail "the manual's example $examples"
    fi
done
((examples >= 3)) || fail "the manual has $examples examples"

# The version the header and the library give is the one pkg-config knows.
cat >"$work/version.c" <<'PROGRAM'
#include <pic2.h>
#include <stdio.h>
int main(void) {
    printf("%d.%d.%d %s\n", PIC2_VERSION_MAJOR, PIC2_VERSION_MINOR, PIC2_VERSION_PATCH,
           pic2_version());
    return 0;
}
PROGRAM
modversion=$(pkg-config --modversion pic2)
# shellcheck disable=SC2086 # the flags are words
if cc -std=c11 -Wall -Wextra -Werror -pedantic $extra_cflags -o "$work/version" "$work/version.c" \
    $flags; then
    got=$("$work/version")
    [[ "$got" == "$modversion $modversion" ]] ||
        fail "header and library say '$got', pkg-config says $modversion"
else
    fail "the version program does not build"
fi

# The memory decode example composes as pic2tool decode does, full range
# and shifted: every codec at both depths, several blocks with transparent
# pixels, a prefix, and a block of an unknown tag.
pic2tool="$root/bin/pic2tool"
python=/usr/bin/python3 # the system's, which has PIL (python3-pil)
fixtures="$work/decode"
mkdir -p "$fixtures"
# shellcheck disable=SC2086 # the flags are words
if cc -std=c11 -Wall -Wextra -Werror -pedantic $extra_cflags -o "$work/decode_memory" \
    "$source_dir/examples/decode_memory.c" $flags; then
    "$python" - "$fixtures" <<'PROGRAM'
import sys
from PIL import Image
d = sys.argv[1]
for name, (w, h, seed) in {"a": (37, 23, 1), "b": (19, 29, 2)}.items():
    img = Image.new("RGBA", (w, h))
    img.putdata([((x * 37 + seed * 50) % 256, (y * 23 + x) % 256, (x * y * seed) % 256,
                  0 if (x + 2 * y) % 7 == 0 else 255) for y in range(h) for x in range(w)])
    img.save(f"{d}/{name}.png")
PROGRAM
    cases=()
    for codec in P2SS P2SF P2BM P2BI; do
        for depth in 15 24; do
            base="$fixtures/$codec-$depth"
            "$pic2tool" encode "$fixtures/a.png" -o "$base.p2" --codec "$codec" --depth "$depth" \
                --strip 2>/dev/null || fail "encode $codec at depth $depth"
            cases+=("$base.p2")
        done
    done
    multi="$fixtures/multi.p2"
    cp "$fixtures/P2SS-15.p2" "$multi"
    { "$pic2tool" append "$multi" "$fixtures/b.png" --at 30,10 --codec P2SF 2>/dev/null &&
        "$pic2tool" append "$multi" "$fixtures/b.png" --at -5,-3 --codec P2BM 2>/dev/null; } ||
        fail "append"
    cases+=("$multi")
    { head -c 128 /dev/zero; cat "$fixtures/P2SF-24.p2"; } >"$fixtures/prefixed.p2"
    cases+=("$fixtures/prefixed.p2")
    "$python" - "$multi" "$fixtures/unknown.p2" <<'PROGRAM'
import struct, sys
data = open(sys.argv[1], "rb").read()
extra = b"ZZZZ" + struct.pack(">IHhhhhI4x", 26 + 12, 0, 90, 90, 0, 0, 0) + bytes(12)
open(sys.argv[2], "wb").write(data[:-8] + extra + data[-8:])
PROGRAM
    cases+=("$fixtures/unknown.p2")
    for f in "${cases[@]}"; do
        for mode in full shifted; do
            option=--full-range
            shifted=()
            if [[ $mode == shifted ]]; then
                option=--strip
                shifted=(--shifted)
            fi
            if ! "$pic2tool" decode "$f" -o "$f.$mode.png" "$option" 2>/dev/null ||
                ! "$work/decode_memory" "${shifted[@]}" "$f" >"$f.$mode.pam"; then
                fail "decoding $(basename "$f") ($mode)"
                continue
            fi
            "$python" - "$f.$mode.png" "$f.$mode.pam" <<'PROGRAM' ||
import sys
from PIL import Image
want = Image.open(sys.argv[1]).convert("RGBA")
data = open(sys.argv[2], "rb").read()
head, pixels = data.split(b"ENDHDR\n", 1)
fields = dict(line.split(" ", 1) for line in head.decode().splitlines()[1:])
size = (int(fields["WIDTH"]), int(fields["HEIGHT"]))
sys.exit(0 if size == want.size and pixels == want.tobytes() else 1)
PROGRAM
                fail "$(basename "$f") ($mode): the example's pixels differ from pic2tool decode's"
        done
    done
    echo "ok: decode_memory on ${#cases[@]} files"
else
    fail "decode_memory does not build"
fi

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

checks_done "examples ok"
