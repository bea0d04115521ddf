#!/bin/sh
# Builds the benchmark programs and what they run against (test plug-ins, companion
# programs) in an optimised build folder (default: build, the one tools/run.sh makes), then
# runs each and prints its figures beside its comparison: each program prints its own
# ours/reference ratios. Installs missing packages first, as the other commands do.
# usage: bench/run_all.sh [build-folder]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build="$root/$build" ;; esac

sh "$root/tools/install-deps.sh"
# The benchmarks live beside the tests: configure with them, build only what they need.
sh "$root/tools/build.sh" "$build" -DVARNIBOX_BUILD_TESTS=ON -- benchmarks

found=0
for program in "$build"/bench/bench_*; do
    [ -x "$program" ] || continue
    found=1
    echo "=== $(basename "$program")"
    "$program" --benchmark_counters_tabular=true
done
[ $found = 1 ] || { echo "no benchmark programs in $build/bench"; exit 1; }
