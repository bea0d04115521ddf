#!/bin/sh
# Installs what is missing, builds, and runs every test: the whole suite in one clang build
# under AddressSanitizer + UndefinedBehaviorSanitizer (the same build carries the fuzz
# targets, which then run for a bounded time against the readers of outside data), and the
# threading stress tests, the bridge client's tests and the bridge program's in a
# ThreadSanitizer build. Each build compiles the JUCE modules once. Prints how long each stage took. Exits non-zero on any failure or report.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

jobs=$(nproc)
timings=$(mktemp)
xvfb=""

stage_name=""
stage_start=0

begin()   # stage name
{
    end_stage
    stage_name=$1
    stage_start=$(date +%s)
    echo "== $stage_name"
}

end_stage()
{
    if [ -n "$stage_name" ]; then
        printf '%6ss  %s\n' "$(( $(date +%s) - stage_start ))" "$stage_name" >>"$timings"
        stage_name=""
    fi
}

finish()
{
    status=$?
    end_stage
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
    echo "== time per stage"
    cat "$timings"
    rm -f "$timings"
    exit $status
}
trap finish EXIT
started=$(date +%s)

# Runs the tests of a build folder with every process's sanitizer reports going to files of
# their own, since a bridge program or scanning worker that a test's client starts writes to
# no terminal; any report is shown and fails the stage, as does a failed test. Each build
# reads the options of its own sanitizers only.
run_tests()   # build folder, what the reports are, further ctest arguments...
{
    build=$1 reported=$2
    shift 2
    reports="$root/$build/sanitizer-reports"
    rm -rf "$reports" && mkdir -p "$reports"
    tests_status=0
    ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan" UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" \
    TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$reports/tsan" \
        ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600 --no-tests=error "$@" \
        || tests_status=$?
    if [ -n "$(ls -A "$reports")" ]; then
        cat "$reports"/*
        echo "$reported"
        exit 1
    fi
    [ $tests_status = 0 ] || exit $tests_status
}

begin "installing packages"
sh tools/install-deps.sh

# Tests that open windows need an X display. -noreset: by default the server resets
# when its last client leaves and drops connections made meanwhile, which a test
# loading one plug-in after another runs into.
if [ -z "${DISPLAY:-}" ]; then
    export DISPLAY=:97
    Xvfb "$DISPLAY" -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb=$!
    sleep 1
fi

# The sanitizers name frames through the symbolizer of the clang that built the tests.
# Without it every report is a list of bare addresses and the suppressions that name a
# function match nothing, so a known leak inside a library fails a test: stop here instead.
symbolizer=$(sh tools/find-symbolizer.sh) || exit 1
export ASAN_SYMBOLIZER_PATH="$symbolizer"
# intercept_tls_get_addr=0: clang 14's runtime takes a thread-local block of a loaded plug-in
# that happens to start 16 bytes into a page for one of glibc 2.19's, reads a size from
# before it, and LeakSanitizer then crashes at exit scanning that range ("Tracer caught
# signal 11"). Whether a block lands there depends on the heap's layout, so any change to
# a test program can set it off. Without the interception such a block is an ordinary heap
# block to the leak checker, found through glibc's own table of the thread's blocks.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_odr_violation=0:intercept_tls_get_addr=0:external_symbolizer_path=$symbolizer"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0:external_symbolizer_path=$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/sanitizers/ubsan.supp:external_symbolizer_path=$symbolizer"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp:external_symbolizer_path=$symbolizer"

begin "build: clang, AddressSanitizer + UndefinedBehaviorSanitizer, tests and fuzz targets"
CC=clang CXX=clang++ sh tools/build.sh build-asan -DVARNIBOX_SANITIZE=address

begin "tests under AddressSanitizer + UndefinedBehaviorSanitizer"
run_tests build-asan "AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer reported the faults above"

begin "fuzzing the state-chunk, preset and store-file readers"
sh tests/fuzz/run.sh "$root/build-asan" 60

begin "build: ThreadSanitizer, the stress and bridge tests, the bridge program and the plug-ins they host"
sh tools/build.sh build-tsan -DVARNIBOX_SANITIZE=thread -- engine_tests graph_tests processor_tests deliverables_tests outofprocess_tests without_pidfds

# The stress tests; the bridge client's threads (connection reader, parameter sender, the
# host's audio thread on the pipe) against the scripted bridge; the bridge program itself
# (a session's worker thread handing over to the message thread, the pipe threads and the
# notifier that takes a plug-in's notifications off them, the stop signal's thread); and
# the reaper of the bridge and scanning processes, with and without pidfds.
begin "stress, bridge client, bridge program and child reaper tests under ThreadSanitizer"
run_tests build-tsan "ThreadSanitizer reported the races above" \
    -R 'Stress|Bridge(Replies|Parameters|AudioPipe|InterruptedWait|Wire|Getters|Handshake|State|Connect|Notifier)|Relaybox|ChildReaper'

end_stage
printf '%6ss  %s\n' "$(( $(date +%s) - started ))" "in all" >>"$timings"
