# Shell functions, sourced by the tests that need an X server of their own, with or without
# openbox as its window manager: the display the other tests share has no window manager,
# and starting one there would change what those tests see.
#   start_x_server <folder>   starts Xvfb on the first free display from 130 on, sets DISPLAY
#   start_openbox <folder>    starts openbox on it and waits until it manages windows
#   stop_x_server             ends both
#   window_manager_runs       whether a window manager runs on DISPLAY now
#   wait_until <seconds> <command...>   runs the command until it succeeds; 1 after the bound
#   close_through_window_manager <pid> <window name> <seconds>   Alt+F4 until the program ends
# The two starts return 1 when they cannot start within a minute; a start that fails for a
# reason of the machine's (a display taken meanwhile by another test, a manager that could
# not connect) is tried again first. Every bound counts seconds on the clock, never loop
# rounds: on a loaded machine each round of a loop (each program it starts) can take far
# longer than its own sleep.
#
# The server runs with -noreset. By default an X server resets when its last client leaves,
# and the clients that connect while it does are cut off during their connection set-up: a
# window manager or the program under test, started while a short-lived client (xprop,
# xdotool) of the same test has just ended, then finds no display. A reset also forgets
# what the test set up on the server (atoms, the root window's properties).

x_server_pid=""
openbox_pid=""

start_x_server()
{
    limit=$(($(date +%s) + 60))
    for n in $(seq 130 199); do
        [ "$(date +%s)" -lt $limit ] || break
        { [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ]; } && continue
        : >"$1/display"
        Xvfb :$n -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$1/display" >"$1/xvfb.log" 2>&1 &
        x_server_pid=$!
        while [ "$(date +%s)" -lt $limit ] && kill -0 $x_server_pid 2>/dev/null; do
            # Xvfb names the display once it listens; it must also answer, as ours: a server
            # that lost the display to another one started at the same moment ends instead.
            if [ -s "$1/display" ] && xprop -display ":$n" -root >/dev/null 2>&1 && kill -0 $x_server_pid 2>/dev/null; then
                DISPLAY=:$(tr -d '\n' <"$1/display"); export DISPLAY
                return 0
            fi
            sleep 0.1
        done
        kill $x_server_pid 2>/dev/null; wait $x_server_pid 2>/dev/null   # taken by another run meanwhile
        x_server_pid=""
    done
    cat "$1/xvfb.log" 2>/dev/null
    return 1
}

# A window manager runs when the root window names its check window and that window names
# itself the same way. A manager that has ended leaves the root's property behind, naming a
# window that is gone.
window_manager_runs()
{
    wm_check=$(xprop -root -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null | sed -n 's/.*window id # \(0x[0-9a-fA-F]*\).*/\1/p')
    [ -n "$wm_check" ] && xprop -id "$wm_check" -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -qi "window id # $wm_check\$"
}

start_openbox()
{
    mkdir -p "$1/openbox-home"
    limit=$(($(date +%s) + 60))
    for attempt in 1 2 3; do
        HOME="$1/openbox-home" XDG_CONFIG_HOME="$1/openbox-home" openbox --sm-disable >"$1/openbox.log" 2>&1 &
        openbox_pid=$!
        while [ "$(date +%s)" -lt $limit ]; do
            kill -0 $openbox_pid 2>/dev/null || break
            window_manager_runs && return 0
            sleep 0.1
        done
        kill $openbox_pid 2>/dev/null; wait $openbox_pid 2>/dev/null
        openbox_pid=""
        echo "openbox did not start (attempt $attempt):"; cat "$1/openbox.log"
        [ "$(date +%s)" -lt $limit ] || break
    done
    return 1
}

stop_x_server()
{
    [ -n "$openbox_pid" ] && { kill $openbox_pid 2>/dev/null; wait $openbox_pid 2>/dev/null; }
    [ -n "$x_server_pid" ] && { kill $x_server_pid 2>/dev/null; wait $x_server_pid 2>/dev/null; }
    openbox_pid=""; x_server_pid=""
}

have_x_tools()
{
    command -v Xvfb >/dev/null && command -v openbox >/dev/null && command -v xprop >/dev/null && command -v xdotool >/dev/null
}

wait_until()
{
    wait_limit=$(($(date +%s) + $1)); shift
    until "$@"; do
        [ "$(date +%s)" -lt $wait_limit ] || return 1
        sleep 0.2
    done
}

# Closes a program's window as a user does under openbox, with Alt+F4 on the focused window,
# and waits until the program has ended. A press can go unnoticed (a manager that has just
# started, a window not focused yet), so it is repeated while the window is there; a close
# request repeated is harmless, the program asks once more to quit. 1 after the bound.
close_through_window_manager()
{
    close_pid=$1; close_name=$2; close_limit=$(($(date +%s) + $3)); close_next=0
    while kill -0 "$close_pid" 2>/dev/null; do
        close_now=$(date +%s)
        [ "$close_now" -lt $close_limit ] || return 1
        close_window=$(xdotool search --onlyvisible --name "$close_name" 2>/dev/null | head -n 1)
        if [ -n "$close_window" ] && [ "$close_now" -ge $close_next ]; then
            xdotool windowactivate "$close_window" 2>/dev/null
            if xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | grep -qi "$(printf '0x%x' "$close_window")\$"; then
                xdotool key --clearmodifiers alt+F4
                echo "Alt+F4 on window $close_window"
                close_next=$((close_now + 3))
            fi
        fi
        sleep 0.2
    done
}
