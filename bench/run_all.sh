#!/bin/sh
# Runs every benchmark program of a build folder (default: build) and prints each
# result beside its comparison. Each program prints its own ours/reference ratios.
# usage: bench/run_all.sh [build-folder]
set -eu
build=${1:-build}
found=0
for program in "$build"/bench/bench_*; do
    [ -x "$program" ] || continue
    found=1
    echo "=== $(basename "$program")"
    "$program" --benchmark_counters_tabular=true
done
[ $found = 1 ] || { echo "no benchmark programs in $build/bench (build first)"; exit 1; }
