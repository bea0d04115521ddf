// The X error trap of our own connections, used from several threads inside a host that has
// its own error handler.

#include "ui/ScopedXErrorTrap.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <dlfcn.h>

namespace varnibox::test
{
namespace
{

/** The same libX11 that JUCE and the trap load at run time. */
struct Xlib
{
    Xlib()
    {
        if (auto* x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL))
        {
            openDisplay = reinterpret_cast<decltype (openDisplay)> (dlsym (x11, "XOpenDisplay"));
            closeDisplay = reinterpret_cast<decltype (closeDisplay)> (dlsym (x11, "XCloseDisplay"));
            mapWindow = reinterpret_cast<decltype (mapWindow)> (dlsym (x11, "XMapWindow"));
            unmapWindow = reinterpret_cast<decltype (unmapWindow)> (dlsym (x11, "XUnmapWindow"));
            sync = reinterpret_cast<decltype (sync)> (dlsym (x11, "XSync"));
            setErrorHandler = reinterpret_cast<decltype (setErrorHandler)> (dlsym (x11, "XSetErrorHandler"));
        }
    }

    bool isUsable() const
    {
        return openDisplay != nullptr && closeDisplay != nullptr && mapWindow != nullptr && unmapWindow != nullptr
            && sync != nullptr && setErrorHandler != nullptr;
    }

    /** A request that fails (no such window), answered before this returns. */
    void fail (Display* d) const
    {
        mapWindow (d, 0x1fffffff);
        sync (d, False);
    }

    /** Another request that fails the same way. */
    void failUnmap (Display* d) const
    {
        unmapWindow (d, 0x1fffffff);
        sync (d, False);
    }

    Display* (*openDisplay) (const char*) = nullptr;
    int (*closeDisplay) (Display*) = nullptr;
    int (*mapWindow) (Display*, Window) = nullptr;
    int (*unmapWindow) (Display*, Window) = nullptr;
    int (*sync) (Display*, Bool) = nullptr;
    XErrorHandler (*setErrorHandler) (XErrorHandler) = nullptr;
};

const Xlib& xlib()
{
    static const Xlib x;
    return x;
}

/** The host's handler: counts the errors it sees, per connection, and how deep it is called. */
struct HostHandler
{
    static int handle (Display* d, XErrorEvent*)
    {
        const std::lock_guard<std::mutex> lock (countsLock);
        ++counts[d];
        return 0;
    }

    static int seen (Display* d)
    {
        const std::lock_guard<std::mutex> lock (countsLock);
        return counts[d];
    }

    /** Whether the handler in force now is this one (without leaving another in place). */
    static bool isInForce()
    {
        const auto current = xlib().setErrorHandler (&handle);
        xlib().setErrorHandler (current);
        return current == &handle;
    }

    HostHandler()  { previous = xlib().setErrorHandler (&handle); }
    ~HostHandler() { xlib().setErrorHandler (previous); }

    XErrorHandler previous = nullptr;
    static inline std::mutex countsLock;
    static inline std::map<Display*, int> counts;
};

/** One step after another across threads, each waited for with a bound. */
class Steps
{
public:
    void reach (int step)
    {
        const std::lock_guard<std::mutex> lock (m);
        reached = std::max (reached, step);
        changed.notify_all();
    }

    bool waitFor (int step)
    {
        std::unique_lock<std::mutex> lock (m);
        return changed.wait_for (lock, std::chrono::seconds (20), [&] { return reached >= step; });
    }

private:
    std::mutex m;
    std::condition_variable changed;
    int reached = 0;
};

struct Connection
{
    Connection() : display (xlib().openDisplay (nullptr)) {}
    ~Connection()
    {
        if (display != nullptr)
            xlib().closeDisplay (display);
    }

    Display* const display;
};

#define SKIP_WITHOUT_X() \
    if (! xlib().isUsable() || Connection().display == nullptr) GTEST_SKIP() << "needs libX11 and an X display"

// Two traps on two threads that overlap without nesting (the first ends while the second is
// open): each sees only its own connection's errors, the host's handler sees every error of
// the host's connections, once, during and after them, and stays the process's handler
// throughout; after a trap ends, its connection's errors reach the host again.
TEST (ScopedXErrorTrap, TrapsOverlappingOnTwoThreadsLeaveTheHostsHandlerAlone)
{
    SKIP_WITHOUT_X();
    const HostHandler host;
    const Connection hostConnection, first, second;
    ASSERT_NE (first.display, nullptr);
    ASSERT_NE (second.display, nullptr);
    Steps steps;
    std::atomic<bool> firstFailed { false }, secondFailed { false }, firstCleanAtStart { false };

    std::thread a ([&]
    {
        {
            ScopedXErrorTrap trap (first.display);
            firstCleanAtStart = trap.succeeded();
            steps.reach (1);
            steps.waitFor (2);
            xlib().fail (first.display);
            firstFailed = ! trap.succeeded();
        }
        steps.reach (3);
    });

    std::thread b ([&]
    {
        steps.waitFor (1);
        {
            ScopedXErrorTrap trap (second.display);
            steps.reach (2);
            steps.waitFor (4);
            xlib().fail (second.display);
            secondFailed = ! trap.succeeded();
        }
        steps.reach (5);
    });

    ASSERT_TRUE (steps.waitFor (3));
    // The first trap has ended, the second is open.
    EXPECT_TRUE (HostHandler::isInForce());
    xlib().fail (hostConnection.display);
    EXPECT_EQ (HostHandler::seen (hostConnection.display), 1);
    steps.reach (4);

    ASSERT_TRUE (steps.waitFor (5));
    a.join();
    b.join();

    EXPECT_TRUE (firstCleanAtStart);
    EXPECT_TRUE (firstFailed);
    EXPECT_TRUE (secondFailed);
    EXPECT_EQ (HostHandler::seen (first.display), 0);
    EXPECT_EQ (HostHandler::seen (second.display), 0);
    EXPECT_TRUE (HostHandler::isInForce());

    xlib().fail (hostConnection.display);
    xlib().fail (first.display);
    xlib().fail (second.display);
    EXPECT_EQ (HostHandler::seen (hostConnection.display), 2);
    EXPECT_EQ (HostHandler::seen (first.display), 1);
    EXPECT_EQ (HostHandler::seen (second.display), 1);
}

// Traps nested on one connection each see the errors made while they are open, and the
// connection's errors reach the host again only after the outer one ends.
TEST (ScopedXErrorTrap, NestedTrapsOnOneConnectionEndInOrder)
{
    SKIP_WITHOUT_X();
    const HostHandler host;
    const Connection ours;

    {
        ScopedXErrorTrap outer (ours.display);
        {
            ScopedXErrorTrap inner (ours.display);
            EXPECT_TRUE (inner.succeeded());
            xlib().fail (ours.display);
            EXPECT_FALSE (inner.succeeded());
        }
        EXPECT_FALSE (outer.succeeded());

        xlib().fail (ours.display);
        EXPECT_TRUE (HostHandler::isInForce());
    }

    EXPECT_EQ (HostHandler::seen (ours.display), 0);
    xlib().fail (ours.display);
    EXPECT_EQ (HostHandler::seen (ours.display), 1);
}

// Two traps on one connection, each passing on the errors of one request or none, ended in
// either order. An error goes on to the host only when every trap open on the connection
// passes it on (a trap that passes errors on inside another used to hand them to that one,
// which handed them back, until the stack ran out); each trap notes the errors it does not
// pass on; and once both have ended, whatever the order, the connection's errors reach the
// host again (ending the outer first used to leave the hook installed, swallowing them all).
TEST (ScopedXErrorTrap, NestedTrapsPassOnWhatAllOfThemPassOnAndMayEndInAnyOrder)
{
    SKIP_WITHOUT_X();

    struct Case
    {
        bool outerPasses, innerPasses, outerEndsFirst;
    };

    for (auto c : { Case { false, false, false }, Case { false, true, false }, Case { true, false, false }, Case { true, true, false },
                    Case { false, false, true },  Case { false, true, true },  Case { true, false, true },  Case { true, true, true } })
    {
        SCOPED_TRACE (testing::Message() << "outer passes " << c.outerPasses << ", inner passes " << c.innerPasses
                                         << ", outer ends first " << c.outerEndsFirst);
        const HostHandler host;
        const Connection ours;
        ASSERT_NE (ours.display, nullptr);
        const int before = HostHandler::seen (ours.display);    // a connection may reuse an address
        auto seen = [&] { return HostHandler::seen (ours.display) - before; };

        auto outer = std::make_unique<ScopedXErrorTrap> (ours.display, c.outerPasses ? X_MapWindow : -1);
        auto inner = std::make_unique<ScopedXErrorTrap> (ours.display, c.innerPasses ? X_MapWindow : -1);

        xlib().fail (ours.display);
        EXPECT_EQ (seen(), c.outerPasses && c.innerPasses ? 1 : 0);
        EXPECT_EQ (outer->succeeded(), c.outerPasses);
        EXPECT_EQ (inner->succeeded(), c.innerPasses);

        int expected = seen();
        xlib().failUnmap (ours.display);
        EXPECT_EQ (seen(), expected) << "an error that no trap passes on";
        EXPECT_FALSE (outer->succeeded());
        EXPECT_FALSE (inner->succeeded());

        // One of them ends: the other alone decides now.
        auto& remaining = c.outerEndsFirst ? inner : outer;
        (c.outerEndsFirst ? outer : inner).reset();
        const bool remainingPasses = c.outerEndsFirst ? c.innerPasses : c.outerPasses;

        xlib().fail (ours.display);
        EXPECT_EQ (seen(), expected + (remainingPasses ? 1 : 0));
        expected = seen();
        xlib().failUnmap (ours.display);
        EXPECT_EQ (seen(), expected);

        remaining.reset();
        xlib().fail (ours.display);
        xlib().failUnmap (ours.display);
        EXPECT_EQ (seen(), expected + 2) << "errors after both traps ended";
        EXPECT_TRUE (HostHandler::isInForce());
    }
}

} // namespace
} // namespace varnibox::test
