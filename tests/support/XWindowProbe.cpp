// JUCE's X11 declarations (the Xlib it loads at run time).
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "tests/support/XWindowProbe.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/ScopedXErrorTrap.h"

namespace varnibox::test
{
namespace
{

juce::X11Symbols& x11()    { return *juce::X11Symbols::getInstance(); }

::Display* openDisplay()
{
    // JUCE loads Xlib's functions when it opens its own connection.
    if (juce::XWindowSystem::getInstance()->getDisplay() == nullptr)
        return nullptr;

    // This is a second connection of the probe's own, separate from JUCE's, and it is null when
    // JUCE has no display open.
    return x11().xOpenDisplay (nullptr);
}

} // namespace

XWindowProbe::XWindowProbe() : display (openDisplay()) {}

// This is JUCE's own connection, not the probe's.
void* XWindowProbe::jucesDisplay()
{
    return juce::XWindowSystem::getInstance()->getDisplay();
}

XWindowProbe::~XWindowProbe()
{
    // The probe may have no connection at all, so every method checks for null first.
    if (display != nullptr)
        x11().xCloseDisplay (static_cast<::Display*> (display));
}

XWindowProbe::WindowId XWindowProbe::rootWindow()
{
    auto* d = static_cast<::Display*> (display);
    // Without a connection, 0 stands for "no window".
    return d != nullptr ? x11().xDefaultRootWindow (d) : 0;
}

std::optional<XWindowProbe::WindowId> XWindowProbe::parentOf (WindowId window)
{
    auto* d = static_cast<::Display*> (display);

    if (d == nullptr)
        return std::nullopt;

    ScopedXErrorTrap trap (d);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int numChildren = 0;
    // The child list is freed before the result is checked, so it does not leak when the query
    // fails.
    const auto ok = x11().xQueryTree (d, (::Window) window, &root, &parent, &children, &numChildren) != 0;

    if (children != nullptr)
        x11().xFree (children);

    // Either the call or an X error caught by the trap, such as a window that no longer exists,
    // yields no parent.
    if (! ok || ! trap.succeeded())
        return std::nullopt;

    return (WindowId) parent;
}

std::optional<juce::Rectangle<int>> XWindowProbe::boundsOf (WindowId window)
{
    auto* d = static_cast<::Display*> (display);

    if (d == nullptr)
        return std::nullopt;

    ScopedXErrorTrap trap (d);
    XWindowAttributes a {};

    if (x11().xGetWindowAttributes (d, (::Window) window, &a) == 0 || ! trap.succeeded())
        return std::nullopt;

    // Xlib gives x and y relative to the parent window's origin, not to the screen.
    return juce::Rectangle<int> (a.x, a.y, a.width, a.height);
}

bool XWindowProbe::isMapped (WindowId window)
{
    auto* d = static_cast<::Display*> (display);

    if (d == nullptr)
        return false;

    ScopedXErrorTrap trap (d);
    XWindowAttributes a {};
    // An unviewable window (mapped, but under an unmapped ancestor) still counts as mapped here.
    return x11().xGetWindowAttributes (d, (::Window) window, &a) != 0 && trap.succeeded() && a.map_state != IsUnmapped;
}

std::vector<XWindowProbe::Descendant> XWindowProbe::descendantsOf (WindowId top)
{
    std::vector<Descendant> found;
    auto* d = static_cast<::Display*> (display);

    if (d == nullptr)
        return found;

    // Breadth first, each window's place added to its parent's.
    std::vector<Descendant> queue { Descendant { top, 0, {}, true, false } };

    // queue grows while it is walked, which is why it is indexed and not iterated; top itself is
    // never added to found.
    for (size_t next = 0; next < queue.size(); ++next)
    {
        const auto parent = queue[next];
        ScopedXErrorTrap trap (d);
        ::Window root = 0, itsParent = 0, *children = nullptr;
        unsigned int numChildren = 0;

        // A window that vanished is skipped together with its whole subtree.
        if (x11().xQueryTree (d, (::Window) parent.window, &root, &itsParent, &children, &numChildren) == 0)
            continue;

        for (unsigned int i = 0; i < numChildren; ++i)
        {
            XWindowAttributes a {};

            if (x11().xGetWindowAttributes (d, children[i], &a) == 0)
                continue;

            // Offsets add up relative to top: a child at (10, 20) in top with its own child at (5,
            // 5) gives that grandchild bounds starting at (15, 25). Viewable means mapped with
            // every ancestor mapped.
            Descendant child { (WindowId) children[i], parent.depth + 1,
                               juce::Rectangle<int> (a.x, a.y, a.width, a.height) + parent.bounds.getPosition(),
                               a.map_state == IsViewable, a.c_class == InputOnly };
            queue.push_back (child);
            found.push_back (child);
        }

        if (children != nullptr)
            x11().xFree (children);
    }

    return found;
}

XWindowProbe::WindowId XWindowProbe::makeWindowInside (WindowId parent, juce::Rectangle<int> bounds)
{
    auto* d = static_cast<::Display*> (display);

    if (d == nullptr)
        return 0;

    ScopedXErrorTrap trap (d);
    const auto window = x11().xCreateWindow (d, (::Window) parent, bounds.getX(), bounds.getY(),
                                             (unsigned int) bounds.getWidth(), (unsigned int) bounds.getHeight(),
                                             0, CopyFromParent, InputOutput, nullptr, 0, nullptr);
    x11().xMapWindow (d, window);
    // The window is mapped as soon as it is made; 0 means the server refused it.
    return trap.succeeded() ? (WindowId) window : 0;
}

void XWindowProbe::destroyWindow (WindowId window)
{
    if (auto* d = static_cast<::Display*> (display))
    {
        ScopedXErrorTrap trap (d);
        x11().xDestroyWindow (d, (::Window) window);
        // The trap's result is ignored, so destroying a window that has already gone fails
        // silently.
        trap.succeeded();
    }
}

void XWindowProbe::exposeAgain (WindowId window)
{
    if (auto* d = static_cast<::Display*> (display))
    {
        ScopedXErrorTrap trap (d);
        // Unmapping and mapping again makes the server send Expose events for the window once
        // more, so its contents are redrawn.
        x11().xUnmapWindow (d, (::Window) window);
        x11().xMapWindow (d, (::Window) window);
        trap.succeeded();
    }
}

} // namespace varnibox::test
