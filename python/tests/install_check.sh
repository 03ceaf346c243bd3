#!/usr/bin/env bash
# The package as users get it, each found without PIC2_LIBRARY or the
# source tree: from `cmake --install` into a staged prefix (PYTHONPATH
# names its Python folder; the package finds the library of its own
# install), and from `pip install --no-build-isolation` into a venv made
# with --system-site-packages (Debian's Pillow and numpy; the library comes
# from PIC2_LIBRARY there, as nothing is installed system-wide).
#
#   install_check.sh PYTHON BUILD_DIR PYTHON_DIR PIC2TOOL SOURCE_DIR
set -euo pipefail

python=$1
build=$2
pydir=$3
tool=$4
src=$5

# shellcheck source=SCRIPTDIR/../../tests/support/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/checks.sh"

"$tool" encode --from cg "$src/../samples/COFFEE.BIN" -o "$work/x.p2" --author someone
probe='import pic2, pic2.pillow, PIL.Image; print(PIL.Image.open("x.p2").size); print(pic2.__file__); print(pic2._lib.lib._name)'

# 1. make install into a staged prefix.
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >/dev/null
root=$stage/usr/local
[[ -f "$root/$pydir/pic2/__init__.py" && -f "$root/$pydir/pic2/pillow.py" ]] ||
    fail "the package is not installed under $pydir"
if out=$(cd "$work" && env -u PIC2_LIBRARY -u LD_LIBRARY_PATH PYTHONPATH="$root/$pydir" \
    "$python" -c "$probe" 2>&1); then
    mapfile -t got <<<"$out"
    [[ "${got[0]}" == "(320, 240)" ]] || fail "staged install: size ${got[0]}"
    [[ "${got[1]}" == "$root/$pydir/pic2/__init__.py" ]] || fail "staged install: imported ${got[1]}"
    # lib/ or a multiarch lib/TRIPLET/ (a build configured for /usr)
    staged_lib=$(find "$root" -name libpic2.so.1 | head -n 1)
    [[ "$(readlink -f "${got[2]}")" == "$(readlink -f "$staged_lib")" ]] ||
        fail "staged install: loaded ${got[2]}, not the staged library"
else
    fail "staged install: $out"
fi

# 2. pip into a venv, from a copy of the package (pip builds in the tree
# it is given).
cp -r "$src" "$work/src"
rm -rf "$work/src/build" "$work/src"/*.egg-info
"$python" -m venv --system-site-packages "$work/venv"
if ! log=$(PIP_DISABLE_PIP_VERSION_CHECK=1 "$work/venv/bin/pip" install --no-build-isolation \
    --no-index "$work/src" 2>&1); then
    fail "pip install: $log"
fi
if out=$(cd "$work" && env -u PYTHONPATH PIC2_LIBRARY="$build/lib" "$work/venv/bin/python" \
    -c "$probe" 2>&1); then
    mapfile -t got <<<"$out"
    [[ "${got[0]}" == "(320, 240)" ]] || fail "venv: size ${got[0]}"
    [[ "${got[1]}" == "$work/venv/"*"/site-packages/pic2/__init__.py" ]] ||
        fail "venv: imported ${got[1]}"
else
    fail "venv: $out"
fi

checks_done "python install ok"
