# Shell functions, sourced by the tests that need an X server of their own, with or without
# openbox as its window manager: the display the other tests share has no window manager,
# and starting one there would change what those tests see.
#   start_x_server <folder>   starts Xvfb on the first free display from 130 on, sets DISPLAY
#   start_openbox <folder>    starts openbox on it and waits until it manages windows
#   stop_x_server             ends both
# Both return 1 when they cannot start within about ten seconds.

x_server_pid=""
openbox_pid=""

start_x_server()
{
    for n in $(seq 130 199); do
        { [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ]; } && continue
        : >"$1/display"
        Xvfb :$n -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$1/display" >/dev/null 2>&1 &
        x_server_pid=$!
        i=0
        while [ $i -lt 100 ] && kill -0 $x_server_pid 2>/dev/null; do
            if [ -s "$1/display" ]; then
                DISPLAY=:$(cat "$1/display" | tr -d '\n'); export DISPLAY
                return 0
            fi
            sleep 0.1; i=$((i + 1))
        done
        kill $x_server_pid 2>/dev/null; wait $x_server_pid 2>/dev/null   # taken by another run meanwhile
        x_server_pid=""
    done
    return 1
}

start_openbox()
{
    mkdir -p "$1/openbox-home"
    HOME="$1/openbox-home" XDG_CONFIG_HOME="$1/openbox-home" openbox --sm-disable >"$1/openbox.log" 2>&1 &
    openbox_pid=$!
    i=0
    while [ $i -lt 100 ]; do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && return 0
        kill -0 $openbox_pid 2>/dev/null || break
        sleep 0.1; i=$((i + 1))
    done
    cat "$1/openbox.log"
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
