#!/bin/sh
# The X servers and window managers that the window tests start for themselves must not fail
# those tests for reasons of their own:
# - the server keeps what a client set on it after that client has gone (an X server that
#   resets when its last client leaves also cuts off the clients connecting meanwhile, such
#   as the window manager or the program under test);
# - a manager that has ended is not taken for a running one (it leaves the root window's
#   property behind, naming its check window, which is gone), and the manager started after
#   it is waited for.
# usage: own_x_server_checks.sh
set -u
. "$(dirname "$0")/own_x_server.sh"

have_x_tools || { echo "Xvfb, openbox, xprop or xdotool is missing; skipping"; exit 77; }

dir=$(mktemp -d /tmp/varnibox-own-x-XXXXXX)
trap 'stop_x_server; rm -rf "$dir"' EXIT

start_x_server "$dir" || { echo "no X server could be started"; exit 1; }
failed=0

# The check window that the root names, and whether that window names itself (read here
# with xprop, independently of the functions under test).
named_check_window()
{
    xprop -root -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null | sed -n 's/.*window id # \(0x[0-9a-fA-F]*\).*/\1/p'
}
names_itself()
{
    xprop -id "$1" -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -qi "window id # $1\$"
}

# 1. A property set by a client that has ended is still there a moment later, when no
#    client has been connected in between.
xprop -root -f VARNIBOX_MARK 8s -set VARNIBOX_MARK kept
sleep 1
if ! xprop -root VARNIBOX_MARK 2>/dev/null | grep -q '"kept"'; then
    echo "the server forgot a property of the root window once its last client had left (it reset)"
    failed=1
fi

# 2. A manager that has ended, then another one.
start_openbox "$dir" || { echo "openbox did not start"; exit 1; }
first=$(named_check_window)
kill $openbox_pid; wait $openbox_pid 2>/dev/null; openbox_pid=""
[ "$(named_check_window)" = "$first" ] || echo "note: this openbox removes its check window's name when it ends"
if window_manager_runs; then
    echo "a window manager that has ended ($first) is taken for a running one"
    failed=1
fi
start_openbox "$dir" || { echo "openbox did not start again"; exit 1; }
# (The new manager's check window may have the same id as the old one's: the server gives
# a new client the ids of one that has gone.)
second=$(named_check_window)
if [ -z "$second" ] || ! names_itself "$second"; then
    echo "start_openbox returned before the new manager ran: the root names ${second:-nothing}, which does not name itself"
    failed=1
fi

[ $failed -eq 0 ] && echo "the server keeps its state between clients; an ended manager is told from a running one"
exit $failed
