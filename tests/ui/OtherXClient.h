#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace varnibox::test
{

/** A client of the X server of its own, as a window manager or a screenshot tool is: what
    it does reaches JUCE only through the server. (Xlib's macros stay in its source file.) */
class OtherXClient
{
public:
    OtherXClient();
    ~OtherXClient();

    bool isOpen() const noexcept   { return display != nullptr; }

    /** What a window manager sends when the user closes a window from its frame; the server
        has passed it on when this returns. */
    void askToClose (juce::Component& window);

    /** The colour of one pixel of the screen, as the X server shows it. */
    juce::uint32 rgbAt (juce::Point<int> onScreen);

    /** How many events wait in the queue of JUCE's own connection (without reading it). */
    static int eventsWaitingInJucesQueue();

private:
    void* display;
    JUCE_DECLARE_NON_COPYABLE (OtherXClient)
};

} // namespace varnibox::test
