#!/bin/sh
# Runs a test program on an X server of its own under openbox, a reparenting window
# manager: frames around the windows, minimising, placement. The tests that need one read
# VARNIBOX_WINDOW_MANAGER and skip without it; VARNIBOX_WINDOW_MANAGER_PID is openbox's.
# usage: with_window_manager.sh <program> [arguments...]
set -u
. "$(dirname "$0")/../support/own_x_server.sh"

have_x_tools || { echo "Xvfb, openbox, xprop or xdotool is missing; skipping"; exit 77; }

dir=$(mktemp -d /tmp/varnibox-wm-XXXXXX)
trap 'stop_x_server; rm -rf "$dir"' EXIT

start_x_server "$dir" || { echo "no X server could be started"; exit 1; }
start_openbox "$dir" || { echo "openbox did not start"; exit 1; }

VARNIBOX_WINDOW_MANAGER=openbox VARNIBOX_WINDOW_MANAGER_PID=$openbox_pid "$@"
