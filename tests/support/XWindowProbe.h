#pragma once

#include <juce_graphics/juce_graphics.h>

#include <optional>
#include <vector>

namespace varnibox::test
{

/** A connection of the test's own to the X server: it sees windows as the server has them,
    whichever client made them, and makes windows inside another client's window, as the
    bridge program does with a plug-in's editor. Errors of its requests (a window gone
    meanwhile) are kept from Xlib's handler; the request then reads as failed.
    (Xlib's macros stay in its source file.) */
class XWindowProbe
{
public:
    using WindowId = unsigned long;

    XWindowProbe();
    ~XWindowProbe();

    bool isOpen() const noexcept   { return display != nullptr; }

    /** JUCE's own connection (an Xlib Display*), or null. */
    static void* jucesDisplay();

    /** A window below another, with its place in the upper one's coordinates. */
    struct Descendant
    {
        WindowId window = 0;
        int depth = 0;                  // 1 for a child
        juce::Rectangle<int> bounds;    // within the window asked about
        bool viewable = false;          // mapped, and so are all above it
        bool inputOnly = false;         // takes input, draws nothing
    };

    /** Every window below `top`, outermost first. */
    std::vector<Descendant> descendantsOf (WindowId top);

    /** The window's parent, or none when the window does not exist. */
    std::optional<WindowId> parentOf (WindowId);

    /** The window's place within its parent and whether it is mapped there; none when the
        window does not exist. */
    std::optional<juce::Rectangle<int>> boundsOf (WindowId);
    bool isMapped (WindowId);

    WindowId rootWindow();

    /** A mapped window of this connection inside `parent`; 0 when that failed. */
    WindowId makeWindowInside (WindowId parent, juce::Rectangle<int> bounds);
    void destroyWindow (WindowId);

    /** Unmaps and maps a window again: everything inside is exposed, to be drawn again. */
    void exposeAgain (WindowId);

private:
    void* display = nullptr;
    JUCE_DECLARE_NON_COPYABLE (XWindowProbe)
};

} // namespace varnibox::test
