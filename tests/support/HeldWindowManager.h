#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace varnibox::test
{

/** A reparenting window manager of the test's own, for a display that has none, that does
    what the windows ask for only when the test says so: the way a busy manager does it
    late, while the program goes on.

    It holds each request for a top-level window's place, size or mapping in arrival order.
    A window mapped is put into a frame (its client area 1 pixel from the left and 20 from
    the top) that stands at the screen's corner at first; placing it moves the frame where
    the window asked to be (where its size hints say they give a place; in the middle of the
    screen where they do not), which tells the window nothing, and only then marks the window
    as managed (WM_STATE). A place or size asked for later moves and sizes the frame and the
    window, and tells the window so with a synthetic configure event, as managers do.

    While it runs it is the display's manager (it says so on the root window, with the frame
    extents among what it supports); isRunning() is false where another manager was there
    first. All on the test's thread. */
class HeldWindowManager
{
public:
    HeldWindowManager();
    ~HeldWindowManager();

    bool isRunning() const noexcept;

    static constexpr int frameLeft = 1, frameTop = 20, frameRight = 1, frameBottom = 1;

    /** Takes in what the windows asked for meanwhile; returns how many requests wait. */
    int collect();

    /** Carries out the oldest request that waits: true when there was one. */
    bool doNext();

    /** Carries out every request that waits, and those it sees meanwhile. */
    void doAll();

    /** Whether a window mapped stays in its frame at the screen's corner until placeFramed
        (true), or is placed as soon as it is framed (false, the start). */
    void setPlacesLate (bool);

    /** Moves every frame waiting at the corner to its place. */
    void placeFramed();

    /** How many windows it has put into frames so far. */
    int countFramed() const;

    /** How many places and sizes `window` has asked for since the manager started. */
    int countRequestsOf (juce::Component& window) const;

    /** The sizes `window` has had in its frame, each once, in the order it had them. */
    juce::Array<juce::Point<int>> sizesShown (juce::Component& window) const;

    /** `window`'s own area on the screen, from the server. */
    juce::Rectangle<int> boundsOf (juce::Component& window) const;

    /** Where `window`'s frame stands on the screen, from the server (its own corner when it
        has no frame). */
    juce::Point<int> framePosition (juce::Component& window) const;

    /** The same for a window of another program, by its X window id. */
    juce::Point<int> framePosition (unsigned long xWindow) const;

private:
    struct State;
    std::unique_ptr<State> state;
    JUCE_DECLARE_NON_COPYABLE (HeldWindowManager)
};

} // namespace varnibox::test
