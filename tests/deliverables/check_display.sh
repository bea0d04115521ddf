#!/bin/sh
# tools/check-display.sh, which tools/run.sh runs before the standalone program: it refuses
# a missing or silent display with a message that says so, and passes a working one.
# usage: check_display.sh <source folder>
set -u
check="$1/tools/check-display.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0

expect()    # name, expected status, expected text in stderr (or ""), then the environment changes
{
    name=$1; status=$2; text=$3; shift 3
    env "$@" sh "$check" 2>"$out"
    got=$?
    if [ $got -ne "$status" ] || { [ -n "$text" ] && ! grep -q "$text" "$out"; }; then
        echo "$name: status $got, expected $status with \"$text\"; it said:"; cat "$out"
        failed=1
    fi
}

expect unset  1 "DISPLAY is not set" -u DISPLAY
expect empty  1 "DISPLAY is not set" DISPLAY=
# No server listens on display 4711 here.
expect silent 1 "\":4711\" does not answer" DISPLAY=:4711

if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
    expect working 0 "" DISPLAY="$DISPLAY"
fi

exit $failed
