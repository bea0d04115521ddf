#!/bin/sh
# Started without an X display (none set, then one that does not answer), the standalone
# program says that it needs one and exits with status 1, rather than crashing.
# With DISPLAY empty, X programs fall back to :0; where a server owns :0 on this machine
# the program rightly opens its window there, so that case is only tried where :0 is free.
# usage: standalone_without_display.sh <program>
set -u
program=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
failed=0

for display in "" ":4711"; do
    if [ -z "$display" ] && { [ -e /tmp/.X11-unix/X0 ] || [ -e /tmp/.X0-lock ]; }; then
        echo "DISPLAY=\"\": not tried, an X server owns :0 here"
        continue
    fi
    HOME=$home TMPDIR=$home DISPLAY=$display timeout 60 "$program" >"$home/out.log" 2>&1
    status=$?
    if [ $status -ne 1 ] || ! grep -q "needs an X display" "$home/out.log"; then
        echo "DISPLAY=\"$display\": status $status, expected 1 and a word about the display; it said:"
        cat "$home/out.log"
        failed=1
    fi
done

exit $failed
