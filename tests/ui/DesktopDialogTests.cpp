// The dialogs as a person meets them on the desktop, with real key presses and clicks
// (xdotool) and the X server's own idea of focus and stacking. They run only on a display of
// their own (tests/ui/on_own_display.sh, with and without a window manager): on the display
// the other tests share, another test's window may take the focus or the pointer.

#include "ui/PresetManager.h"
#include "ui/library/CustomPluginListComponent.h"
#include "tests/ui/OtherXClient.h"
#include "tests/ui/UiTestHelpers.h"
#include "tests/ui/library/PluginListTestRig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>

namespace varnibox::test
{
namespace
{

bool onOwnDisplay()
{
    return std::getenv ("VARNIBOX_OWN_DISPLAY") != nullptr;
}

/** Runs a program to its end; its standard output. */
juce::String run (const juce::StringArray& args)
{
    juce::ChildProcess p;
    if (! p.start (args, juce::ChildProcess::wantStdOut))
        return {};
    auto out = p.readAllProcessOutput();
    p.waitForProcessToFinish (10000);
    return out;
}

/** A real click at a point of the screen. */
void clickAt (juce::Point<int> onScreen)
{
    run ({ "xdotool", "mousemove", juce::String (onScreen.x), juce::String (onScreen.y), "sleep", "0.2", "click", "1" });
}

void clickInto (juce::Component& c, juce::Point<int> at)
{
    clickAt (c.localPointToGlobal (at));
}

/** Types into whichever window has the X server's keyboard focus, then presses Return. */
void typeAndReturn (const juce::String& text)
{
    run ({ "xdotool", "type", "--delay", "30", text });
    run ({ "xdotool", "key", "Return" });
}

using XWindow = unsigned long;     // Xlib's types, without its header's macros
using XDisplay = void;

/** Xlib through the library JUCE itself loads, so that the tests need not link it. */
struct X11
{
    X11()
    {
        if ((library = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL)) == nullptr)
            return;
        openDisplay = reinterpret_cast<decltype (openDisplay)> (dlsym (library, "XOpenDisplay"));
        closeDisplay = reinterpret_cast<decltype (closeDisplay)> (dlsym (library, "XCloseDisplay"));
        queryTree = reinterpret_cast<decltype (queryTree)> (dlsym (library, "XQueryTree"));
        freeMemory = reinterpret_cast<decltype (freeMemory)> (dlsym (library, "XFree"));
        if (openDisplay != nullptr)
            display = openDisplay (nullptr);
    }

    ~X11()
    {
        if (display != nullptr)
            closeDisplay (display);
        if (library != nullptr)
            dlclose (library);
    }

    /** The children of `w` from bottom to top, and its parent. */
    std::vector<XWindow> children (XWindow w, XWindow& parent) const
    {
        XWindow root = 0, *list = nullptr;
        unsigned int n = 0;
        std::vector<XWindow> result;
        parent = 0;
        if (queryTree (display, w, &root, &parent, &list, &n) != 0 && list != nullptr)
        {
            result.assign (list, list + n);
            freeMemory (list);
        }
        return result;
    }

    /** Where a window stands among the root's children (its window manager's frame, if it
        has one); higher is further in front, -1 when it is not shown. */
    int stackingPosition (XWindow w) const
    {
        XWindow parent = 0;
        for (int depth = 0; depth < 10; ++depth)
        {
            children (w, parent);
            if (parent == 0)
                return -1;

            XWindow grandParent = 0;
            const auto siblings = children (parent, grandParent);
            if (grandParent == 0)     // parent is the root
            {
                const auto at = std::find (siblings.begin(), siblings.end(), w);
                return at == siblings.end() ? -1 : (int) (at - siblings.begin());
            }
            w = parent;
        }
        return -1;
    }

    void* library = nullptr;
    XDisplay* display = nullptr;
    XDisplay* (*openDisplay) (const char*) = nullptr;
    int (*closeDisplay) (XDisplay*) = nullptr;
    int (*queryTree) (XDisplay*, XWindow, XWindow*, XWindow*, XWindow**, unsigned int*) = nullptr;
    int (*freeMemory) (void*) = nullptr;
};

int stackingPosition (juce::Component& window)
{
    const X11 x;
    auto* peer = window.getPeer();
    if (x.display == nullptr || peer == nullptr)
        return -1;
    return x.stackingPosition ((XWindow) (juce::pointer_sized_uint) peer->getNativeHandle());
}

template <typename ComponentType>
ComponentType* findChild (juce::Component& parent, std::function<bool (ComponentType&)> matches = {})
{
    for (auto* child : parent.getChildren())
    {
        if (auto* c = dynamic_cast<ComponentType*> (child))
            if (! matches || matches (*c))
                return c;
        if (auto* deeper = findChild<ComponentType> (*child, matches))
            return deeper;
    }
    return nullptr;
}

juce::Component* desktopWindowNamed (const juce::String& name)
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent (i); c->getName() == name && c->isShowing())
            return c;
    return nullptr;
}

/** The folder chooser of the scan dialog, where it is shown: a window of its own or a part
    of another. */
juce::Component* shownChooser()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
    {
        auto* top = desktop.getComponent (i);
        if (auto* box = dynamic_cast<juce::FileChooserDialogBox*> (top); box != nullptr && box->isShowing())
            return box;
        if (auto* box = findChild<juce::FileChooserDialogBox> (*top, [] (auto& b) { return b.isShowing(); }))
            return box;
    }
    return nullptr;
}

/** Whether the user sees `front` where it lies over `behind`: a window further up the X
    server's stacking order, or, within one window, the part hit at its centre. */
bool inFront (juce::Component& front, juce::Component& behind)
{
    auto* top = front.getTopLevelComponent();
    if (top != behind.getTopLevelComponent())
        return stackingPosition (*top) > stackingPosition (*behind.getTopLevelComponent());

    auto* hit = top->getComponentAt (top->getLocalPoint (&front, front.getLocalBounds().getCentre()));
    return hit == &front || front.isParentOf (hit);
}

//==============================================================================
struct NameDialogCase
{
    const char* title;
    std::function<void (PresetManager&)> open;
    std::function<bool (PresetManager&, QuadrixFilter&)> took;    // the typed name arrived

    friend void PrintTo (const NameDialogCase& c, std::ostream* os)     { *os << c.title; }
};

class NameDialogOnTheDesktop : public ::testing::TestWithParam<NameDialogCase>
{
protected:
    void SetUp() override
    {
        if (! onOwnDisplay())
            GTEST_SKIP() << "needs a display of its own (on_own_display.sh)";

        resetStores();
        filter = std::make_unique<QuadrixFilter> (Edition::effect());
        view = std::make_unique<PresetManager> (*filter);
        view->setBounds (100, 100, 250, 400);
        view->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        view->setVisible (true);
        view->toFront (true);
        pumpMessages (200);
    }

    void TearDown() override
    {
        dismissAlerts();
        view.reset();
        filter.reset();
        ProcessStores::resetForTests();
    }

    std::unique_ptr<QuadrixFilter> filter;
    std::unique_ptr<PresetManager> view;
};

// The name box has the keyboard as soon as the dialog is up: what the user types there is
// the name, and Return takes it.
TEST_P (NameDialogOnTheDesktop, TypedTextGoesIntoTheNameBox)
{
    const auto& c = GetParam();
    c.open (*view);
    auto* dialog = view->getOpenDialog();
    ASSERT_NE (dialog, nullptr);
    ASSERT_EQ (dialog->getName(), c.title);
    auto* nameBox = dialog->getTextEditor ("name");
    ASSERT_NE (nameBox, nullptr);

    EXPECT_TRUE (pumpUntil ([&] { return nameBox->hasKeyboardFocus (false); }, 5000))
        << "focused: " << (juce::Component::getCurrentlyFocusedComponent() != nullptr
                               ? juce::Component::getCurrentlyFocusedComponent()->getName() : juce::String ("nothing"));

    typeAndReturn ("Typed Name");
    EXPECT_TRUE (pumpUntil ([&] { return c.took (*view, *filter); }, 5000))
        << "the name box holds \"" << (view->getOpenDialog() != nullptr ? view->getOpenDialog()->getTextEditorContents ("name") : juce::String ("(closed)"))
        << "\", focused: " << (juce::Component::getCurrentlyFocusedComponent() != nullptr
                               ? juce::Component::getCurrentlyFocusedComponent()->getName() : juce::String ("nothing"));
    EXPECT_TRUE (alertsTitled (c.title).isEmpty()) << "no refusal";
}

bool hasPreset (QuadrixFilter& f, const juce::String& name)
{
    auto* presets = f.getStoredPresets();
    return presets != nullptr && presets->getChildByAttribute ("name", name) != nullptr;
}

INSTANTIATE_TEST_SUITE_P (Cases, NameDialogOnTheDesktop, ::testing::Values (
    NameDialogCase { "Save new preset",
                     [] (PresetManager& v) { v.getSaveButton().triggerClick(); pumpMessages (20); },
                     [] (PresetManager&, QuadrixFilter& f) { return hasPreset (f, "Typed Name"); } },
    NameDialogCase { "New category",
                     [] (PresetManager& v) { v.getCategoryButton().triggerClick(); pumpMessages (20); },
                     [] (PresetManager& v, QuadrixFilter&) { return v.getCurrentCategory() == "Typed Name"; } },
    NameDialogCase { "Rename preset",
                     [] (PresetManager& v) { v.showRenameDialog ("Blank state"); },
                     [] (PresetManager&, QuadrixFilter& f) { return hasPreset (f, "Typed Name") && ! hasPreset (f, "Blank state"); } }),
    [] (const auto& info) { return juce::String (info.param.title).removeCharacters (" ").toStdString(); });

//==============================================================================
// The folder chooser that "+" opens stays in front of the folder dialog while the user
// works in it, and what it chooses lands in the dialog's list.
TEST (FolderChooserOnTheDesktop, StaysInFrontOfTheScanDialog)
{
    if (! onOwnDisplay())
        GTEST_SKIP() << "needs a display of its own (on_own_display.sh)";

    const auto start = testHome().getChildFile ("chooser-start");
    ASSERT_TRUE (start.createDirectory());

    PluginListRig rig;
    rig.settings->setValue ("lastPluginScanPath_VST", start.getFullPathName());
    auto& list = rig.make();
    list.setBounds (50, 50, 400, 600);
    list.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    list.setVisible (true);
    list.scanFormat (*rig.formats.getFormat (0));

    juce::Component* scanDialog = nullptr;
    ASSERT_TRUE (pumpUntil ([&] { return (scanDialog = desktopWindowNamed ("Select folders to scan...")) != nullptr; }, 5000));
    auto* pathList = findChild<juce::FileSearchPathListComponent> (*scanDialog);
    ASSERT_NE (pathList, nullptr);
    auto* plus = findChild<juce::Button> (*pathList, [] (juce::Button& b) { return b.getButtonText() == "+"; });
    ASSERT_NE (plus, nullptr);
    pumpMessages (300);

    clickInto (*plus, plus->getLocalBounds().getCentre());
    juce::Component* chooser = nullptr;
    const bool opened = pumpUntil ([&] { return (chooser = shownChooser()) != nullptr; }, 5000);
    ASSERT_TRUE (opened);
    pumpMessages (300);
    EXPECT_TRUE (inFront (*chooser, *scanDialog)) << "opens in front";

    // A click into its path box, four times over: the chooser stays in front every time.
    auto* pathBox = findChild<juce::ComboBox> (*chooser);
    ASSERT_NE (pathBox, nullptr);
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        // Into its text, then onto its arrow, which opens the list of parent folders that
        // the next click closes again.
        clickInto (*pathBox, { attempt % 2 == 0 ? pathBox->getWidth() / 3 : pathBox->getWidth() - 6, pathBox->getHeight() / 2 });
        pumpMessages (300);
        ASSERT_TRUE (chooser->isShowing());
        EXPECT_TRUE (inFront (*chooser, *scanDialog)) << "attempt " << attempt;
    }

    // The folder typed there is what the dialog lists afterwards.
    const auto chosen = testHome().getChildFile ("chosen");
    ASSERT_TRUE (chosen.createDirectory());
    for (int click = 0; click < 2; ++click)        // the first one closes the list the last attempt opened
    {
        clickInto (*pathBox, { pathBox->getWidth() / 3, pathBox->getHeight() / 2 });
        pumpMessages (300);
    }
    run ({ "xdotool", "key", "ctrl+a" });
    typeAndReturn (chosen.getFullPathName());
    pumpMessages (300);
    if (shownChooser() != nullptr)      // Return opened the folder; now choose it
    {
        run ({ "xdotool", "key", "Return" });
        pumpMessages (300);
    }
    EXPECT_TRUE (pumpUntil ([&] { return pathList->getPath().toString().contains (chosen.getFullPathName()); }, 5000))
        << pathList->getPath().toString();

    dismissAlerts();
    rig.component.reset();
}

//==============================================================================
/** How many of a grid of points inside `window` the screen does not show as the window
    paints them itself. */
int pointsNotShown (OtherXClient& screen, juce::Component& window)
{
    const auto image = window.createComponentSnapshot (window.getLocalBounds());
    const auto onScreen = screen.positionOf (window);
    int notShown = 0;

    for (int row = 1; row <= 4; ++row)
    {
        for (int column = 1; column <= 6; ++column)
        {
            const juce::Point<int> p (window.getWidth() * column / 7, window.getHeight() * row / 5);
            if (screen.rgbAt (onScreen + p) != (image.getPixelAt (p.x, p.y).getARGB() & 0xffffff))
                ++notShown;
        }
    }

    return notShown;
}

struct AlertOverDialogCase
{
    const char* name;
    bool dialogCloses;      // right after the message came up, as when the scan has ended

    friend void PrintTo (const AlertOverDialogCase& c, std::ostream* os)     { *os << c.name; }
};

class AlertOverDialogOnTheDesktop : public ::testing::TestWithParam<AlertOverDialogCase> {};

// A message that comes up while another dialog of ours is up, as the scan's progress window
// is when the scan finds no scanning program or asks whether to go on, is on screen whole
// and in front, with nobody touching mouse or keyboard: hidden, it blocks the program all
// the same, which then looks dead.
TEST_P (AlertOverDialogOnTheDesktop, IsShownWholeWithoutInput)
{
    if (! onOwnDisplay())
        GTEST_SKIP() << "needs a display of its own (on_own_display.sh)";

    const auto& c = GetParam();
    OtherXClient screen;
    ASSERT_TRUE (screen.isOpen());

    juce::Component content;
    content.setSize (800, 560);
    juce::DocumentWindow main ("Main", juce::Colours::darkslateblue, 0);
    main.setContentNonOwned (&content, true);
    main.setTopLeftPosition (100, 80);
    main.setVisible (true);
    main.toFront (true);
    ASSERT_TRUE (pumpUntil ([&] { return main.isShowing(); }, 5000));
    pumpMessages (300);

    // As the scan does: its progress window, modal, and the message, in one go.
    juce::AlertWindow progress ("Scanning for plug-ins...", "Testing:\n\n/usr/lib/vst/slow.so", juce::MessageBoxIconType::NoIcon);
    progress.addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    progress.enterModalState (true, nullptr, false);
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon, "Scanner not found",
                                            "The background scan app was not found, please rerun the necessary installer...", "OK");

    juce::AlertWindow* alert = nullptr;
    ASSERT_TRUE (pumpUntil ([&]
    {
        const auto shown = alertsTitled ("Scanner not found");
        alert = shown.isEmpty() ? nullptr : shown.getFirst();
        return alert != nullptr && alert->isShowing();
    }, 5000));
    const auto shownAt = juce::Time::getMillisecondCounterHiRes();

    // JUCE brings its modal windows to the front whenever a window that they block comes to
    // the front: one whose mapping it hears of late (the progress window itself, often), or
    // one the user clicks. Here that moment comes for sure.
    main.toFront (false);

    if (c.dialogCloses)
    {
        pumpMessages (300);     // the scan ends a moment later
        progress.exitModalState (0);
        progress.setVisible (false);
    }

    const bool whole = pumpUntil ([&] { return pointsNotShown (screen, *alert) == 0; }, 5000);
    EXPECT_TRUE (whole) << pointsNotShown (screen, *alert) << " of 24 points of the message are not on screen 5 s after it came up";
    if (whole)
        std::cout << c.name << ": the message is on screen whole " << juce::Time::getMillisecondCounterHiRes() - shownAt << " ms after it came up\n";

    dismissAlerts();
    progress.setVisible (false);
    main.clearContentComponent();
}

INSTANTIATE_TEST_SUITE_P (Cases, AlertOverDialogOnTheDesktop, ::testing::Values (
    AlertOverDialogCase { "over the dialog", false },
    AlertOverDialogCase { "the dialog closing under it", true }),
    [] (const auto& info) { return juce::String (info.param.name).removeCharacters (" ").toStdString(); });

} // namespace
} // namespace varnibox::test
