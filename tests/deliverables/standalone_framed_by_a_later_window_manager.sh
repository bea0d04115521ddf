#!/bin/sh
# The standalone program started before the window manager, in two sessions. When openbox
# then takes the window it must leave it where it is and put no frame of its own around
# it: the window draws its own title bar, and a second one from the manager would push it
# down by that bar's height, and the saved position with it, session after session.
# Checked by geometry (xwininfo) and by pixels (the strip above the window shows the bare
# screen, no title bar).
# usage: standalone_framed_by_a_later_window_manager.sh <program>
set -u
program=$1
. "$(dirname "$0")/../support/own_x_server.sh"

have_x_tools && command -v xwininfo >/dev/null && command -v import >/dev/null && command -v convert >/dev/null \
    || { echo "Xvfb, openbox, xprop, xdotool, xwininfo or ImageMagick is missing; skipping"; exit 77; }

home=$(mktemp -d /tmp/varnibox-wm-frame-XXXXXX)
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; stop_x_server; rm -rf "$home"' EXIT

start_x_server "$home" || { echo "no X server could be started"; exit 1; }

found_window()
{
    window=$(xdotool search --onlyvisible --name '^VarniboxSynth' 2>/dev/null | head -n 1)
    [ -n "$window" ] || ! kill -0 $pid 2>/dev/null
}

# "x y width height" of the window's content on the screen.
geometry()
{
    xwininfo -id "$window" 2>/dev/null | awk -F: '
        /Absolute upper-left X/ { x = $2 + 0 } /Absolute upper-left Y/ { y = $2 + 0 }
        /Width/ { w = $2 + 0 } /Height/ { h = $2 + 0 }
        END { print x, y, w, h }'
}

# Unchanged for a second: the manager has placed the window (it answers late when busy).
settled_geometry()
{
    last=""; since=$(date +%s); limit=$((since + 60))
    while [ "$(date +%s)" -lt $limit ]; do
        found_window
        now=$(geometry)
        if [ "$now" != "$last" ]; then last=$now; since=$(date +%s); fi
        [ $(($(date +%s) - since)) -ge 2 ] && break
        sleep 0.2
    done
    echo "$last"
}

failed=0
first=""
for session in 1 2; do
    if [ $session = 2 ]; then
        # A new server, without a manager again.
        stop_x_server
        start_x_server "$home" || { echo "no X server could be started"; exit 1; }
    fi
    HOME=$home TMPDIR=$home "$program" >"$home/out.log" 2>&1 &
    pid=$!

    window=""
    wait_until 120 found_window
    [ -n "$window" ] || { echo "session $session: no window named VarniboxSynth appeared"; cat "$home/out.log"; exit 1; }
    before=$(settled_geometry)
    echo "session $session, no manager yet: $before"

    start_openbox "$home" || { echo "openbox did not start"; exit 1; }
    managed() { found_window && xprop -id "$window" WM_STATE 2>/dev/null | grep -q "window state"; }
    wait_until 60 managed || { echo "openbox does not manage the window"; exit 1; }
    after=$(settled_geometry)
    echo "session $session, under openbox: $after"

    if [ "$after" != "$before" ]; then
        echo "session $session: the manager moved the window from ($before) to ($after)"; failed=1
    fi
    if [ $session = 1 ]; then
        first=$before
    elif [ "$before" != "$first" ]; then
        echo "the second session opened at ($before), the first at ($first)"; failed=1
    fi

    # The 20 rows above the window: one colour, the bare screen's, where openbox would put
    # its title bar.
    set -- $after
    if [ "$2" -ge 20 ]; then
        import -display "$DISPLAY" -window root -crop "${3}x20+${1}+$(($2 - 20))" +repage "$home/above.png" 2>/dev/null
        import -display "$DISPLAY" -window root -crop "1x1+0+$(($2 - 20))" +repage "$home/screen.png" 2>/dev/null
        colours=$(convert "$home/above.png" -format %k info: 2>/dev/null)
        strip=$(convert "$home/above.png" -scale 1x1! -format '%[pixel:p{0,0}]' info: 2>/dev/null)
        screen=$(convert "$home/screen.png" -format '%[pixel:p{0,0}]' info: 2>/dev/null)
        if [ "$colours" != 1 ] || [ "$strip" != "$screen" ]; then
            echo "session $session: a title bar above the window ($colours colours, $strip, the screen $screen)"
            cp "$home/above.png" "${TMPDIR:-/tmp}/varnibox-title-bars-session$session.png" 2>/dev/null
            failed=1
        fi
    else
        echo "session $session: the window lies too close to the top to look above it"; failed=1
    fi

    close_through_window_manager $pid '^VarniboxSynth' 180 \
        || { echo "session $session: the program did not end after the close"; cat "$home/out.log"; exit 1; }
    wait $pid
    status=$?
    pid=""
    [ $status -eq 0 ] || { echo "session $session: the program ended with status $status"; cat "$home/out.log"; failed=1; }
done

[ $failed -eq 0 ] && echo "started before the manager: one title bar, the same place in both sessions"
exit $failed
