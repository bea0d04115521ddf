#pragma once

namespace varnibox
{

/** Makes the X server know the window-manager atoms (WM_PROTOCOLS, WM_DELETE_WINDOW, ...)
    before JUCE opens its display. JUCE looks them up only if they exist, once, when it opens
    the display; a program started before the window manager then finds none, its windows
    offer no WM_DELETE_WINDOW, and a manager started later closes such a window by cutting
    the program's X connection (Xlib then ends the process, nothing saved) instead of asking
    the window to close.

    Holds a connection of its own while it exists: a server that loses its last client
    resets and forgets the atoms, so keep this until JUCE's display is open (or, inside a
    host, which keeps its own connection, drop it at once). Does nothing without a display.
    [[ message_thread ]] */
class ScopedWindowManagerAtoms
{
public:
    ScopedWindowManagerAtoms();
    ~ScopedWindowManagerAtoms();

    ScopedWindowManagerAtoms (const ScopedWindowManagerAtoms&) = delete;
    ScopedWindowManagerAtoms& operator= (const ScopedWindowManagerAtoms&) = delete;

private:
    void* display = nullptr;
};

} // namespace varnibox
