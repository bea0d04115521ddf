#!/bin/sh
# Configures and builds one build folder.
# usage: tools/build.sh <build-folder> [extra cmake arguments...] [-- targets...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1; shift

args=""; targets=""; seen_dashes=0
for a in "$@"; do
    if [ "$a" = "--" ]; then seen_dashes=1; continue; fi
    if [ $seen_dashes = 1 ]; then targets="$targets --target $a"; else args="$args $a"; fi
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $args >/dev/null
cmake --build "$build" --parallel "$(nproc)" $targets
