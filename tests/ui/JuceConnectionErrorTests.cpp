// Inside a GTK host the process-wide X error handler is the host's, and it ends the program
// on any error it is handed. JUCE's own connection makes requests that can fail in races
// with the window manager (a focus change to a window that is already gone); while a window
// of ours is open they must stay with that connection.

// gtest first: Xlib's macros (None, Bool, Status) break its templates.
#include <gtest/gtest.h>

#include <atomic>

// JUCE's X11 declarations (its display and the Xlib it loads at run time).
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "ui/ScopedXErrorTrap.h"
#include "ui/XEventQueuePump.h"

#include <X11/Xproto.h>

namespace varnibox::test
{
namespace
{

std::atomic<int> hostErrors { 0 };

int countingHostHandler (::Display*, XErrorEvent*)
{
    ++hostErrors;
    return 0;
}

TEST (XEventQueuePump, ErrorsOfJucesConnectionReachNoHostHandlerWhileAWindowOfOursIsOpen)
{
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (display == nullptr)
        GTEST_SKIP() << "no X display";

    auto& x11 = *juce::X11Symbols::getInstance();
    const auto previous = x11.xSetErrorHandler (countingHostHandler);

    // A request that fails (no such window), answered before this returns.
    auto failingRequest = [&]
    {
        x11.xMapWindow (display, (::Window) 0x1fffffff);
        x11.xSync (display, False);
    };

    {
        const XEventQueuePump pump;
        failingRequest();
        EXPECT_EQ (hostErrors.load(), 0) << "an error of JUCE's connection reached the host's handler";
    }

    // Once no window of ours is open, nothing of ours stands between that connection and the
    // host's handler.
    failingRequest();
    EXPECT_EQ (hostErrors.load(), 1);

    x11.xSetErrorHandler (previous);
}

// JUCE checks once whether the server shares images with it by catching the error of an
// MIT-SHM request with a handler of its own: the errors of the request named to the trap
// go on to that handler, the others stay trapped.
TEST (XEventQueuePump, TheErrorsOfTheRequestNamedToTheTrapStillReachTheHandler)
{
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (display == nullptr)
        GTEST_SKIP() << "no X display";

    auto& x11 = *juce::X11Symbols::getInstance();
    hostErrors = 0;
    const auto previous = x11.xSetErrorHandler (countingHostHandler);

    auto failingMap = [&]
    {
        x11.xMapWindow (display, (::Window) 0x1fffffff);
        x11.xSync (display, False);
    };

    {
        ScopedXErrorTrap trap (display, X_MapWindow);
        failingMap();
        EXPECT_EQ (hostErrors.load(), 1);
        EXPECT_TRUE (trap.succeeded());
    }

    {
        ScopedXErrorTrap trap (display, X_UnmapWindow);
        failingMap();
        EXPECT_EQ (hostErrors.load(), 1);
        EXPECT_FALSE (trap.succeeded());
    }

    x11.xSetErrorHandler (previous);
}

} // namespace
} // namespace varnibox::test
