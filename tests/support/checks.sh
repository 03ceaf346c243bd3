# What the shell checks share, sourced at their top (after set -euo
# pipefail): $work, a fresh folder removed when the script ends; fail, which
# tells a failed check and counts it; and checks_done, which ends the script.
# shellcheck shell=bash

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A check the rest cannot go on without.
die() {
    echo "FAIL: $*" >&2
    exit 1
}

# Status 1 after the failures counted, else MESSAGE on standard output.
checks_done() {
    if ((failures > 0)); then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "$1"
}

# A CMake truth value (ON, TRUE, 1) as a test.
is_on() {
    case "$1" in
        ON | on | TRUE | true | 1) return 0 ;;
        *) return 1 ;;
    esac
}

# The folder's libraries before the ones LD_LIBRARY_PATH already names.
library_path_first() {
    export LD_LIBRARY_PATH="$1${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
}
