#!/usr/bin/env bash
# Installs the Debian packages that the build needs (only the missing ones),
# then configures and builds into the directory given as first argument;
# further arguments go to cmake. VORN_TARGET, when set, names the one target
# to build instead of all.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$1
shift
# Building, and the appliance simulator (loop devices, ext2 and ext4 images,
# xz, and libfuse3 for its recording block device).
packages=(build-essential cmake ninja-build pkg-config libjson-c-dev
          xz-utils e2fsprogs util-linux mount kmod libfuse3-dev)
# The tests, unless the build leaves them out (-DBUILD_TESTING=OFF, as the
# sample's does): GoogleTest, strace, groff and man for the man pages,
# procps, and the PostgreSQL tools that the database dump of an old system
# runs.
if [[ " $* " != *" -DBUILD_TESTING=OFF "* ]]; then
    packages+=(libgtest-dev googletest procps strace groff-base man-db postgresql)
fi
# A build with Clang (named by CC, CXX or a compiler argument, as the fuzz
# build does) needs it and its sanitizer and libFuzzer runtime.
if [[ "${CC:-} ${CXX:-} $*" == *clang* ]]; then
    packages+=(clang libclang-rt-dev)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake -S . -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" ${VORN_TARGET:+--target "$VORN_TARGET"}
