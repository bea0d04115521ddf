#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace varnibox
{

/** Hands the space bar from a plug-in window to the window that holds the matrix view,
    so that the host's transport still answers it while a plug-in window has the focus.

    Inside the standalone program the editor's peer is ours, and JUCE delivers the key.
    Inside a host the editor is embedded in the host's window, which only X11 reaches:
    the key goes to the host's window as the window manager manages it (not the manager's
    frame around it), and only while that window is on screen. Neither sends it back into
    the window it came from.  [[ message_thread ]]
*/
class KeyForwarder
{
public:
    virtual ~KeyForwarder() = default;

    /** Delivers one press and release of the space bar to the window holding `target`.
        False when that cannot be done (no peer, no display, the same window as `from`, a
        window that is minimised or on another workspace, an X request that failed). */
    virtual bool forwardSpace (juce::Component& target, juce::Component& from) = 0;

    /** Delivers one press and release of the space bar to the host's window that `embedded`
        sits in, for a key that the embedded editor has no use for. False when `embedded` is
        no window inside another program's window (the standalone program, a window of its
        own), or when that window is not on screen or the X request failed. */
    virtual bool forwardSpaceToHost (juce::Component& embedded) = 0;

    /** Through JUCE in the standalone program, through X11 inside a host. */
    static std::unique_ptr<KeyForwarder> createForThisProcess();

    /** The key handed to the target's peer inside this process. */
    static std::unique_ptr<KeyForwarder> createThroughJuce();
    /** The key sent by the X server to the managed window that holds the target. */
    static std::unique_ptr<KeyForwarder> createThroughX11();
};

} // namespace varnibox
