#!/bin/sh
# Runs every fuzz target of a clang AddressSanitizer build for a bounded time, each from a
# fresh corpus seeded with the fixtures it reads. Exits non-zero when a target finds anything.
#   tests/fuzz/run.sh <build folder> [seconds per target, default 60]
set -eu

build=$1
seconds=${2:-60}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run()   # target, seed fixtures...
{
    target=$1; shift
    mkdir -p "$work/$target"
    cp "$@" "$work/$target/"
    echo "fuzzing $target for ${seconds}s"
    (cd "$work" && TMPDIR="$work" "$build/tests/$target" -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=65536 \
        -print_final_stats=1 "$work/$target" 2>"$work/$target.log") || { tail -60 "$work/$target.log"; exit 1; }
    grep -E "^stat::number_of_executed_units" "$work/$target.log" || true
}

run fuzz_state_chunk "$source_dir/tests/fixtures/state-golden.xml"
run fuzz_preset_text "$source_dir/tests/fixtures/presets-five.xml"
run fuzz_store_file "$source_dir/tests/fixtures/store-file.xml"
