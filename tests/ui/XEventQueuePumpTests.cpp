// X events that JUCE has read off its connection outside its own reading callback wait in
// Xlib's queue while the connection stays quiet: here nothing moves the pointer, so without
// the pump they would wait for good. A window manager's close of a plug-in window, and the
// editor under a scan's progress window or a menu that closes by itself.

#include "tests/ui/MatrixTestRig.h"
#include "tests/ui/OtherXClient.h"
#include "tests/ui/UiTestHelpers.h"

#include "tests/support/TestArtefacts.h"
#include "ui/PluginWindow.h"
#include "ui/VarniboxAudioProcessorEditor.h"
#include "ui/XEventQueuePump.h"
#include "ui/library/CustomPluginListComponent.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace varnibox::test
{
namespace
{

// The close request reaches the window while JUCE is busy elsewhere: one of its own X
// calls outside its reading callback (here a pointer query, which its timers make all the
// time) takes the request off the connection with its answer. The window still closes,
// with no further event from anywhere.
TEST (PluginWindowOnScreen, WindowManagerCloseNeedsNoFurtherInput)
{
    OtherXClient manager;
    ASSERT_TRUE (manager.isOpen());

    MatrixRig rig;
    auto node = rig.doc().addPluginToCell (rig.fake->add ({ "Echo" }), 1, 2);

    for (int round = 0; round < 3; ++round)
    {
        auto* w = dynamic_cast<PluginWindow*> (rig.doc().getOrCreatePluginWindow (node.get(), FilterGraph::generic));
        ASSERT_NE (w, nullptr);
        ASSERT_TRUE (pumpUntil ([&] { return w->isShowing(); }, 5000));
        pumpMessages (300);     // a window manager's own answers to the new window

        manager.askToClose (*w);
        juce::Desktop::getMousePosition();
        ASSERT_GT (OtherXClient::eventsWaitingInJucesQueue(), 0) << "the request should wait in the queue now";

        EXPECT_TRUE (pumpUntil ([&] { return rig.doc().getNumPluginWindows() == 0; }, 5000)) << "round " << round;
        EXPECT_FALSE ((bool) node->properties["uiopen_Generic"]) << "round " << round;

        if (rig.doc().getNumPluginWindows() != 0)
            break;
    }
}

//==============================================================================
/** The editor in a window of its own, as the standalone program shows it. */
struct EditorOnScreen
{
    EditorOnScreen()
    {
        resetStores();
        filter = std::make_unique<QuadrixFilter> (Edition::effect());
        editor.reset (dynamic_cast<VarniboxAudioProcessorEditor*> (filter->createEditor()));
        window.setContentNonOwned (editor.get(), true);
        window.setTopLeftPosition (60, 40);
        window.setVisible (true);
        window.toFront (true);
    }

    ~EditorOnScreen()
    {
        dismissAlerts();
        juce::PopupMenu::dismissAllActiveMenus();
        pumpMessages (50);
        window.clearContentComponent();
        editor.reset();
        filter.reset();
        ProcessStores::resetForTests();
    }

    std::unique_ptr<QuadrixFilter> filter;
    std::unique_ptr<VarniboxAudioProcessorEditor> editor;
    juce::DocumentWindow window { "Varnibox", juce::Colours::black, 0 };
};

/** How the scan's progress window, or a menu, comes up over the editor and goes again by
    itself. */
struct OverlayCase
{
    const char* name;
    std::function<void (EditorOnScreen&)> open;
    std::function<juce::Component* ()> find;            // the overlay, once it is on screen
    std::function<bool (EditorOnScreen&)> closed;       // it has gone, by itself or by `close`
    std::function<void()> close;

    friend void PrintTo (const OverlayCase& c, std::ostream* os)    { *os << c.name; }
};

juce::Component* shownDesktopComponent (std::function<bool (juce::Component&)> matches)
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent (i); c->isShowing() && matches (*c))
            return c;
    return nullptr;
}

/** A folder with a plug-in that takes a while to load, so that the scan's progress window
    is up long enough to be seen also on a loaded machine. It is loaded by the scanning
    program, as the system scans: a plug-in loaded in this process is made on the message
    thread, which it would block for that long, and the progress window could go unpainted
    until the scan had ended. */
juce::File slowPluginFolder()
{
    installCompanion (VARNIBOX_COMPANION_Probehand64, "Probehand64");
    setenv ("SCAN_FIXTURE_SLOW_MS", "8000", 1);
    const auto folder = testHome().getChildFile ("slow-scan");
    folder.createDirectory();
    juce::File (VARNIBOX_SCAN_FIXTURE_ScanSlow).copyFileTo (folder.getChildFile ("ScanSlow.so"));
    return folder;
}

class EditorUnderClosingOverlay : public ::testing::TestWithParam<OverlayCase> {};

// Where the overlay was, the editor's own picture is back soon after it goes, while nobody
// touches mouse or keyboard.
TEST_P (EditorUnderClosingOverlay, EditorShowsAgainWithoutInputOnTheDesktop)
{
    if (std::getenv ("VARNIBOX_OWN_DISPLAY") == nullptr)
        GTEST_SKIP() << "needs a display of its own (on_own_display.sh): another test's window may lie over the editor";

    const auto& c = GetParam();
    OtherXClient screen;
    ASSERT_TRUE (screen.isOpen());

    EditorOnScreen rig;
    ASSERT_TRUE (pumpUntil ([&] { return rig.window.isShowing(); }, 5000));
    pumpMessages (500);

    c.open (rig);
    juce::Component* overlay = nullptr;
    ASSERT_TRUE (pumpUntil ([&] { return (overlay = c.find()) != nullptr; }, 10000));

    // A point of the matrix view that the overlay covers, and the editor's own colour there
    // as it paints itself (the matrix does not change meanwhile).
    const auto overlayArea = overlay->getScreenBounds().getIntersection (rig.editor->getMatrixView().getScreenBounds());
    ASSERT_FALSE (overlayArea.isEmpty());
    const auto point = overlayArea.getCentre();
    const auto local = rig.editor->getLocalPoint (nullptr, point);
    const auto editorColour = (juce::uint32) (rig.editor->createComponentSnapshot (rig.editor->getLocalBounds())
                                                  .getPixelAt (local.x, local.y).getARGB() & 0xffffff);
    ASSERT_TRUE (pumpUntil ([&] { return screen.rgbAt (point) != editorColour; }, 10000)) << c.name << " never drawn";

    if (c.close)
        c.close();
    ASSERT_TRUE (pumpUntil ([&] { return c.closed (rig); }, 30000));
    const auto closedAt = juce::Time::getMillisecondCounterHiRes();

    const bool shown = pumpUntil ([&] { return screen.rgbAt (point) == editorColour; }, 3000);
    const auto ms = juce::Time::getMillisecondCounterHiRes() - closedAt;
    EXPECT_TRUE (shown) << c.name << " still painted over the editor at " << point.toString() << " 3 s after it went: "
                        << juce::String::toHexString ((int) screen.rgbAt (point)) << " instead of " << juce::String::toHexString ((int) editorColour);
    std::cout << c.name << ": the editor shows again " << ms << " ms after it went\n";
}

juce::Component* shownMenu()
{
    return shownDesktopComponent ([] (auto& w) { return w.getName() == "menu"; });
}

INSTANTIATE_TEST_SUITE_P (Cases, EditorUnderClosingOverlay, ::testing::Values (
    OverlayCase { "scan progress window",
                  [] (EditorOnScreen& r)
                  {
                      auto* list = r.editor->getPluginList();
                      list->scanFolders (*r.filter->getFormatManager().getFormat (0),
                                         juce::FileSearchPath (slowPluginFolder().getFullPathName()));
                  },
                  [] { return shownDesktopComponent ([] (auto& w) { return w.getName() == "Scanning for plug-ins..."; }); },
                  [] (EditorOnScreen& r) { return ! r.editor->getPluginList()->isScanning(); },
                  {} },
    OverlayCase { "options menu",
                  [] (EditorOnScreen& r)
                  {
                      for (auto* child : r.editor->getPluginList()->getChildren())
                          if (auto* b = dynamic_cast<juce::TextButton*> (child); b != nullptr && b->getButtonText() == "Options...")
                              b->triggerClick();
                  },
                  shownMenu,
                  [] (EditorOnScreen&) { return shownMenu() == nullptr; },
                  [] { juce::PopupMenu::dismissAllActiveMenus(); } }),
    [] (const auto& info) { return juce::String (info.param.name).removeCharacters (" ").toStdString(); });

//==============================================================================
// The standalone program on a desktop at twice the pixels (the DisplayScaleTwo test gives it
// one of its own). The pump has JUCE read a window's place again where it differs from the
// server's; JUCE takes each such reading for a drag of the title bar and closes an open menu.
// Compared in JUCE's own rounding the two agree wherever the window stands, so nothing is
// sent, and a menu stays open until the user closes it.
TEST (XEventQueuePump, LeavesAnOpenMenuOpenWhereverTheWindowStandsAtDisplayScaleTwo)
{
    const char* scale = std::getenv ("VARNIBOX_DISPLAY_SCALE");
    if (std::getenv ("VARNIBOX_OWN_DISPLAY") == nullptr || scale == nullptr || juce::String (scale) != "2")
        GTEST_SKIP() << "needs a desktop at scale 2 of its own (the DisplayScaleTwo test)";

    ASSERT_TRUE (juce::JUCEApplicationBase::isStandaloneApp());
    ASSERT_EQ (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->scale, 2.0) << "the desktop is not at scale 2";

    OtherXClient manager;     // moves the window as a window manager does
    ASSERT_TRUE (manager.isOpen());

    const XEventQueuePump pump;
    juce::Component content;
    content.setSize (300, 200);
    content.setWantsKeyboardFocus (true);
    juce::DocumentWindow window ("Scaled", juce::Colours::darkgrey, juce::DocumentWindow::allButtons);
    window.setUsingNativeTitleBar (true);
    window.setContentNonOwned (&content, true);
    window.setTopLeftPosition (150, 100);
    window.setVisible (true);
    ASSERT_TRUE (pumpUntil ([&] { return window.isShowing(); }, 5000));

    // Each remainder of a division by 4, each a place of its own to JUCE: a move that JUCE
    // heard of only once the menu is open would close it, as a drag of the title bar does.
    for (const auto physical : { juce::Point<int> (400, 300), juce::Point<int> (405, 305),
                                 juce::Point<int> (410, 310), juce::Point<int> (415, 315) })
    {
        SCOPED_TRACE ("the window at " + physical.toString().toStdString() + " on the server");
        ASSERT_NE (jucesPlaceFor (window, physical), window.getPeer()->getBounds().getPosition());
        ASSERT_TRUE (moveAndWaitForJuce (manager, window, physical)) << "JUCE did not hear of the move";

        // A menu closes when no window of the program has the focus, which no manager gives
        // here: the program takes it.
        content.grabKeyboardFocus();

        juce::PopupMenu menu;
        menu.addItem (1, "First");
        menu.addItem (2, "Second");
        menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&content));
        ASSERT_TRUE (pumpUntil ([] { return shownMenu() != nullptr; }, 5000)) << "the menu did not open";

        // Several of the pump's checks of the places.
        manager.watchSentConfigureEvents (window);
        pumpMessages (1500);
        EXPECT_NE (shownMenu(), nullptr) << "the menu closed by itself";
        EXPECT_EQ (manager.sentConfigureEventsSinceWatching(), 0) << "the pump kept telling JUCE to read the place again";

        juce::PopupMenu::dismissAllActiveMenus();
        ASSERT_TRUE (pumpUntil ([] { return shownMenu() == nullptr; }, 5000));
    }

    window.clearContentComponent();
}

} // namespace
} // namespace varnibox::test
