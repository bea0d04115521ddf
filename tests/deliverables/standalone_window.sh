#!/bin/sh
# Starts the standalone program on the X display, waits for its main window,
# takes a screenshot of it and checks that something was drawn.
# usage: standalone_window.sh <program> <screenshot.png>
set -u
program=$1
shot=$2

if [ -z "${DISPLAY:-}" ]; then
    echo "no X display; skipping"
    exit 77
fi

home=$(mktemp -d /tmp/varnibox-standalone-XXXXXX)
HOME=$home TMPDIR=$home "$program" >"$home/out.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$home"' EXIT

window=""
i=0
while [ $i -lt 60 ]; do
    if ! kill -0 $pid 2>/dev/null; then
        echo "the program exited early:"; cat "$home/out.log"; exit 1
    fi
    window=$(xdotool search --onlyvisible --name '^VarniboxSynth' 2>/dev/null | head -n 1)
    [ -n "$window" ] && break
    sleep 0.5
    i=$((i + 1))
done

if [ -z "$window" ]; then
    echo "no window named VarniboxSynth appeared"; cat "$home/out.log"; exit 1
fi

# Give it a few seconds to paint (much longer under the sanitizers).
i=0
while :; do
    import -window "$window" "$shot" 2>/dev/null || { echo "screenshot failed"; exit 1; }
    colours=$(convert "$shot" -format '%k' info:)
    [ "$colours" -ge 2 ] || [ $i -ge 40 ] && break
    sleep 0.5
    i=$((i + 1))
done
size=$(identify -format '%w %h' "$shot")
echo "window $window: ${size}, ${colours} colours"
set -- $size
[ "$1" -ge 100 ] && [ "$2" -ge 50 ] && [ "$colours" -ge 2 ] || { echo "the window looks empty"; exit 1; }
