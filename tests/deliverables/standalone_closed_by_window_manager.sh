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

# Each step waits for its condition with a bound on the clock that a loaded machine does not
# reach (the whole test has ctest's time-out above them).
found_window()
{
    window=$(xdotool search --onlyvisible --name '^VarniboxSynth' 2>/dev/null | head -n 1)
    [ -n "$window" ] || ! kill -0 $pid 2>/dev/null
}
window=""
wait_until 120 found_window
kill -0 $pid 2>/dev/null || { echo "the program exited early:"; cat "$home/out.log"; exit 1; }
[ -n "$window" ] || { echo "no window named VarniboxSynth appeared"; cat "$home/out.log"; exit 1; }

start_openbox "$home" || { echo "openbox did not start"; exit 1; }

# Managed once the manager has given it a WM_STATE (asked of the window found then: JUCE
# may have made its native window anew meanwhile).
managed() { found_window && xprop -id "$window" WM_STATE 2>/dev/null | grep -q "window state"; }
wait_until 60 managed || { echo "openbox does not manage the window"; exit 1; }

close_through_window_manager $pid '^VarniboxSynth' 180 \
    || { echo "the program did not end after the close"; cat "$home/out.log"; exit 1; }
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
