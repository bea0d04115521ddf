#!/bin/sh
# Runs a command on an X server of its own, with the openbox window manager or without
# one, so that its windows, pointer and keyboard focus meet no other test's. The command
# sees VARNIBOX_OWN_DISPLAY=1 (tests that press keys and click for real run only then).
# --wm-ended: openbox ran on the server and has ended, leaving behind what it announced on
# the root window, as after a user's session switched managers.
# usage: on_own_display.sh --wm|--no-wm|--wm-ended <command> [arguments...]
set -u
. "$(dirname "$0")/../support/own_x_server.sh"
mode=$1; shift

have_x_tools || { echo "Xvfb, openbox, xprop or xdotool is missing; skipping"; exit 77; }

dir=$(mktemp -d /tmp/varnibox-display-XXXXXX)
trap 'stop_x_server; rm -rf "$dir"' EXIT

start_x_server "$dir" || { echo "no X server could be started"; exit 1; }
if [ "$mode" = --wm ] || [ "$mode" = --wm-ended ]; then
    start_openbox "$dir" || { echo "openbox did not start"; exit 1; }
fi
if [ "$mode" = --wm-ended ]; then
    kill $openbox_pid; wait $openbox_pid 2>/dev/null; openbox_pid=""
    window_manager_runs && { echo "openbox still runs"; exit 1; }
fi

VARNIBOX_OWN_DISPLAY=1 "$@"
