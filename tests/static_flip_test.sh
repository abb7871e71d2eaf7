#!/usr/bin/env bash
# VORN_STATIC flipped in an existing build directory: the updater is then
# linked against json-c of the new kind (the archive when static, the shared
# library otherwise), as a fresh configure would. Configures a scratch build
# directory each way and reads the updater's link command (nothing is
# compiled).
# Arguments: source directory, C compiler, C++ compiler.
set -euo pipefail
src=$1 cc=$2 cxx=$3
build=$(mktemp -d /tmp/vorn-flip.XXXXXX)
trap 'rm -rf "$build"' EXIT

link_of_updater() {
    cmake -S "$src" -B "$build" -G Ninja -DBUILD_TESTING=OFF -DVORN_STATIC="$1" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
    ninja -C "$build" -t commands updater/updater | tail -n 1
}

status=0
for flag in OFF ON OFF ON; do
    line=$(link_of_updater "$flag")
    if [[ $flag == ON ]]; then want='libjson-c\.a' unwanted='libjson-c\.so'; else want='libjson-c\.so' unwanted='libjson-c\.a'; fi
    if ! grep -q -- "$want" <<<"$line" || grep -q -- "$unwanted" <<<"$line"; then
        echo "FAIL: VORN_STATIC=$flag: the updater is linked with:"
        echo "$line"
        status=1
    fi
done
exit $status
