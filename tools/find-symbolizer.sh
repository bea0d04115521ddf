#!/bin/sh
# Prints the path of the llvm-symbolizer that belongs to the installed clang, after checking
# that it runs; otherwise says what is missing and exits 1.
set -eu

if ! command -v clang >/dev/null 2>&1; then
    echo "find-symbolizer: clang is not installed (run tools/install-deps.sh)" >&2
    exit 1
fi
major=$(clang -dumpversion | cut -d. -f1)
symbolizer=/usr/lib/llvm-$major/bin/llvm-symbolizer

# A symbolizer that cannot start (a broken install) is as bad as none.
if [ ! -x "$symbolizer" ] || ! "$symbolizer" --version >/dev/null 2>&1; then
    echo "find-symbolizer: $symbolizer is missing or does not run; the sanitizers of clang $major" >&2
    echo "could not name the frames of their reports, and suppressions by function name would" >&2
    echo "match nothing. Install Debian's llvm-$major (tools/install-deps.sh does)." >&2
    exit 1
fi
echo "$symbolizer"
