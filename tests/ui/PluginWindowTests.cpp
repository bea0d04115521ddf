// Plug-in windows: one per node and kind, their remembered positions, the program menu,
// FXB/FXP files of a real VST2 plug-in, the programs list and the space bar, and how a window
// and its editor settle on one size and place under a window manager that is behind.

#include "tests/support/HeldWindowManager.h"
#include "tests/ui/MatrixTestRig.h"
#include "tests/ui/UiTestHelpers.h"

#include "graph/ScopedSigPipeBlock.h"
#include "tests/support/LeakCheckOff.h"
#include "tests/support/PluginHosting.h"
#include "tests/support/ProcessorStub.h"
#include "ui/PluginWindow.h"
#include "ui/XEventQueuePump.h"

#include "tests/support/TestArtefacts.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <dlfcn.h>

namespace varnibox::test
{
namespace
{

const char* const vst2Path = "/usr/lib/lxvst/DragonflyRoomReverb-vst.so";

PluginWindow* windowFor (MatrixRig& rig, AudioProcessorGraph::Node* node, int kind)
{
    return dynamic_cast<PluginWindow*> (rig.doc().getOrCreatePluginWindow (node, kind));
}

juce::PluginDescription describeVst2 (QuadrixFilter& filter)
{
    return describePlugin (filter.getFormatManager(), juce::VSTPluginFormat::getFormatName(), vst2Path);
}

std::vector<std::pair<int, juce::String>> menuItems (PluginWindow& w)
{
    std::vector<std::pair<int, juce::String>> items;
    const auto menu = w.getMenuForIndex (0, {});

    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        items.push_back ({ it.getItem().itemID, it.getItem().text });

    return items;
}

TEST (PluginWindow, EachKindOpensOncePerNode)
{
    MatrixRig rig;
    auto node = rig.doc().addPluginToCell (rig.fake->add ({ "Echo" }), 2, 3);

    // The fake has no editor of its own: its normal window shows the generic editor, and
    // stays a normal window, asked for again and again.
    auto* normal = windowFor (rig, node.get(), FilterGraph::normal);
    ASSERT_NE (normal, nullptr);
    EXPECT_EQ (normal->getKind(), FilterGraph::normal);
    EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (normal->getContentComponent()), nullptr);
    EXPECT_EQ (windowFor (rig, node.get(), FilterGraph::normal), normal);

    auto* generic = windowFor (rig, node.get(), FilterGraph::generic);
    auto* programs = windowFor (rig, node.get(), FilterGraph::programs);
    auto* io = windowFor (rig, node.get(), FilterGraph::audioIO);
    EXPECT_NE (generic, normal);
    EXPECT_EQ (windowFor (rig, node.get(), FilterGraph::generic), generic);
    EXPECT_EQ (windowFor (rig, node.get(), FilterGraph::programs), programs);
    EXPECT_EQ (windowFor (rig, node.get(), FilterGraph::audioIO), io);
    EXPECT_EQ (rig.doc().getNumPluginWindows(), 4);

    EXPECT_EQ (generic->getName(), "Echo 3:2");
    EXPECT_TRUE (generic->isOnDesktop());
    EXPECT_NE (dynamic_cast<PluginWindow::ProgramAudioProcessorEditor*> (programs->getContentComponent()), nullptr);
    EXPECT_EQ (io->getContentComponent(), nullptr);

    for (auto kind : { "Normal", "Generic", "Programs", "IO" })
        EXPECT_TRUE ((bool) node->properties[juce::String ("uiopen_") + kind]) << kind;

    // Closed by the user: the flag says so, under the window's own kind.
    normal->closeButtonPressed();
    programs->closeButtonPressed();
    EXPECT_EQ (rig.doc().getNumPluginWindows(), 2);
    EXPECT_FALSE ((bool) node->properties["uiopen_Normal"]);
    EXPECT_FALSE ((bool) node->properties["uiopen_Programs"]);
    EXPECT_TRUE ((bool) node->properties["uiopen_Generic"]);

    // Closed because the node left the graph: the flag stays.
    rig.doc().removeCellNode (2, 3);
    pumpMessages (30);
    EXPECT_EQ (rig.doc().getNumPluginWindows(), 0);
    EXPECT_TRUE ((bool) node->properties["uiopen_Generic"]);
}

// The normal window of a plug-in without an editor keeps its place under the normal kind's
// keys, and a saved state opens it again as a normal window.
TEST (PluginWindow, NormalWindowWithoutAnEditorKeepsTheNormalKeys)
{
    juce::MemoryBlock state;

    {
        MatrixRig rig;
        auto node = rig.doc().addPluginToCell (rig.fake->add ({ "Echo" }), 1, 2);
        node->properties.set ("uiLastX_Normal", 110);
        node->properties.set ("uiLastY_Normal", 130);

        auto* w = windowFor (rig, node.get(), FilterGraph::normal);
        EXPECT_EQ (w->getPosition(), juce::Point<int> (110, 130));
        w->setTopLeftPosition (140, 170);
        EXPECT_EQ ((int) node->properties["uiLastX_Normal"], 140);
        EXPECT_EQ ((int) node->properties["uiLastY_Normal"], 170);
        EXPECT_TRUE ((bool) node->properties["uiopen_Normal"]);

        for (auto key : { "uiopen_Generic", "uiLastX_Generic", "uiLastY_Generic" })
            EXPECT_FALSE (node->properties.contains (key)) << key;

        rig.filter->getStateInformation (state);
    }

    MatrixRig restored;
    restored.fake->add ({ "Echo" });
    restored.filter->setStateInformation (state.getData(), (int) state.getSize());
    pumpMessages (30);

    ASSERT_EQ (restored.doc().getNumPluginWindows(), 1);
    auto* w = windowFor (restored, restored.nodeAt (1, 2), FilterGraph::normal);
    EXPECT_EQ (restored.doc().getNumPluginWindows(), 1);    // the one restored
    EXPECT_EQ (w->getKind(), FilterGraph::normal);
    EXPECT_EQ (w->getPosition(), juce::Point<int> (140, 170));
}

TEST (PluginWindow, PositionsAreRememberedKeptOnScreenAndRestored)
{
    const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    juce::MemoryBlock state;

    {
        MatrixRig rig;
        auto node = rig.doc().addPluginToCell (rig.fake->add ({ "Echo" }), 1, 2);
        node->properties.set ("uiLastX_Generic", 100);
        node->properties.set ("uiLastY_Generic", 120);

        auto* w = windowFor (rig, node.get(), FilterGraph::generic);
        EXPECT_EQ (w->getPosition(), juce::Point<int> (100, 120));

        w->setTopLeftPosition (150, 160);
        EXPECT_EQ ((int) node->properties["uiLastX_Generic"], 150);
        EXPECT_EQ ((int) node->properties["uiLastY_Generic"], 160);

        // A position saved under another monitor layout.
        node->properties.set ("uiLastX_Programs", screen.getRight() + 3000);
        node->properties.set ("uiLastY_Programs", -2000);
        auto* off = windowFor (rig, node.get(), FilterGraph::programs);
        EXPECT_TRUE (screen.contains (off->getBounds())) << off->getBounds().toString();
        off->closeButtonPressed();

        rig.filter->getStateInformation (state);
    }

    MatrixRig restored;
    restored.fake->add ({ "Echo" });
    restored.filter->setStateInformation (state.getData(), (int) state.getSize());
    pumpMessages (30);

    ASSERT_EQ (restored.doc().getNumPluginWindows(), 1);
    auto* node = restored.nodeAt (1, 2);
    auto* w = windowFor (restored, node, FilterGraph::generic);
    EXPECT_EQ (w->getPosition(), juce::Point<int> (150, 160));
    EXPECT_FALSE ((bool) node->properties["uiopen_Programs"]);
}

TEST (PluginWindow, ProgramMenuOfAPluginThatIsNoVst)
{
    MatrixRig rig;
    auto node = rig.doc().addPluginToCell (rig.fake->add ({ "Echo" }), 0, 1);
    auto* w = windowFor (rig, node.get(), FilterGraph::generic);
    auto* plugin = dynamic_cast<FakePlugin*> (node->getProcessor());

    ASSERT_NE (w->getMenuBarComponent(), nullptr);    // ten programs
    EXPECT_EQ (w->getMenuBarNames(), juce::StringArray ("Load..."));    // unnamed programs

    const auto items = menuItems (*w);
    ASSERT_EQ (items.size(), 10u);
    EXPECT_EQ (items.front(), (std::pair<int, juce::String> (1, "1: ")));

    w->menuItemSelected (5, 0);
    EXPECT_EQ (plugin->program, 4);
    EXPECT_FALSE (w->canUseProgramFiles());
    EXPECT_TRUE (w->loadProgramFile (testHome().getChildFile ("x.fxp")).failed());
}

/** A VST2 plug-in from the system's packages in a cell, with its window. */
struct Vst2Rig
{
    Vst2Rig()
    {
        if (! juce::File (vst2Path).existsAsFile())
            return;

        const auto description = describeVst2 (*rig.filter);
        const ScopedSigPipeBlock noSigPipe;
        node = rig.doc().addPluginToCell (description, 1, 1);

        if (node != nullptr)
            window = windowFor (rig, node.get(), FilterGraph::generic);
    }

    juce::AudioPluginInstance& plugin()     { return *dynamic_cast<juce::AudioPluginInstance*> (node->getProcessor()); }
    juce::AudioProcessorParameter& param()  { return *plugin().getParameters()[1]; }

    MatrixRig rig;
    AudioProcessorGraph::Node::Ptr node;
    PluginWindow* window = nullptr;
};

#define SKIP_WITHOUT_VST2(r) \
    if ((r).window == nullptr) GTEST_SKIP() << vst2Path << " is not installed or does not load"

TEST (PluginWindow, ProgramMenuOfAVst2Plugin)
{
    Vst2Rig r;
    SKIP_WITHOUT_VST2 (r);
    auto& plugin = r.plugin();

    // One program, and still a menu: the file items come first, the program is item 3.
    ASSERT_NE (r.window->getMenuBarComponent(), nullptr);
    const auto items = menuItems (*r.window);
    ASSERT_EQ ((int) items.size(), 2 + plugin.getNumPrograms());
    EXPECT_EQ (items[0], (std::pair<int, juce::String> (1, "Load FXB/FXP file")));
    EXPECT_EQ (items[1], (std::pair<int, juce::String> (2, "Save FXP file")));
    EXPECT_EQ (items[2], (std::pair<int, juce::String> (3, "1: " + plugin.getProgramName (0))));
    EXPECT_TRUE (r.window->canUseProgramFiles());

    r.window->menuItemSelected (3, 0);
    EXPECT_EQ (plugin.getCurrentProgram(), 0);
    EXPECT_EQ (r.window->getMenuBarNames(), juce::StringArray (plugin.getProgramName (0)));
}

// Files written by JUCE's own VST2 host: a bank and a program load back, a truncated
// program is refused before the plug-in sees it, a cancelled chooser changes nothing.
TEST (PluginWindow, Vst2BankAndProgramFiles)
{
    Vst2Rig r;
    SKIP_WITHOUT_VST2 (r);
    auto& plugin = r.plugin();
    const auto saved = r.param().getValue();
    const auto other = saved > 0.5f ? 0.1f : 0.9f;

    juce::MemoryBlock bank;
    ASSERT_TRUE (juce::VSTPluginFormat::saveToFXBFile (&plugin, bank, true));
    const auto bankFile = testHome().getChildFile ("room.fxb");
    ASSERT_TRUE (bankFile.replaceWithData (bank.getData(), bank.getSize()));

    r.param().setValue (other);
    ASSERT_TRUE (r.window->loadProgramFile (bankFile).wasOk());
    EXPECT_NEAR (r.param().getValue(), saved, 1.0e-3f);
    EXPECT_EQ (r.window->getMenuBarNames(), juce::StringArray ("room.fxb"));

    // A program, saved through the window: the extension is added, the file replaced.
    const auto programFile = testHome().getChildFile ("room.fxp");
    ASSERT_TRUE (programFile.replaceWithText ("an older file"));
    ASSERT_TRUE (r.window->saveProgramFile (testHome().getChildFile ("room")).wasOk());
    EXPECT_NE (programFile.loadFileAsString(), "an older file");
    ASSERT_TRUE (r.window->saveProgramFile (programFile).wasOk());
    EXPECT_FALSE (testHome().getChildFile ("room.fxp.fxp").exists());

    r.param().setValue (other);
    ASSERT_TRUE (r.window->loadProgramFile (programFile).wasOk());
    EXPECT_NEAR (r.param().getValue(), saved, 1.0e-3f);

    // Cut short: refused, nothing changes.
    juce::MemoryBlock program;
    ASSERT_TRUE (programFile.loadFileAsData (program));
    const auto truncated = testHome().getChildFile ("cut.fxp");
    ASSERT_TRUE (truncated.replaceWithData (program.getData(), program.getSize() - 5));
    r.param().setValue (other);
    EXPECT_TRUE (r.window->loadProgramFile (truncated).failed());
    EXPECT_NEAR (r.param().getValue(), other, 1.0e-3f);
    EXPECT_EQ (r.window->getMenuBarNames(), juce::StringArray ("room.fxp"));

    // Cancelled choosers.
    EXPECT_TRUE (r.window->loadProgramFile ({}).wasOk());
    EXPECT_TRUE (r.window->saveProgramFile ({}).wasOk());
    EXPECT_EQ (r.window->getMenuBarNames(), juce::StringArray ("room.fxp"));
    EXPECT_NEAR (r.param().getValue(), other, 1.0e-3f);
}

template <typename Type>
Type* findOnDesktop()
{
    auto& desktop = juce::Desktop::getInstance();

    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = dynamic_cast<Type*> (desktop.getComponent (i)))
            return c;

    return nullptr;
}

template <typename Type>
Type* findChild (juce::Component& parent, const std::function<bool (Type&)>& matches = [] (Type&) { return true; })
{
    for (auto* child : parent.getChildren())
    {
        if (auto* c = dynamic_cast<Type*> (child); c != nullptr && matches (*c))
            return c;

        if (auto* found = findChild<Type> (*child, matches))
            return found;
    }

    return nullptr;
}

/** Starts saving the window's program as "room" in the test's home, where "room.fxp"
    exists: the ".fxp" added to the name typed names that file, and the window asks. */
juce::AlertWindow* askToReplace (PluginWindow& window)
{
    window.menuItemSelected (PluginWindow::saveFileItem, 0);

    if (! pumpUntil ([] { return findOnDesktop<juce::FileChooserDialogBox>() != nullptr; }, 3000))
        return nullptr;

    auto* dialog = findOnDesktop<juce::FileChooserDialogBox>();
    auto* browser = findChild<juce::FileBrowserComponent> (*dialog);
    auto* save = findChild<juce::TextButton> (*dialog, [] (juce::TextButton& b) { return b.getButtonText() == "Save"; });

    if (browser == nullptr || save == nullptr)
        return nullptr;

    browser->setFileName (testHome().getChildFile ("room").getFullPathName());
    save->triggerClick();

    if (! pumpUntil ([] { return ! alertsTitled ("Save FXP file").isEmpty(); }, 3000))
        return nullptr;

    return alertsTitled ("Save FXP file").getFirst();
}

// The window's file dialogs go with it: closed while its file chooser or its "Replace it?"
// question is open, the window takes the dialog along and writes nothing.
TEST (PluginWindow, ClosedWhileItsFileDialogsAreOpen)
{
    {
        Vst2Rig r;
        SKIP_WITHOUT_VST2 (r);
        r.window->menuItemSelected (PluginWindow::saveFileItem, 0);
        ASSERT_TRUE (pumpUntil ([] { return findOnDesktop<juce::FileChooserDialogBox>() != nullptr; }, 3000));

        r.window->closeButtonPressed();
        pumpMessages (100);
        EXPECT_EQ (findOnDesktop<juce::FileChooserDialogBox>(), nullptr);
    }

    const auto existing = testHome().getChildFile ("room.fxp");

    for (const bool closeFirst : { false, true })
    {
        SCOPED_TRACE (closeFirst ? "window closed, then Replace" : "Replace");
        Vst2Rig r;
        SKIP_WITHOUT_VST2 (r);
        ASSERT_TRUE (existing.replaceWithText ("an older file"));

        auto* question = askToReplace (*r.window);
        ASSERT_NE (question, nullptr);
        juce::Component::SafePointer<juce::AlertWindow> asked (question);

        if (closeFirst)
        {
            r.window->closeButtonPressed();
            pumpMessages (50);
            EXPECT_EQ (asked.getComponent(), nullptr);
            EXPECT_TRUE (alertsTitled ("Save FXP file").isEmpty());
        }
        else
        {
            question->exitModalState (1);    // "Replace"
            pumpMessages (100);
            EXPECT_TRUE (alertsTitled ("Save FXP file").isEmpty());
        }

        pumpMessages (50);
        EXPECT_EQ (existing.loadFileAsString() == "an older file", closeFirst);
        EXPECT_FALSE (testHome().getChildFile ("room").exists());
        existing.deleteFile();
    }
}

/** Programs with given names. */
class NamedPrograms final : public ProcessorStub<>
{
public:
    explicit NamedPrograms (juce::StringArray n) : names (std::move (n)) {}
    const juce::String getName() const override                        { return "Programs"; }
    void prepareToPlay (double, int) override                          {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    int getNumPrograms() override                                      { return names.size(); }
    const juce::String getProgramName (int i) override                 { return names[i]; }
    juce::StringArray names;
};

TEST (PluginWindow, ProgramsListSizeAndNames)
{
    struct Case { int numPrograms; int height; };
    for (const auto& c : { Case { 0, 25 }, Case { 3, 75 }, Case { 16, 400 }, Case { 30, 400 } })
    {
        juce::StringArray names;
        for (int i = 0; i < c.numPrograms; ++i)
            names.add ("p" + juce::String (i));

        NamedPrograms p (names);
        PluginWindow::ProgramAudioProcessorEditor editor (p);
        EXPECT_EQ (editor.getWidth(), 400) << c.numPrograms;
        EXPECT_EQ (editor.getHeight(), c.height) << c.numPrograms;
    }

    NamedPrograms p ({ " ", " Pad ", "" });
    PluginWindow::ProgramAudioProcessorEditor editor (p);
    juce::StringArray shown;

    std::function<void (juce::Component&)> collect = [&] (juce::Component& c)
    {
        if (auto* property = dynamic_cast<juce::PropertyComponent*> (&c))
            shown.add (property->getName());

        for (auto* child : c.getChildren())
            collect (*child);
    };
    collect (editor.getPanel());

    EXPECT_EQ (shown, juce::StringArray ({ "Unnamed", "Pad", "Unnamed" }));
}

struct CountingForwarder final : public KeyForwarder
{
    bool forwardSpace (juce::Component& target, juce::Component&) override { ++count; last = &target; return true; }
    bool forwardSpaceToHost (juce::Component&) override                   { return false; }
    int count = 0;
    juce::Component* last = nullptr;
};

// Only a bare space bar goes on, once, and only while the key target exists.
TEST (PluginWindow, SpaceBarGoesToTheKeyTarget)
{
    MatrixRig rig;
    auto node = rig.doc().addPluginToCell (rig.fake->add ({ "Echo" }), 0, 1);
    PluginWindow::Windows windows;
    auto target = std::make_unique<juce::Component>();
    auto forwarder = std::make_unique<CountingForwarder>();
    auto* counter = forwarder.get();
    PluginWindow w (node, FilterGraph::generic, windows, target.get(), std::move (forwarder));

    struct Case { juce::KeyPress key; bool handled; };
    const Case cases[] = {
        { juce::KeyPress (juce::KeyPress::spaceKey), true },
        { juce::KeyPress (juce::KeyPress::spaceKey, juce::ModifierKeys::shiftModifier, 0), false },
        { juce::KeyPress (juce::KeyPress::spaceKey, juce::ModifierKeys::ctrlModifier, 0), false },
        { juce::KeyPress (juce::KeyPress::spaceKey, juce::ModifierKeys::altModifier, 0), false },
        { juce::KeyPress ('a'), false },
    };

    for (const auto& c : cases)
    {
        const int before = counter->count;
        EXPECT_EQ (w.keyPressed (c.key), c.handled) << c.key.getTextDescription();
        EXPECT_EQ (counter->count - before, c.handled ? 1 : 0) << c.key.getTextDescription();
    }

    EXPECT_EQ (counter->last, target.get());

    target.reset();
    EXPECT_FALSE (w.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey)));
    EXPECT_EQ (counter->count, 1);
}

/** A window of its own that counts the space bars it gets. */
struct SpaceCounter final : public juce::Component
{
    SpaceCounter()
    {
        setBounds (600, 600, 100, 50);
        addToDesktop (0);
        setVisible (true);
    }

    bool keyPressed (const juce::KeyPress& k) override
    {
        if (k.getKeyCode() == juce::KeyPress::spaceKey)
            ++spaces;
        return true;
    }

    int spaces = 0;
};

//==============================================================================
// On screen: these also run under openbox, a reparenting window manager, on an X server of
// their own (with_window_manager.sh); those that mean nothing without a manager skip then.

bool underWindowManager()
{
    return std::getenv ("VARNIBOX_WINDOW_MANAGER") != nullptr;
}

#define SKIP_WITHOUT_WINDOW_MANAGER() \
    if (! underWindowManager()) GTEST_SKIP() << "needs a window manager (with_window_manager.sh)"

/** Xlib's own error handler, which ends the process, as in a host that installs none. */
struct XlibDefaultErrorHandler
{
    using Handler = int (*) (void* display, void* error);
    using SetHandler = Handler (*) (Handler);

    XlibDefaultErrorHandler()
    {
        if (auto* x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL))
            if ((setHandler = reinterpret_cast<SetHandler> (dlsym (x11, "XSetErrorHandler"))) != nullptr)
                previous = setHandler (nullptr);
    }

    ~XlibDefaultErrorHandler()
    {
        if (setHandler != nullptr)
            setHandler (previous);
    }

    SetHandler setHandler = nullptr;
    Handler previous = nullptr;
};

// The real forwarders: the key reaches the target's window, through JUCE or through the X
// server, and never goes back into the window it came from.
TEST (PluginWindowOnScreen, ForwardersDeliverTheSpaceBarToAnotherWindow)
{
    for (const bool x11 : { false, true })
    {
        SCOPED_TRACE (x11 ? "X11" : "JUCE");
        auto forwarder = x11 ? KeyForwarder::createThroughX11() : KeyForwarder::createThroughJuce();
        SpaceCounter target, from;
        pumpMessages (underWindowManager() ? 300 : 50);

        EXPECT_TRUE (forwarder->forwardSpace (target, from));
        EXPECT_TRUE (pumpUntil ([&] { return target.spaces == 1; }, 2000));
        pumpMessages (50);
        EXPECT_EQ (target.spaces, 1);
        EXPECT_EQ (from.spaces, 0);

        EXPECT_FALSE (forwarder->forwardSpace (from, from));
        pumpMessages (50);
        EXPECT_EQ (from.spaces, 0);
    }
}

// A minimised host (its window unmapped by the manager) takes no key, and the requests that
// fail on it end nothing, even where Xlib's default error handler is in force.
TEST (PluginWindowOnScreen, MinimisedTargetTakesNoSpaceBarAndEndsNothing)
{
    SKIP_WITHOUT_WINDOW_MANAGER();
    const XlibDefaultErrorHandler hostWithoutHandler;
    auto forwarder = KeyForwarder::createThroughX11();
    SpaceCounter target, from;
    pumpMessages (300);

    target.getPeer()->setMinimised (true);
    ASSERT_TRUE (pumpUntil ([&] { return target.getPeer()->isMinimised(); }, 3000));
    pumpMessages (100);

    for (int press = 0; press < 3; ++press)
    {
        EXPECT_FALSE (forwarder->forwardSpace (target, from));
        pumpMessages (50);
    }

    EXPECT_EQ (target.spaces, 0);

    // Back on screen, it gets the key again.
    target.getPeer()->setMinimised (false);
    target.toFront (false);
    ASSERT_TRUE (pumpUntil ([&] { return ! target.getPeer()->isMinimised(); }, 3000));
    pumpMessages (200);
    EXPECT_TRUE (forwarder->forwardSpace (target, from));
    EXPECT_TRUE (pumpUntil ([&] { return target.spaces == 1; }, 2000));
}

/** A VST2 plug-in of the tests that counts how often its editor is opened and closed. */
struct EditorCounts
{
    EditorCounts()
    {
        if (auto* library = dlopen (VARNIBOX_SCAN_FIXTURE_ScanEditor, RTLD_NOW | RTLD_NOLOAD))
        {
            opens = reinterpret_cast<int (*)()> (dlsym (library, "scanFixtureEditorOpens"));
            closes = reinterpret_cast<int (*)()> (dlsym (library, "scanFixtureEditorCloses"));
        }
    }

    std::pair<int, int> now() const    { return { opens(), closes() }; }

    int (*opens)() = nullptr;
    int (*closes)() = nullptr;
};

// Each window opens the plug-in's editor once and closes it once: some plug-ins do not
// survive an editor closed and opened again at once.
TEST (PluginWindowOnScreen, EachWindowOpensThePluginEditorOnce)
{
    MatrixRig rig;
    const auto description = describePlugin (rig.filter->getFormatManager(), juce::VSTPluginFormat::getFormatName(),
                                             VARNIBOX_SCAN_FIXTURE_ScanEditor);
    auto node = rig.doc().addPluginToCell (description, 1, 1);
    ASSERT_NE (node, nullptr);

    const EditorCounts counts;
    ASSERT_NE (counts.opens, nullptr);
    ASSERT_EQ (counts.now(), std::make_pair (0, 0));

    for (int round = 1; round <= 3; ++round)
    {
        auto* w = windowFor (rig, node.get(), FilterGraph::normal);
        ASSERT_NE (w, nullptr);
        EXPECT_EQ (w->getKind(), FilterGraph::normal);
        EXPECT_TRUE (w->isAlwaysOnTop());
        pumpMessages (underWindowManager() ? 300 : 100);
        w->toFront (false);
        pumpMessages (50);
        EXPECT_EQ (counts.now(), std::make_pair (round, round - 1)) << "round " << round;

        w->closeButtonPressed();
        pumpMessages (50);
        EXPECT_EQ (counts.now(), std::make_pair (round, round)) << "round " << round;
    }
}

/** Ends this test process with a message when `progress` has not moved for `boundMs`: a
    freeze fails the test instead of hanging the suite. */
class FreezeWatchdog
{
public:
    FreezeWatchdog (const std::atomic<int>& progressIn, int boundMsIn, const char* whatIn)
        : progress (progressIn), boundMs (boundMsIn), what (whatIn), watcher ([this] { watch(); })
    {
    }

    ~FreezeWatchdog()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            stopping = true;
        }
        wake.notify_all();
        watcher.join();
    }

private:
    void watch()
    {
        auto seen = progress.load();
        auto since = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock (mutex);

        while (! wake.wait_for (lock, std::chrono::milliseconds (200), [this] { return stopping; }))
        {
            const auto now = std::chrono::steady_clock::now();

            if (progress.load() != seen)
            {
                seen = progress.load();
                since = now;
            }
            else if (now - since > std::chrono::milliseconds (boundMs))
            {
                std::fprintf (stderr, "FROZEN: %s: no progress for %d s after step %d\n", what, boundMs / 1000, seen);
                std::fflush (stderr);
                std::_Exit (1);
            }
        }
    }

    const std::atomic<int>& progress;
    const int boundMs;
    const char* const what;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread watcher;
};

/** The VST2 plug-in of the tests whose editor asks for its size from a UI thread of its own. */
struct ResizingEditor
{
    ResizingEditor()
    {
        if (auto* library = dlopen (VARNIBOX_SCAN_FIXTURE_ResizingEditor, RTLD_NOW | RTLD_NOLOAD))
        {
            for (auto [name, counter] : { std::pair { "resizingFixtureOpens", &opens }, { "resizingFixtureCloses", &closes },
                                          { "resizingFixtureAnswered", &answered } })
                *counter = reinterpret_cast<int (*)()> (dlsym (library, name));

            auto value = [&] (const char* name) { return reinterpret_cast<int (*)()> (dlsym (library, name))(); };
            openSize = { value ("resizingFixtureOpenWidth"), value ("resizingFixtureOpenHeight") };
            requestedSize = { value ("resizingFixtureRequestedWidth"), value ("resizingFixtureRequestedHeight") };
        }
    }

    int (*opens)() = nullptr;
    int (*closes)() = nullptr;
    int (*answered)() = nullptr;
    juce::Point<int> openSize, requestedSize;
};

// A plug-in's UI thread asks for the editor's size while the editor is being opened and
// closed, and the plug-in waits for that thread there: the request must be answered at
// once, whatever the message thread is doing, and the size must still reach the window.
TEST (PluginWindow, EditorAskingForItsSizeFromItsOwnThreadNeitherFreezesNorIsLost)
{
    MatrixRig rig;
    const auto description = describePlugin (rig.filter->getFormatManager(), juce::VSTPluginFormat::getFormatName(),
                                             VARNIBOX_SCAN_FIXTURE_ResizingEditor);
    auto node = rig.doc().addPluginToCell (description, 1, 1);
    ASSERT_NE (node, nullptr);

    const ResizingEditor plugin;
    ASSERT_NE (plugin.opens, nullptr);
    ASSERT_NE (plugin.openSize, plugin.requestedSize);

    // Each cycle takes a few milliseconds; a minute without one is a freeze.
    std::atomic<int> cyclesDone { 0 };
    const FreezeWatchdog watchdog (cyclesDone, 60000, "opening and closing the window of an editor that resizes from its own thread");

    for (int cycle = 1; cycle <= 200; ++cycle)
    {
        auto* w = windowFor (rig, node.get(), FilterGraph::normal);
        ASSERT_NE (w, nullptr);
        ASSERT_EQ (plugin.opens(), cycle);

        auto* editor = w->getContentComponent();
        ASSERT_NE (editor, nullptr);
        const auto reached = pumpUntil ([&] { return editor->getWidth() == plugin.requestedSize.x
                                                    && editor->getHeight() == plugin.requestedSize.y; }, 20000);
        EXPECT_TRUE (reached) << "cycle " << cycle << ": the editor stayed at " << editor->getWidth() << "x" << editor->getHeight();

        // The window follows once it stands where it stays, which may be a tick of its
        // placement watch later.
        pumpUntil ([&] { return w->getWidth() == plugin.requestedSize.x && w->getHeight() >= plugin.requestedSize.y; }, 20000);
        EXPECT_EQ (w->getWidth(), plugin.requestedSize.x) << "cycle " << cycle;
        EXPECT_GE (w->getHeight(), plugin.requestedSize.y) << "cycle " << cycle;

        w->closeButtonPressed();
        EXPECT_EQ (plugin.closes(), cycle);
        EXPECT_EQ (plugin.answered(), 2 * cycle);
        pumpMessages (2);
        cyclesDone = cycle;

        if (! reached)
            break;
    }

    EXPECT_EQ (cyclesDone.load(), 200);
    EXPECT_EQ (rig.doc().getNumPluginWindows(), 0);
}

/** The window's content on the X server: "Absolute upper-left" and size, as xwininfo says. */
juce::Rectangle<int> boundsOnServer (juce::Component& w)
{
    juce::ChildProcess p;
    const auto id = juce::String ((juce::pointer_sized_uint) w.getPeer()->getNativeHandle());

    if (! p.start (juce::StringArray { "xwininfo", "-id", id }))
        return {};

    const auto lines = juce::StringArray::fromLines (p.readAllProcessOutput());
    auto value = [&] (const char* label)
    {
        for (auto& line : lines)
            if (line.trim().startsWith (label))
                return line.fromFirstOccurrenceOf (":", false, false).trim().getIntValue();
        return -1;
    };
    return { value ("Absolute upper-left X"), value ("Absolute upper-left Y"), value ("Width"), value ("Height") };
}

/** Where the X server has a window's content: JUCE only hears of a move that the window
    manager makes when the manager tells it. */
juce::Point<int> positionOnServer (juce::Component& w)
{
    return boundsOnServer (w).getPosition();
}

/** The position once the window manager has placed the window: unchanged for half a second
    (a manager answers late on a busy machine). */
juce::Point<int> settledPosition (juce::Component& w)
{
    auto last = positionOnServer (w);
    auto since = juce::Time::getMillisecondCounter();
    pumpUntil ([&]
    {
        const auto now = positionOnServer (w);
        if (now != last)
        {
            last = now;
            since = juce::Time::getMillisecondCounter();
        }
        return juce::Time::getMillisecondCounter() - since > 500;
    }, 5000);
    return last;
}

// A plug-in that does not survive its editor closed and opened again at once (it died on
// every window opened before), its window opened and closed a few times.
TEST (PluginWindowOnScreen, LspPluginWindowOpensAndCloses)
{
    const char* const path = "/usr/lib/vst/lsp-plugins/compressor-stereo.so";

    if (! juce::File (path).existsAsFile())
        GTEST_SKIP() << path << " is not installed";

    // It keeps allocations (its own, its fonts') to the end, on its threads too: those of
    // this thread are ignored, and its libraries stay loaded so that the leak checker's
    // suppressions find them there.
    [[maybe_unused]] const LeakCheckOff notOurs;

    for (const auto& library : juce::File (path).getParentDirectory().findChildFiles (juce::File::findFiles, false, "*.so"))
        if (library == juce::File (path) || library.getFileName().startsWith ("lsp-plugins-vst2"))
            dlopen (library.getFullPathName().toRawUTF8(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);

    MatrixRig rig;
    const auto description = describePlugin (rig.filter->getFormatManager(), juce::VSTPluginFormat::getFormatName(), path);
    const ScopedSigPipeBlock noSigPipe;
    auto node = rig.doc().addPluginToCell (description, 1, 1);
    ASSERT_NE (node, nullptr);

    for (int round = 0; round < 3; ++round)
    {
        auto* w = windowFor (rig, node.get(), FilterGraph::normal);
        ASSERT_NE (w, nullptr);
        pumpMessages (500);
        EXPECT_TRUE (w->isShowing());
        w->closeButtonPressed();
        pumpMessages (100);
    }
}

// A window closed and opened again comes back where it was, also under a manager that
// puts a frame around it.
TEST (PluginWindowOnScreen, ReopensWhereItWasClosed)
{
    MatrixRig rig;
    auto node = rig.doc().addPluginToCell (rig.fake->add ({ "Echo" }), 1, 2);
    node->properties.set ("uiLastX_Generic", 200);
    node->properties.set ("uiLastY_Generic", 243);

    auto* w = windowFor (rig, node.get(), FilterGraph::generic);
    const auto first = settledPosition (*w);
    w->closeButtonPressed();

    for (int round = 1; round <= 3; ++round)
    {
        w = windowFor (rig, node.get(), FilterGraph::generic);
        ASSERT_NE (w, nullptr);
        EXPECT_EQ (settledPosition (*w).toString(), first.toString()) << "round " << round;
        w->closeButtonPressed();
        pumpMessages (20);
    }
}


// The remembered place is one the window really had on screen: a window closed before the
// manager has placed it (or while it still moves it into its frame) keeps the old place,
// and the next one opens there, however soon after opening each was closed. Each window
// goes on screen at its content's size at once, not at a size it takes later.
TEST (PluginWindowOnScreen, KeepsItsPlaceWhenClosedAtOnce)
{
    // The real plug-in's editor keeps allocations (its own, its fonts') to the end: those of
    // this thread are ignored, and its library stays loaded so that the leak checker's
    // suppressions find it there.
    [[maybe_unused]] const LeakCheckOff notOurs;
    const char* const lateSizeVst2Path = "/usr/lib/vst/ZamComp-vst.so";

    for (auto* path : { vst2Path, lateSizeVst2Path })
        dlopen (path, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);

    MatrixRig rig;
    const auto description = describePlugin (rig.filter->getFormatManager(), juce::VSTPluginFormat::getFormatName(),
                                             VARNIBOX_SCAN_FIXTURE_ScanEditor);

    struct Case { const char* what; FilterGraph::Node::Ptr node; int kind; };
    std::vector<Case> cases { { "a generic editor", rig.doc().addPluginToCell (rig.fake->add ({ "Echo" }), 1, 2), FilterGraph::generic },
                              { "a VST2 plug-in's own editor", rig.doc().addPluginToCell (description, 1, 1), FilterGraph::normal } };

    // Real plug-ins' editors, which size and show themselves in their own time; the second
    // one takes its size only once it is on screen.
    if (juce::File (vst2Path).existsAsFile())
        cases.push_back ({ "a real plug-in's editor", rig.doc().addPluginToCell (describeVst2 (*rig.filter), 2, 1), FilterGraph::normal });

    if (juce::File (lateSizeVst2Path).existsAsFile())
        cases.push_back ({ "a real plug-in's editor that takes its size late",
                           rig.doc().addPluginToCell (describePlugin (rig.filter->getFormatManager(), juce::VSTPluginFormat::getFormatName(),
                                                                      lateSizeVst2Path), 3, 1), FilterGraph::normal });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_NE (c.node, nullptr);
        auto& properties = c.node->properties;
        properties.set (PluginWindow::lastXPropertyName (c.kind), 200);
        properties.set (PluginWindow::lastYPropertyName (c.kind), 243);

        auto* w = windowFor (rig, c.node.get(), c.kind);
        const auto firstSize = boundsOnServer (*w);
        const auto first = settledPosition (*w);
        pumpMessages (200);
        const auto settledSize = boundsOnServer (*w);
        EXPECT_EQ (firstSize.getWidth(), settledSize.getWidth());
        EXPECT_EQ (firstSize.getHeight(), settledSize.getHeight());
        w->closeButtonPressed();
        const juce::Point<int> saved (properties[PluginWindow::lastXPropertyName (c.kind)], properties[PluginWindow::lastYPropertyName (c.kind)]);

        for (const int openMs : { 0, 0, 20, 50, 100, 200, 300, 500, 1000, 1000, 1000 })
        {
            w = windowFor (rig, c.node.get(), c.kind);
            ASSERT_NE (w, nullptr);
            pumpMessages (openMs);
            w->closeButtonPressed();
            EXPECT_EQ (juce::Point<int> (properties[PluginWindow::lastXPropertyName (c.kind)],
                                         properties[PluginWindow::lastYPropertyName (c.kind)]).toString(), saved.toString())
                << "closed " << openMs << " ms after opening";
        }

        w = windowFor (rig, c.node.get(), c.kind);
        EXPECT_EQ (settledPosition (*w).toString(), first.toString());
        w->closeButtonPressed();
    }
}

/** A window manager caught in the middle of taking a window into its frame: the manager
    held still (SIGSTOP) and a frame of our own at the screen's corner, which the window is
    put into as a manager does before it moves the frame where the window asked to be. */
struct ManagerCaughtFramingAWindow
{
    explicit ManagerCaughtFramingAWindow (pid_t manager) : managerPid (manager)
    {
        if (auto* x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL))
        {
            openDisplay = reinterpret_cast<decltype (openDisplay)> (dlsym (x11, "XOpenDisplay"));
            closeDisplay = reinterpret_cast<decltype (closeDisplay)> (dlsym (x11, "XCloseDisplay"));
            rootOf = reinterpret_cast<decltype (rootOf)> (dlsym (x11, "XDefaultRootWindow"));
            createWindow = reinterpret_cast<decltype (createWindow)> (dlsym (x11, "XCreateSimpleWindow"));
            reparent = reinterpret_cast<decltype (reparent)> (dlsym (x11, "XReparentWindow"));
            sync = reinterpret_cast<decltype (sync)> (dlsym (x11, "XSync"));
        }

        if (openDisplay != nullptr && closeDisplay != nullptr && rootOf != nullptr && createWindow != nullptr
             && reparent != nullptr && sync != nullptr)
            display = openDisplay (nullptr);

        ::kill (managerPid, SIGSTOP);
    }

    ~ManagerCaughtFramingAWindow()
    {
        if (display != nullptr)
            closeDisplay (display);

        ::kill (managerPid, SIGCONT);
    }

    bool putIntoFrame (juce::Component& window, juce::Point<int> offset)
    {
        if (display == nullptr)
            return false;

        const auto frame = createWindow (display, rootOf (display), 0, 0, 800, 800, 0, 0, 0);
        reparent (display, (unsigned long) (juce::pointer_sized_uint) window.getPeer()->getNativeHandle(), frame, offset.x, offset.y);
        sync (display, 0);
        return true;
    }

    const pid_t managerPid;
    void* display = nullptr;
    void* (*openDisplay) (const char*) = nullptr;
    int (*closeDisplay) (void*) = nullptr;
    unsigned long (*rootOf) (void*) = nullptr;
    unsigned long (*createWindow) (void*, unsigned long, int, int, unsigned, unsigned, unsigned, unsigned long, unsigned long) = nullptr;
    int (*reparent) (void*, unsigned long, unsigned long, int, int) = nullptr;
    int (*sync) (void*, int) = nullptr;
};

// A window closed while the manager takes it into its frame keeps the place it had, not the
// corner of the frame it passed through; once placed, it remembers where the manager put it.
TEST (PluginWindowOnScreen, RemembersOnlyAPlaceTheManagerGaveIt)
{
    SKIP_WITHOUT_WINDOW_MANAGER();
    const char* managerPid = std::getenv ("VARNIBOX_WINDOW_MANAGER_PID");

    if (managerPid == nullptr || std::atoi (managerPid) <= 0)
        GTEST_SKIP() << "the window manager's pid is not known";

    MatrixRig rig;
    auto node = rig.doc().addPluginToCell (rig.fake->add ({ "Echo" }), 1, 2);
    node->properties.set ("uiLastX_Generic", 200);
    node->properties.set ("uiLastY_Generic", 243);

    {
        ManagerCaughtFramingAWindow manager ((pid_t) std::atoi (managerPid));
        auto* w = windowFor (rig, node.get(), FilterGraph::generic);
        pumpMessages (100);
        ASSERT_TRUE (manager.putIntoFrame (*w, { 1, 20 }));
        EXPECT_TRUE (pumpUntil ([&] { return w->getPosition() == juce::Point<int> (1, 20); }, 5000))
            << "the window did not pass through the frame's corner: " << w->getPosition().toString();

        w->closeButtonPressed();
        EXPECT_EQ ((int) node->properties["uiLastX_Generic"], 200);
        EXPECT_EQ ((int) node->properties["uiLastY_Generic"], 243);
    }

    // Let go, the manager places the next window where it asks to be, and that is kept.
    auto* w = windowFor (rig, node.get(), FilterGraph::generic);
    const auto placed = settledPosition (*w);
    EXPECT_TRUE (pumpUntil ([&] { return (int) node->properties["uiLastX_Generic"] == 200
                                         && (int) node->properties["uiLastY_Generic"] == 243; }, 5000))
        << (int) node->properties["uiLastX_Generic"] << ", " << (int) node->properties["uiLastY_Generic"];
    EXPECT_GT (placed.y, 243);    // the content, below the manager's title bar
    w->closeButtonPressed();
}

//==============================================================================
// Under a window manager of the tests' own that carries out what the windows ask for only
// when told (HeldWindowManager): on a display of their own that has no other manager
// (on_own_display.sh --no-wm), since it takes over the display.

#define SKIP_WITHOUT_A_DISPLAY_OF_ITS_OWN() \
    if (std::getenv ("VARNIBOX_OWN_DISPLAY") == nullptr) GTEST_SKIP() << "needs a display of its own (on_own_display.sh --no-wm)"

/** The VST2 plug-in of the tests whose editor takes its size from its first idle call and
    from then on follows the size its window gives it. */
struct IdleResizingEditor
{
    IdleResizingEditor()
    {
        if (auto* library = dlopen (VARNIBOX_SCAN_FIXTURE_IdleResizingEditor, RTLD_NOW | RTLD_NOLOAD))
        {
            auto function = [&] (const char* name) { return reinterpret_cast<int (*)()> (dlsym (library, name)); };
            opens = function ("idleResizingOpens");
            closes = function ("idleResizingCloses");
            requests = function ("idleResizingRequests");
            wanted = { function ("idleResizingWantedWidth")(), function ("idleResizingWantedHeight")() };
            opening = { function ("idleResizingOpenWidth")(), function ("idleResizingOpenHeight")() };
        }
    }

    int (*opens)() = nullptr;
    int (*closes)() = nullptr;
    int (*requests)() = nullptr;
    juce::Point<int> wanted, opening;
};

/** The tests under a HeldWindowManager: a matrix with the IdleResizingEditor plug-in in one
    cell, on a display of their own. */
class PluginWindowUnderAHeldManager : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_A_DISPLAY_OF_ITS_OWN();
        manager.emplace();

        if (! manager->isRunning())
            GTEST_SKIP() << "another window manager runs on this display";

        rig.emplace();
        const auto description = describePlugin (rig->filter->getFormatManager(), juce::VSTPluginFormat::getFormatName(),
                                                 VARNIBOX_SCAN_FIXTURE_IdleResizingEditor);
        node = rig->doc().addPluginToCell (description, 1, 1);
        ASSERT_NE (node, nullptr);

        plugin.emplace();   // once the node has loaded it
        ASSERT_NE (plugin->opens, nullptr);
    }

    std::optional<HeldWindowManager> manager;
    std::optional<MatrixRig> rig;
    AudioProcessorGraph::Node::Ptr node;
    std::optional<const IdleResizingEditor> plugin;
};

/** Runs the message loop until `done` or `timeoutMs`, while the manager carries out at most
    `perTurn` of the requests that wait every few milliseconds, the oldest first (all of them
    with a negative `perTurn`). */
bool pumpUnder (HeldWindowManager& manager, int perTurn, const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        pumpMessages (5);

        for (int i = 0; perTurn < 0 || i < perTurn; ++i)
            if (! manager.doNext())
                break;

        if (done())
            return true;

        if (juce::Time::getMillisecondCounter() > end)
            return false;
    }
}

juce::Point<int> savedPlace (const FilterGraph::Node& node)
{
    return { (int) node.properties["uiLastX_Normal"], (int) node.properties["uiLastY_Normal"] };
}

/** Hands JUCE the X events that have reached its connection, and nothing else: no timer
    runs, so JUCE takes what they say before it paints or does anything else. */
void handEventsToJuce()
{
    const auto end = juce::Time::getMillisecondCounter() + 1000;

    while (! XEventQueuePump::dispatchWaitingEvents() && juce::Time::getMillisecondCounter() < end)
        juce::Thread::sleep (1);

    while (XEventQueuePump::dispatchWaitingEvents()) {}
}

// A busy manager comes to a new window's requests late: to the first one only once the window
// has asked for more, and it leaves the window's frame at the screen's corner for a while
// before it moves it where the window's size hints ask (to the middle of the screen where
// they give no place), which tells the window nothing. JUCE takes
// the window's bounds from the server at each event meanwhile. The plug-in's editor takes its
// size while the window is framed, or once it is placed. Each window still opens where the
// last one was, at its editor's size (never at a size or place from before, and it stays
// there when JUCE makes its painting image anew); one closed at once, before the manager
// placed it, keeps the place it had, and the next one opens there.
TEST_F (PluginWindowUnderAHeldManager, OpensWhereTheLastOneWasAtItsEditorsSize)
{
    const juce::Point<int> place (200, 243);
    node->properties.set ("uiLastX_Normal", place.x);
    node->properties.set ("uiLastY_Normal", place.y);
    manager->setPlacesLate (true);

    enum class Then { closedAtOnce, sizedWhileFramed, sizedOncePlaced };
    const Then rounds[] = { Then::closedAtOnce, Then::sizedWhileFramed, Then::closedAtOnce, Then::sizedOncePlaced,
                            Then::sizedWhileFramed, Then::sizedOncePlaced };

    for (size_t round = 0; round < std::size (rounds); ++round)
    {
        const auto then = rounds[round];
        SCOPED_TRACE ("round " + std::to_string (round + 1));
        const int requestsBefore = plugin->requests();

        auto* w = windowFor (*rig, node.get(), FilterGraph::normal);
        ASSERT_NE (w, nullptr);
        auto* editor = w->getContentComponent();
        ASSERT_NE (editor, nullptr);

        // The manager comes to the window's first request only now, and then frames it.
        manager->doNext();
        handEventsToJuce();
        manager->doAll();
        handEventsToJuce();

        if (then == Then::closedAtOnce)
        {
            w->closeButtonPressed();
            manager->doAll();
            EXPECT_EQ (savedPlace (*node).toString(), place.toString());
            continue;
        }

        if (then == Then::sizedWhileFramed)
        {
            ASSERT_TRUE (pumpUnder (*manager, 0, [&] { return plugin->requests() > requestsBefore; }, 5000))
                << "the editor did not ask for its size";
            pumpUnder (*manager, 0, [] { return false; }, 100);
        }

        manager->placeFramed();
        handEventsToJuce();
        const auto fitsTheEditor = [&]
        {
            const auto onServer = manager->boundsOf (*w);
            return editor->getWidth() == plugin->wanted.x && editor->getHeight() == plugin->wanted.y
                && onServer.getWidth() == editor->getWidth() && onServer.getHeight() == editor->getBottom();
        };
        pumpUnder (*manager, -1, fitsTheEditor, 5000);
        pumpUnder (*manager, -1, [] { return false; }, 300);

        EXPECT_EQ (manager->framePosition (*w).toString(), place.toString());
        EXPECT_EQ (juce::Point<int> (editor->getWidth(), editor->getHeight()).toString(), plugin->wanted.toString());
        EXPECT_TRUE (fitsTheEditor()) << "the window is " << manager->boundsOf (*w).toString() << ", its editor "
                                      << editor->getBounds().toString();
        EXPECT_EQ (savedPlace (*node).toString(), place.toString());

        // On screen only at the editor's sizes, the one it opened at and the one it wanted.
        const auto menuBar = editor->getY();
        for (auto size : manager->sizesShown (*w))
            EXPECT_TRUE (size == plugin->opening + juce::Point<int> (0, menuBar) || size == plugin->wanted + juce::Point<int> (0, menuBar))
                << "shown at " << size.toString();

        if (round + 1 == std::size (rounds))
        {
            // JUCE lets its painting image go after a few seconds without painting, and sends
            // the bounds it holds to the server when it makes the next one.
            pumpUnder (*manager, -1, [] { return false; }, 3500);
            w->repaint();
            pumpUnder (*manager, -1, [] { return false; }, 300);
            EXPECT_EQ (manager->framePosition (*w).toString(), place.toString()) << "after a new painting image";
            EXPECT_TRUE (fitsTheEditor()) << "after a new painting image";
        }

        w->closeButtonPressed();
        manager->doAll();
    }
}

// An editor that follows the size its window gives it, under a manager that is always behind
// by a request or more: a window that took a size from the server while the manager had not
// yet come to its last request, and gave that size to the editor, sent the editor round in
// circles, each size coming back as a request (a host froze that way). Every opening settles
// at the editor's size with the editor's own request alone; a watchdog ends a freeze.
TEST_F (PluginWindowUnderAHeldManager, EditorFollowingItsWindowSettlesBehindASlowManager)
{
    std::atomic<int> cyclesDone { 0 };
    const FreezeWatchdog watchdog (cyclesDone, 60000, "opening and closing the window of an editor that follows its window");

    for (int cycle = 1; cycle <= 200; ++cycle)
    {
        const int requestsBefore = plugin->requests();
        auto* w = windowFor (*rig, node.get(), FilterGraph::normal);
        ASSERT_NE (w, nullptr);
        auto* editor = w->getContentComponent();
        ASSERT_NE (editor, nullptr);

        const auto settled = [&]
        {
            const auto onServer = manager->boundsOf (*w);
            return manager->collect() == 0 && plugin->requests() > requestsBefore
                && editor->getWidth() == plugin->wanted.x && editor->getHeight() == plugin->wanted.y
                && onServer.getWidth() == editor->getWidth() && onServer.getHeight() == editor->getBottom();
        };

        const bool ok = pumpUnder (*manager, 1, settled, 5000);
        EXPECT_TRUE (ok) << "cycle " << cycle << ": the window is " << manager->boundsOf (*w).toString()
                         << ", its editor " << editor->getBounds().toString();
        EXPECT_EQ (plugin->requests() - requestsBefore, 1) << "cycle " << cycle;

        w->closeButtonPressed();
        manager->doAll();
        cyclesDone = cycle;

        if (! ok)
            break;
    }

    EXPECT_EQ (cyclesDone.load(), 200);
    EXPECT_EQ (plugin->opens(), plugin->closes());
}

TEST (PluginWindow, AutoScaleSettingPerPlugin)
{
    struct Case { const char* identifier; const char* lines; int expected; };
    const Case cases[] = {
        { "/p/a.vst3", "/p/a.vst3:1", 1 },
        { "/p/a.vst3", "/p/a.vst3:0", 0 },
        { "/p/a.vst3", "/p/a.vst3", 2 },                   // the identifier alone decides nothing
        { "/p/a.vst3", "/p/a.vst3: 1", 2 },
        { "/p/a.vst3", "/p/b.vst3:1\n/p/a.vst3:0", 0 },
        { "/p/a.vst3", "/p/a.vst3:1\r\n/p/a.vst3:0", 1 },  // the first deciding line
        { "/p/a.vst3", "\n   \n/p/a.vst3:0\n", 0 },
        { "/p/a.vst3", "/p/a.vst3\n/p/a.vst3:0", 0 },
        { "", ":1", 2 },
        { "/p/a.vst3", "", 2 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (PluginWindow::getAutoScaleSettingForPlugin (c.identifier, c.lines), c.expected) << c.identifier << " in " << c.lines;

    auto described = [] (const char* format)
    {
        juce::PluginDescription d;
        d.pluginFormatName = format;
        d.fileOrIdentifier = "/p/a";
        return d;
    };

    EXPECT_EQ (PluginWindow::makeDpiAwarenessDisabler (described ("Internal"), "/p/a:0", true), nullptr);
    EXPECT_NE (PluginWindow::makeDpiAwarenessDisabler (described ("VST3"), "/p/a:0", false), nullptr);
    EXPECT_EQ (PluginWindow::makeDpiAwarenessDisabler (described ("VST"), "/p/a:1", true), nullptr);
    EXPECT_NE (PluginWindow::makeDpiAwarenessDisabler (described ("VST3"), "", true), nullptr);
    EXPECT_EQ (PluginWindow::makeDpiAwarenessDisabler (described ("VST3"), "", false), nullptr);
}

} // namespace
} // namespace varnibox::test
