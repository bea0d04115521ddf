#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace varnibox
{

/** Whether a top-level window stands where it will stay. Without a window manager it does
    as soon as we put it there. Under one it does once the manager has taken it (WM_STATE)
    and told the size of the frame it put around it (where the manager tells frames at all):
    before that the window passes through places it does not keep, such as the corner of a
    frame not yet moved where we asked.  [[ message_thread ]] */
class WindowPlacement
{
public:
    /** Where the top-left corner of the window's frame stands on the screen (the window's
        own corner where it has no frame), read from the X server: JUCE hears of a move by
        the manager only later. Nothing while the window is not placed yet. */
    static std::optional<juce::Point<int>> getPlacedFramePosition (juce::ComponentPeer&);

    /** The window's own area on the screen as the X server has it now, in JUCE's units:
        what JUCE will take at its next configure event. Nothing where it cannot be read. */
    static std::optional<juce::Rectangle<int>> getBoundsOnServer (juce::ComponentPeer&);

    /** Has JUCE paint a top-level window that is about to show, before it shows. JUCE sends
        a window's bounds to the server once more when it makes its first painting image; made
        after the window shows, that image sends the place JUCE has taken from the server in
        the meantime, which under a busy window manager is the corner of a frame the manager
        has yet to move: the window then goes to the corner for good. Made now, it sends the
        place asked for, before the manager sees the window. */
    static void paintBeforeShowing (juce::ComponentPeer&);
};

} // namespace varnibox
