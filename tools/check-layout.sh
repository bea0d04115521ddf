#!/bin/sh
# Lists the includes from one of our folders into another, and fails on any that points up
# a tier. Each top-level folder is one tier (the README's layout section says what each
# holds); a file may include its own tier and those below it.
# usage: tools/check-layout.sh [source-root]
set -eu
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# folder tier, lowest first. Tests, benchmarks and tools stand above every tier.
tiers="
base 1
engine 2
graph 3
outofprocess 4
processor 5
ui 6
deliverables 7
companions 7
"
# The one include allowed to point up: JUCE asks the processor to create its editor.
allowed="processor/QuadrixFilter.cpp -> ui/VarniboxAudioProcessorEditor.h"

unplaced=$(find . -mindepth 2 \( -name '*.h' -o -name '*.cpp' -o -name '*.inl' -o -name '*.c' \) \
               -not -path './.git/*' -not -path './build*' -not -path './tests/*' \
               -not -path './bench/*' -not -path './tools/*' \
           | cut -d/ -f2 | sort -u | while read -r folder; do
                 echo "$tiers" | grep -q "^$folder " || echo "$folder"
             done)
if [ -n "$unplaced" ]; then
    echo "folders with code but no tier (add them to tools/check-layout.sh and the README):" $unplaced
    exit 1
fi

folders=$(echo "$tiers" | awk 'NF { print $1 }')
# shellcheck disable=SC2086
grep -rH --include='*.h' --include='*.cpp' --include='*.inl' --include='*.c' \
     '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/[^"]*"' $folders 2>/dev/null \
| sed 's/^\([^:]*\):[^"]*"\([^"]*\)".*/\1 \2/' \
| awk -v tiers="$tiers" -v allowed="$allowed" '
    BEGIN {
        n = split (tiers, lines, "\n")
        for (i = 1; i <= n; ++i) if (split (lines[i], f, " ") == 2) tier[f[1]] = f[2]
    }
    {
        split ($1, a, "/"); split ($2, b, "/")
        from = a[1]; to = b[1]
        if (from == to || !(to in tier)) next
        pairs[from " -> " to]++
        if (tier[to] > tier[from] && ($1 " -> " $2) != allowed) {
            print "points up: " $1 " -> " $2 " (tier " tier[from] " includes tier " tier[to] ")"
            bad++
        }
    }
    END {
        for (p in pairs) printf "%4d  %s\n", pairs[p], p | "sort -k2"
        close ("sort -k2")
        if (bad) { print bad " include(s) point up a tier"; exit 1 }
        print "every include points to the same or a lower tier (allowed: " allowed ")"
    }'
