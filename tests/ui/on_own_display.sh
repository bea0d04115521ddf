#!/bin/sh
# Runs a command on an X server of its own, with the openbox window manager or without
# one, so that its windows, pointer and keyboard focus meet no other test's. The command
# sees VARNIBOX_OWN_DISPLAY=1 (tests that press keys and click for real run only then).
# usage: on_own_display.sh --wm|--no-wm <command> [arguments...]
set -u
mode=$1; shift

for tool in Xvfb xdotool xprop; do
    command -v $tool >/dev/null || { echo "$tool is missing; skipping"; exit 77; }
done
if [ "$mode" = --wm ] && ! command -v openbox >/dev/null; then
    echo "openbox is missing; skipping"; exit 77
fi

# The first free number from 140 on (the lowest ones are what programs fall back to); two
# runs that pick the same number at once find out from the lock file, which names one server.
n=140
xpid=""
wmpid=""
trap '[ -n "$wmpid" ] && kill $wmpid 2>/dev/null; [ -n "$xpid" ] && kill $xpid 2>/dev/null; wait 2>/dev/null' EXIT
while [ $n -lt 200 ]; do
    if [ ! -e /tmp/.X$n-lock ] && [ ! -e /tmp/.X11-unix/X$n ]; then
        Xvfb :$n -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
        xpid=$!
        i=0
        while kill -0 $xpid 2>/dev/null && [ $i -lt 100 ]; do
            if [ "$(tr -d ' ' < /tmp/.X$n-lock 2>/dev/null)" = "$xpid" ] && DISPLAY=:$n xprop -root >/dev/null 2>&1; then
                break 2
            fi
            i=$((i + 1)); sleep 0.1
        done
        kill $xpid 2>/dev/null; wait $xpid 2>/dev/null; xpid=""
    fi
    n=$((n + 1))
done
[ -n "$xpid" ] || { echo "no X server could be started"; exit 1; }
export DISPLAY=:$n

if [ "$mode" = --wm ]; then
    openbox --sm-disable >/dev/null 2>&1 &
    wmpid=$!
    i=0
    until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
        i=$((i + 1)); [ $i -gt 100 ] && { echo "openbox did not start"; exit 1; }
        sleep 0.1
    done
fi

VARNIBOX_OWN_DISPLAY=1 "$@"
