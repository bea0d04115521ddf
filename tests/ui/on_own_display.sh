#!/bin/sh
# Runs a command on an X server of its own, with the openbox window manager or without
# one, so that its windows, pointer and keyboard focus meet no other test's. The command
# sees VARNIBOX_OWN_DISPLAY=1 (tests that press keys and click for real run only then).
# usage: on_own_display.sh --wm|--no-wm <command> [arguments...]
set -u
. "$(dirname "$0")/../support/own_x_server.sh"
mode=$1; shift

have_x_tools || { echo "Xvfb, openbox, xprop or xdotool is missing; skipping"; exit 77; }

dir=$(mktemp -d /tmp/varnibox-display-XXXXXX)
trap 'stop_x_server; rm -rf "$dir"' EXIT

start_x_server "$dir" || { echo "no X server could be started"; exit 1; }
if [ "$mode" = --wm ]; then
    start_openbox "$dir" || { echo "openbox did not start"; exit 1; }
fi

VARNIBOX_OWN_DISPLAY=1 "$@"
