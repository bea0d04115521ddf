// Where a top-level window stands, as our windows read it from the X server to remember it:
// with a window manager only once the manager has taken the window, and in JUCE's own
// coordinates, rounded as JUCE rounds them. Both tests change what the root window tells
// every client, so they run only on a display of their own.

#include "tests/ui/OtherXClient.h"

#include "tests/support/TestSupport.h"
#include "ui/WindowPlacement.h"
#include "ui/XEventQueuePump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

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

bool atDisplayScaleTwo()
{
    const char* scale = std::getenv ("VARNIBOX_DISPLAY_SCALE");
    return onOwnDisplay() && scale != nullptr && std::strcmp (scale, "2") == 0;
}

// At twice the pixels a window can stand between two of JUCE's coordinates. The place read
// from the server must be the one JUCE keeps for the window, wherever the manager put it:
// the window is later moved to that place, and one pixel off moves it for nothing.
TEST (WindowPlacement, AgreesWithJucesOwnPlaceAtDisplayScaleTwo)
{
    if (! atDisplayScaleTwo())
        GTEST_SKIP() << "needs a desktop at scale 2 of its own (the DisplayScaleTwo test)";

    ASSERT_EQ (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->scale, 2.0) << "the desktop is not at scale 2";

    OtherXClient manager;     // one that puts no frame around the windows
    ASSERT_TRUE (manager.isOpen());
    ShownWindow w;
    ASSERT_TRUE (w.shown());
    manager.announceWindowManager (true);
    manager.markManaged (w.window);

    // Each remainder of a division by 4, each a place of its own to JUCE.
    for (const auto physical : { juce::Point<int> (400, 300), juce::Point<int> (405, 305),
                                 juce::Point<int> (410, 310), juce::Point<int> (415, 315) })
    {
        SCOPED_TRACE ("at " + physical.toString().toStdString() + " on the server");
        ASSERT_NE (jucesPlaceFor (w.window, physical), w.peer().getBounds().getPosition());
        ASSERT_TRUE (moveAndWaitForJuce (manager, w.window, physical)) << "JUCE did not hear of the move";

        const auto placed = WindowPlacement::getPlacedFramePosition (w.peer());
        ASSERT_TRUE (placed.has_value());
        const auto jucesPlace = w.peer().getBounds().getPosition();
        EXPECT_EQ (*placed, jucesPlace) << "read " << placed->toString() << ", JUCE's " << jucesPlace.toString();
    }
}

} // namespace
} // namespace varnibox::test
