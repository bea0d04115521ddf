#!/bin/sh
# Exits 0 when the X display in DISPLAY answers; otherwise says why on stderr and exits 1.
# The standalone program cannot start without one.
if [ -z "${DISPLAY:-}" ]; then
    echo "No X display: DISPLAY is not set. The standalone program needs one; run it from a" >&2
    echo "desktop session, over ssh -X, or under Xvfb (xvfb-run)." >&2
    exit 1
fi
if ! command -v xdotool >/dev/null 2>&1; then
    echo "Cannot check the X display \"$DISPLAY\": xdotool is missing (sh tools/install-deps.sh installs it)." >&2
    exit 1
fi
if ! xdotool getdisplaygeometry >/dev/null 2>&1; then
    echo "The X display \"$DISPLAY\" does not answer. The standalone program needs one; check that" >&2
    echo "the X server runs and that this user may connect to it (xauth)." >&2
    exit 1
fi
