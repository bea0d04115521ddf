// Where a top-level window stands, as our windows read it from the X server to remember it:
// with a window manager only once the manager has taken the window. The tests change what
// the root window tells every client, so they run only on a display of their own.

#include "tests/ui/OtherXClient.h"

#include "tests/support/TestSupport.h"
#include "ui/WindowPlacement.h"
#include "ui/XEventQueuePump.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace varnibox::test
{
namespace
{

bool onOwnDisplay()
{
    return std::getenv ("VARNIBOX_OWN_DISPLAY") != nullptr;
}

/** A plain top-level window with the native title bar, as our plug-in windows have. */
struct ShownWindow
{
    ShownWindow()
    {
        window.setUsingNativeTitleBar (true);
        window.setContentNonOwned (&content, true);
        content.setSize (300, 200);
        window.setTopLeftPosition (150, 100);
        window.setVisible (true);
    }

    ~ShownWindow()
    {
        juce::PopupMenu::dismissAllActiveMenus();
        window.clearContentComponent();
    }

    bool shown()
    {
        return pumpUntil ([this] { return window.isShowing() && window.getPeer() != nullptr; }, 5000);
    }

    juce::ComponentPeer& peer()    { return *window.getPeer(); }

    const XEventQueuePump pump;     // as our windows hold one: the reads of the place leave events in JUCE's queue
    juce::Component content;
    juce::DocumentWindow window { "Placed", juce::Colours::darkgrey, juce::DocumentWindow::allButtons };
};

struct ManagerCase
{
    const char* name;
    bool managerRuns;                               // what the window's place then waits for
    std::function<void (OtherXClient&)> announce;
};

// A manager that has ended leaves the root window's property naming its check window, which
// is gone. Taken for a running one, it would make every window wait for a WM_STATE that
// nobody sets: no place is remembered, an editor's new size waits until its time limit.
TEST (WindowPlacement, TellsAWindowManagerThatEndedFromARunningOne)
{
    if (! onOwnDisplay())
        GTEST_SKIP() << "changes the root window's properties: needs a display of its own (on_own_display.sh)";

    const ManagerCase cases[] = {
        { "a manager that has ended", false, [] (OtherXClient& x) { x.announceWindowManager (true); x.endWindowManager(); } },
        { "another client's window, which does not name itself", false, [] (OtherXClient& x) { x.announceWindowManager (false); } },
        { "a running manager", true, [] (OtherXClient& x) { x.announceWindowManager (true); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        OtherXClient manager;
        ASSERT_TRUE (manager.isOpen());
        ShownWindow w;
        ASSERT_TRUE (w.shown());
        pumpMessages (100);

        c.announce (manager);
        const auto place = WindowPlacement::getPlacedFramePosition (w.peer());

        if (! c.managerRuns)
        {
            ASSERT_TRUE (place.has_value()) << "the window waits to be placed by a manager that does not run";
            EXPECT_EQ (*place, w.window.getPosition());
            continue;
        }

        EXPECT_FALSE (place.has_value()) << "placed before the manager has taken the window";
        manager.markManaged (w.window);
        const auto placed = WindowPlacement::getPlacedFramePosition (w.peer());
        ASSERT_TRUE (placed.has_value()) << "not placed once the manager has taken the window";
        EXPECT_EQ (*placed, w.window.getPosition());
        manager.endWindowManager();
    }
}

} // namespace
} // namespace varnibox::test
