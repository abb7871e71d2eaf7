#!/usr/bin/env bash
# The fuzzers of fuzz/, built with clang into build-fuzz.
#
#   bash scripts/fuzz.sh                     replays each seed corpus once (as CI does)
#   bash scripts/fuzz.sh SECONDS [NAME...]   runs each fuzzer (or the named ones), one
#                                            after another, for SECONDS each
#
# A run starts from the seeds in fuzz/corpus/NAME, which it only reads, and
# keeps the inputs it finds in build-fuzz/corpus/NAME; an input that breaks
# the harness goes to build-fuzz/artifacts/NAME/, the run's output to
# build-fuzz/logs/NAME.log. The harnesses run in their own mount namespace
# (root, or user namespaces, needed).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-fuzz
VORN_TARGET=fuzzers bash scripts/setup.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

if (($# == 0)); then
    cd "$build"
    exec ctest -L fuzz --output-on-failure
fi

seconds=$1
shift
names=("$@")
if ((${#names[@]} == 0)); then
    for f in fuzz/*_fuzz.cpp; do
        f=${f#fuzz/}
        names+=("${f%_fuzz.cpp}")
    done
fi

failed=()
for name in "${names[@]}"; do
    corpus=$build/corpus/$name artifacts=$build/artifacts/$name log=$build/logs/$name.log
    mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
    dict=()
    [[ -f fuzz/$name.dict ]] && dict=(-dict="fuzz/$name.dict")
    echo "fuzzing $name for ${seconds}s (log: $log)"
    if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "${dict[@]}" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1; then
        grep -E '^(stat::number_of_executed_units|stat::new_units_added)|DONE' "$log" | tail -3 || true
    else
        echo "$name: the harness broke, see $log and $artifacts/"
        failed+=("$name")
    fi
done
if ((${#failed[@]})); then
    echo "broken: ${failed[*]}"
    exit 1
fi
