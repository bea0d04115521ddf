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

    /** Moves a top-level window to a place on the screen in the server's own pixels, as a
        window manager moves a window that it has not framed. */
    void moveWindow (juce::Component& window, juce::Point<int> physical);

    /** Where a top-level window stands on the screen, in the server's own pixels. */
    juce::Point<int> positionOf (juce::Component& window);

    /** Counts from now on the configure events that someone sends to the window (as
        opposed to those the server reports of a real change). */
    void watchSentConfigureEvents (juce::Component& window);
    int sentConfigureEventsSinceWatching();

    //==============================================================================
    /** What a window manager tells the other clients that it runs: a check window of its
        own, named by the root window and, when `namingItself`, by itself too. The root
        window's property is put back as it was when this client goes. */
    void announceWindowManager (bool namingItself);

    /** The manager ends: its check window goes, the root window's property stays. */
    void endWindowManager();

    /** What a manager sets on a window it has taken: WM_STATE (normal), and
        _NET_FRAME_EXTENTS of a frame of no size. */
    void markManaged (juce::Component& window);

private:
    void* display;
    unsigned long checkWindow = 0, watchedWindow = 0;
    int sentConfigureEvents = 0;
    bool rootCheckSaved = false, rootHadCheck = false;
    unsigned long rootCheckBefore = 0;
    JUCE_DECLARE_NON_COPYABLE (OtherXClient)
};

/** The place that JUCE gives a top-level window that stands at `physical` on the server. */
inline juce::Point<int> jucesPlaceFor (juce::Component& window, juce::Point<int> physical)
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const auto physicalBounds = displays.logicalToPhysical (window.getPeer()->getBounds());
    return displays.physicalToLogical (physicalBounds.withPosition (physical)).getPosition();
}

/** Moves the window to `physical` as a window manager would, and runs the message loop until
    JUCE has taken the new place. A window of JUCE's that paints for the first time in a while
    puts itself back where JUCE last knew it, which can undo a move not yet heard of: then
    the move is made again. False after `timeoutMs`. */
bool moveAndWaitForJuce (OtherXClient& mover, juce::Component& window, juce::Point<int> physical, int timeoutMs = 5000);

} // namespace varnibox::test
