#!/bin/sh
# Installs what is missing, builds, and runs every test: the whole suite in a plain
# build and under AddressSanitizer + UndefinedBehaviorSanitizer, a bounded fuzzing run
# of the readers of outside data, and the threading stress tests under ThreadSanitizer.
# Exits non-zero on any failure or report.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

sh tools/install-deps.sh

jobs=$(nproc)

# Tests that open windows need an X display.
if [ -z "${DISPLAY:-}" ]; then
    export DISPLAY=:97
    Xvfb "$DISPLAY" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null || true' EXIT
    sleep 1
fi

echo "== plain build"
sh tools/build.sh build
ctest --test-dir build --output-on-failure --parallel "$jobs" --timeout 300

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_odr_violation=0"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/sanitizers/ubsan.supp"
sh tools/build.sh build-asan -DVARNIBOX_SANITIZE=address
ctest --test-dir build-asan --output-on-failure --parallel "$jobs" --timeout 600

echo "== fuzzing the state-chunk, preset and store-file readers (clang, AddressSanitizer)"
CC=clang CXX=clang++ sh tools/build.sh build-fuzz -DVARNIBOX_SANITIZE=address -DVARNIBOX_BUILD_TESTS=ON \
    -- fuzz_state_chunk fuzz_preset_text fuzz_store_file
sh tests/fuzz/run.sh "$root/build-fuzz" 60

echo "== ThreadSanitizer (stress tests)"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp"
sh tools/build.sh build-tsan -DVARNIBOX_SANITIZE=thread -- engine_tests graph_tests
ctest --test-dir build-tsan --output-on-failure --parallel "$jobs" --timeout 600 -R Stress --no-tests=ignore
