#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace varnibox
{

/** Keeps JUCE's X events from waiting for the next input while one of these exists.

    JUCE reads its X connection only in a callback that its event loop (or, inside a VST3
    host, the host's run loop) calls when the connection's socket turns readable. Many of
    its other X calls (the XSync that destroys a window, the property and pointer queries
    of its timers) read the socket dry as a side effect and leave the events they read in
    Xlib's queue; the socket then stays quiet until the next event arrives, usually the
    next move of the mouse. Left waiting that way: the Expose of a window under a menu or
    dialog that just closed, a window manager's close request, a resize.

    All instances share one timer that hands whatever waits to JUCE's own callback, as if
    the socket had turned readable. In the standalone program the same timer also has JUCE
    read a top-level window's place again wherever it differs from the server's (see
    XEventQueuePump.cpp). Hold one in each top-level window of ours that may be
    the only one open.  [[ message_thread ]]
*/
class XEventQueuePump
{
public:
    XEventQueuePump();
    ~XEventQueuePump();

    /** Hands events that already wait in the queue to JUCE at once; true when there were any.
        What the timer does, for a caller that knows it has just left some behind. */
    static bool dispatchWaitingEvents();

    /** The timer's period. A closed menu is repainted under it within this much. */
    static constexpr int intervalMs = 15;

private:
    class Ticker;
    juce::SharedResourcePointer<Ticker> ticker;

    JUCE_DECLARE_NON_COPYABLE (XEventQueuePump)
};

} // namespace varnibox
