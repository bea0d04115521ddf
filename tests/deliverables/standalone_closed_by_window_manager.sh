#!/bin/sh
# The standalone program started before the window manager, then its window closed through
# the manager (openbox's Alt+F4): that must reach the program as a close request, so it
# saves its state and ends normally. Without one the manager cuts the program's X
# connection, and Xlib ends it with status 1, nothing saved.
# usage: standalone_closed_by_window_manager.sh <program>
set -u
program=$1
. "$(dirname "$0")/../support/own_x_server.sh"

have_x_tools || { echo "Xvfb, openbox, xprop or xdotool is missing; skipping"; exit 77; }

home=$(mktemp -d /tmp/varnibox-wm-close-XXXXXX)
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; stop_x_server; rm -rf "$home"' EXIT

start_x_server "$home" || { echo "no X server could be started"; exit 1; }

HOME=$home TMPDIR=$home "$program" >"$home/out.log" 2>&1 &
pid=$!

window=""
i=0
while [ $i -lt 120 ] && [ -z "$window" ]; do
    kill -0 $pid 2>/dev/null || { echo "the program exited early:"; cat "$home/out.log"; exit 1; }
    window=$(xdotool search --onlyvisible --name '^VarniboxSynth' 2>/dev/null | head -n 1)
    sleep 0.5; i=$((i + 1))
done
[ -n "$window" ] || { echo "no window named VarniboxSynth appeared"; cat "$home/out.log"; exit 1; }

start_openbox "$home" || { echo "openbox did not start"; exit 1; }

# Managed once the manager has given it a WM_STATE.
i=0
until xprop -id "$window" WM_STATE 2>/dev/null | grep -q "window state"; do
    [ $i -lt 100 ] || { echo "openbox does not manage the window"; exit 1; }
    sleep 0.1; i=$((i + 1))
done

# Openbox's Alt+F4 closes the focused window. Pressed again now and then: a program still
# busy starting (slow under the sanitizers) may not have its window focused yet.
i=0
while kill -0 $pid 2>/dev/null; do
    if [ $((i % 50)) -eq 0 ]; then
        [ $i -lt 300 ] || { echo "the program did not end after the close"; cat "$home/out.log"; exit 1; }
        xdotool windowactivate --sync "$window" 2>/dev/null
        xdotool key --clearmodifiers alt+F4
        echo "Alt+F4 at $((i / 10)) s"
    fi
    sleep 0.1; i=$((i + 1))
done
wait $pid
status=$?
pid=""

failed=0
if [ $status -ne 0 ]; then
    echo "the program ended with status $status:"; cat "$home/out.log"; failed=1
fi
settings="$home/.config/VarniboxSynth.settings"
if ! grep -q 'name="filterState"' "$settings" 2>/dev/null; then
    echo "its state was not saved in $settings"; failed=1
fi
[ $failed -eq 0 ] && echo "closed through the window manager: status 0, state saved"
exit $failed
