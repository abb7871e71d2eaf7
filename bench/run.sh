#!/usr/bin/env bash
# Benchmarks, run by hand as root (never by the tests). Each pair of commands
# runs side by side, alternating, BENCH_REPS times (default 5); the best wall
# time of each counts, and the line shows their ratio:
#   vorn-mkpatch on a 100 MiB file against cksum on it (wall; and CPU, ten
#   runs in a row, which the carry-less multiplication leaves to the copy
#   out of the page cache);
#   the manifest check (VLIBCChecksumVerify) of that file against cksum;
#   the updater's staging (UPDTPostAction, decompression forced) of a
#   100 MiB and a 1 GiB root archive against "xz -cd" of it (wall and CPU);
# and the peak resident size of the process running the staging.
#
# The appliance's cksum takes "-o 3"; the build machine's does not. The
# check and the staging therefore run in a private mount namespace with a
# stand-in bind-mounted over /usr/bin/cksum that drops "-o 3" and runs the
# real cksum (GNU cksum without options prints the same POSIX checksum).
#
# Usage: bash bench/run.sh [BUILD_DIR]   (default build-bench, Release)
# The data (about 3 GiB) is made once under BENCH_DIR (default
# /var/tmp/vorn-bench) and kept for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $EUID -ne 0 ]]; then
    echo "bench/run.sh: needs root, for the private mount namespace" >&2
    exit 1
fi
build=$(realpath -m "${1:-build-bench}")
data=${BENCH_DIR:-/var/tmp/vorn-bench}
reps=${BENCH_REPS:-5}

if [[ -z ${VORN_BENCH_INSIDE:-} ]]; then
    bash scripts/setup.sh "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    mkdir -p "$data/bin" "$data/image" "$data/volume"
    cp /usr/bin/cksum "$data/bin/cksum.real"
    cat >"$data/bin/cksum" <<EOF
#!/bin/sh
# cksum with the appliance's "-o 3": the POSIX checksum, GNU cksum's default.
[ "\$1" = "-o" ] && [ "\$2" = "3" ] && shift 2
exec "$data/bin/cksum.real" "\$@"
EOF
    chmod 755 "$data/bin/cksum"
    [[ -s $data/image/img ]] || head -c $((100 << 20)) /dev/urandom >"$data/image/img"
    # Root archives: the start of a tar of /usr, as compressible as a system.
    for size in 100M:$((100 << 20)) 1G:$((1 << 30)); do
        name=${size%%:*} bytes=${size#*:}
        mkdir -p "$data/patch$name"
        if [[ ! -s $data/patch$name/hda1.tgz ]]; then
            echo "making the $name root archive (once)..."
            (tar -C / -cf - usr 2>/dev/null || true) | head -c "$bytes" |
                xz -1 -T2 >"$data/patch$name/hda1.tgz"
        fi
    done
    exec unshare -m env VORN_BENCH_INSIDE=1 BENCH_DIR="$data" BENCH_REPS="$reps" \
        bash "$0" "$build"
fi

mount --bind "$data/bin/cksum" /usr/bin/cksum
mkpatch=$build/tools/vorn-mkpatch
bench=$build/bench/vorn-bench
cksum=$data/bin/cksum.real
"$mkpatch" "$data/image" img

# One run of a command line: "wall cpu" in seconds (CPU of the command and
# its children). Its standard output is kept in the file $1.
measure() {
    local TIMEFORMAT='%R %U %S'
    { time bash -c "$2" >"$1"; } 2>&1 | awk '{ print $1, $2 + $3 }'
}

# Runs two command lines side by side; prints "best wall of A, best wall of
# B, best CPU of A, best CPU of B". A's last output is in $data/a.out.
pair() {
    local a=$1 b=$2 i wa=1e9 wb=1e9 ca=1e9 cb=1e9 w c
    for ((i = 0; i < reps; i++)); do
        read -r w c < <(measure "$data/a.out" "$a")
        wa=$(awk -v x="$wa" -v y="$w" 'BEGIN { print (y < x) ? y : x }')
        ca=$(awk -v x="$ca" -v y="$c" 'BEGIN { print (y < x) ? y : x }')
        read -r w c < <(measure /dev/null "$b")
        wb=$(awk -v x="$wb" -v y="$w" 'BEGIN { print (y < x) ? y : x }')
        cb=$(awk -v x="$cb" -v y="$c" 'BEGIN { print (y < x) ? y : x }')
    done
    echo "$wa $wb $ca $cb"
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

echo "best of $reps runs each, side by side; ratio = ours / reference"
read -r a b _ _ < <(pair "'$mkpatch' '$data/image' img" "'$cksum' '$data/image/img'")
printf '%-48s %5s×  (%.3f s / %.3f s)\n' "vorn-mkpatch / cksum, 100 MiB" "$(ratio "$a" "$b")" "$a" "$b"
ten() { echo "for i in 1 2 3 4 5 6 7 8 9 10; do $1 > /dev/null; done"; }
read -r _ _ a b < <(pair "$(ten "'$mkpatch' '$data/image' img")" "$(ten "'$cksum' '$data/image/img'")")
printf '%-48s %5s×  (%.3f s / %.3f s)\n' "vorn-mkpatch / cksum, 10 x 100 MiB, CPU" "$(ratio "$a" "$b")" "$a" "$b"
read -r a b _ _ < <(pair "'$bench' verify '$data/image'" "'$cksum' '$data/image/img'")
printf '%-48s %5s×  (%.3f s / %.3f s)\n' "manifest check / cksum, 100 MiB" "$(ratio "$a" "$b")" "$a" "$b"

for name in 100M 1G; do
    label="${name%?} ${name: -1}iB"
    patch=$data/patch$name
    kib=$(( $(xz --robot -l "$patch/hda1.tgz" | awk '$1 == "totals" { print $5 }') / 1024 ))
    read -r a b ca cb < <(pair "'$bench' stage '$patch' '$data/volume' $kib" \
                               "xz -cd '$patch/hda1.tgz' > '$data/volume/VornUpgrade.tar'")
    peak=$(awk '{ printf "%.1f", $1 / 1024 }' "$data/a.out")
    printf '%-48s %5s×  (%.2f s / %.2f s)\n' "staging / xz -cd, $label, wall" "$(ratio "$a" "$b")" "$a" "$b"
    printf '%-48s %5s×  (%.2f s / %.2f s)\n' "staging / xz -cd, $label, CPU" "$(ratio "$ca" "$cb")" "$ca" "$cb"
    printf '%-48s %5s MiB\n' "peak memory of the staging process, $label" "$peak"
done
