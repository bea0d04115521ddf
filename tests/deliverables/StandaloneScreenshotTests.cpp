// The standalone program as a person sees it: started with a HOME whose saved state has a
// Debian VST2 plug-in in a cell, on an X server of its own (no other test's windows, pointer
// or window manager in the way), photographed with ImageMagick and checked pixel by pixel:
// the matrix with the plug-in's name in its cell, then each tab of the left column after a
// click on it.

#include "processor/QuadrixFilter.h"
#include "graph/FilterGraph.h"
#include "tests/processor/EngineTestHelpers.h"
#include "tests/support/HeldWindowManager.h"
#include "tests/support/TestArtefacts.h"
#include "tests/support/TestSupport.h"
#include "ui/GraphMatrix.h"
#include "ui/VarniboxAudioProcessorEditor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <dlfcn.h>

namespace varnibox::test
{
namespace
{

const juce::File pluginFile ("/usr/lib/vst/ZamComp-vst.so");

// What draws ZamComp's OpenGL editor on an X server without a graphics card.
const juce::File openGlDriver ("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so");

using Editor = VarniboxAudioProcessorEditor;

/** Runs a program to its end; its standard output, or nothing when it failed. */
juce::String run (const juce::StringArray& args, int timeoutMs = 30000)
{
    juce::ChildProcess p;
    if (! p.start (args, juce::ChildProcess::wantStdOut))
        return {};
    auto out = p.readAllProcessOutput();
    if (! p.waitForProcessToFinish (timeoutMs) || p.getExitCode() != 0)
        return {};
    return out;
}

/** An X server for this test alone, ended with SIGTERM so that it removes its socket and
    lock file. Its number is the first free one from 120 on: the lowest ones are what a
    program falls back to without DISPLAY (:0), and another test starts one that way while
    this one runs, whose window would then land on these screenshots. */
struct OwnXServer
{
    OwnXServer()
    {
        // Another test may take the same free number between our look and the server's
        // start; that server then exits at once, and the next free number is tried.
        for (int attempt = 0; attempt < 20 && display.isEmpty(); ++attempt)
            start();
    }

    void start()
    {
        pid = {};
        // The shell becomes the server, so its pid is the server's; -displayfd prints the
        // number once the server takes connections.
        if (! shell.start (juce::StringArray { "sh", "-c",
                                               "for n in $(seq 120 199); do "
                                               "  [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ] || break; "
                                               "done; "
                                               "echo pid $$; "
                                               "exec Xvfb :$n -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null" },
                           juce::ChildProcess::wantStdOut))
            return;

        // One byte at a time: the server keeps running after it writes its number.
        for (int lines = 0; lines < 2; ++lines)
        {
            juce::String line;
            char c = 0;
            while (shell.readProcessOutput (&c, 1) == 1 && c != '\n')
                line += c;
            if (line.startsWith ("pid "))
                pid = line.fromFirstOccurrenceOf ("pid ", false, false);
            else if (line.isNotEmpty() && line.containsOnly ("0123456789"))
                display = ":" + line;
        }

        if (display.isEmpty())
            shell.waitForProcessToFinish (10000);
    }

    ~OwnXServer()
    {
        if (pid.isNotEmpty())
            run ({ "kill", "-TERM", pid });
        if (! shell.waitForProcessToFinish (10000))
            shell.kill();
    }

    juce::ChildProcess shell;
    juce::String pid, display;
};

/** The saved state of the instrument edition with ZamComp in cell 0:0, and where that cell
    and an empty one sit in the matrix view of the editor. */
struct SavedSession
{
    juce::String stateBase64;
    juce::Rectangle<int> pluginCell, emptyCell;
};

/** What a test adds to the saved network, given ZamComp's node in cell 0:0 and its description. */
using SessionExtras = std::function<void (FilterGraph&, FilterGraph::Node&, const juce::PluginDescription&)>;

SavedSession makeSession (const SessionExtras& extras = {})
{
    SavedSession s;
    resetStores();
    QuadrixFilter filter (Edition::instrument());

    juce::OwnedArray<juce::PluginDescription> types;
    juce::VSTPluginFormat vst;
    vst.findAllTypesForFile (types, pluginFile.getFullPathName());
    if (types.isEmpty())
        return s;

    auto& doc = filter.getFilterGraph();
    const auto node = doc.addPluginToCell (*types.getFirst(), 0, 0);
    if (node == nullptr)
        return s;
    if (extras)
        extras (doc, *node, *types.getFirst());

    juce::MemoryBlock state;
    filter.getStateInformation (state);
    s.stateBase64 = state.toBase64Encoding();

    GraphMatrix matrix (doc, nullptr);
    matrix.setBounds (0, 0, Editor::editorWidth - Editor::leftColumnWidth,
                      Editor::editorHeight - Editor::topBarHeight - Editor::keyboardHeight);
    const juce::Point<int> matrixOrigin (Editor::leftColumnWidth, Editor::topBarHeight);
    s.pluginCell = matrix.getCell (0, 0).getBounds() + matrixOrigin;
    s.emptyCell = matrix.getCell (1, 0).getBounds() + matrixOrigin;
    return s;
}

bool near (juce::Colour a, juce::uint32 expected, int tolerance = 8)
{
    const juce::Colour e (expected);
    return std::abs (a.getRed() - e.getRed()) <= tolerance && std::abs (a.getGreen() - e.getGreen()) <= tolerance
        && std::abs (a.getBlue() - e.getBlue()) <= tolerance;
}

/** Pixels in `area` close to `colour`. */
int countNear (const juce::Image& image, juce::Rectangle<int> area, juce::uint32 colour, int tolerance = 40)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += near (image.getPixelAt (x, y), colour, tolerance) ? 1 : 0;
    return n;
}

/** Pixels that differ (beyond the tolerance) between two images in `area`. */
int countDifferent (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += near (a.getPixelAt (x, y), b.getPixelAt (x, y).getARGB()) ? 0 : 1;
    return n;
}

class StandaloneScreenshots : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! pluginFile.existsAsFile())
            GTEST_SKIP() << pluginFile.getFullPathName() << " is not installed";
        if (run ({ "sh", "-c", "command -v Xvfb && command -v xdotool && command -v import" }).isEmpty())
            GTEST_SKIP() << "Xvfb, xdotool or ImageMagick is missing";

        // ZamComp leaks; kept loaded, its allocations stay attributed to its file.
        dlopen (pluginFile.getFullPathName().toRawUTF8(), RTLD_LAZY | RTLD_NODELETE);

        session = makeSession (sessionExtras);
        ASSERT_TRUE (session.stateBase64.isNotEmpty()) << "ZamComp did not load here";

        // The program's own settings file, where it keeps its state between runs.
        home = testHome().getChildFile ("standalone");
        ASSERT_TRUE (home.getChildFile ("tmp").createDirectory());
        juce::PropertiesFile::Options o;
        o.applicationName = "VarniboxSynth";
        o.filenameSuffix = ".settings";
        juce::PropertiesFile settings (home.getChildFile (".config/VarniboxSynth.settings"), o);
        settings.setValue ("filterState", session.stateBase64);
        settings.setValue ("shouldMuteInput", false);
        ASSERT_TRUE (settings.save());

        x = std::make_unique<OwnXServer>();
        ASSERT_TRUE (x->display.isNotEmpty()) << "Xvfb did not start";

        if (underHeldManager)
        {
            // The manager is a connection of this process: it finds the display in DISPLAY.
            setenv ("DISPLAY", x->display.toRawUTF8(), 1);
            heldManager = std::make_unique<HeldWindowManager>();
            ASSERT_TRUE (heldManager->isRunning());
            heldManager->setPlacesLate (true);
        }

        if (withWindowManager)
        {
            if (run ({ "sh", "-c", "command -v openbox" }).isEmpty())
                GTEST_SKIP() << "openbox is missing";
            ASSERT_TRUE (windowManager.start (juce::StringArray { "env", "DISPLAY=" + x->display, "openbox", "--sm-disable" }, 0));
            ASSERT_TRUE (pumpUntil ([&]
            {
                return onDisplay ({ "xprop", "-root", "_NET_SUPPORTING_WM_CHECK" }).contains ("window id");
            }, 10000)) << "openbox did not start";
        }

        startProgram();
    }

    /** Starts the program on the test's HOME and waits for its window. */
    void startProgram()
    {
        // ZamComp leaks in the program too, and so does the OpenGL driver its editor draws
        // with on this server, and the program unloads both before its leaks are counted:
        // preloaded, they stay, and their allocations stay attributed to their files.
        const auto program = buildArtefact (VARNIBOX_ARTEFACT_VarniboxSynth_Standalone).getFullPathName();
        juce::StringArray preloaded { pluginFile.getFullPathName() };

        if (openGlDriver.existsAsFile())
            preloaded.add (openGlDriver.getFullPathName());

        ASSERT_TRUE (standalone.start (juce::StringArray { "env", "HOME=" + home.getFullPathName(),
                                                           "TMPDIR=" + home.getChildFile ("tmp").getFullPathName(),
                                                           "LD_PRELOAD=" + preloaded.joinIntoString (":"),
                                                           "DISPLAY=" + x->display, program }, 0));

        // Its window; slow to come under the sanitizers.
        window = {};
        ASSERT_TRUE (pumpUntil ([&]
        {
            // Up to the window's framing; what the program asks for after it waits.
            while (heldManager != nullptr && heldManager->countFramed() == 0 && heldManager->doNext()) {}
            window = onDisplay ({ "xdotool", "search", "--onlyvisible", "--name", "^VarniboxSynth" }).trim()
                        .upToFirstOccurrenceOf ("\n", false, false);
            return window.isNotEmpty() || ! standalone.isRunning();
        }, 60000));
        ASSERT_TRUE (window.isNotEmpty()) << "no window";
    }

    void TearDown() override
    {
        if (standalone.isRunning())
        {
            standalone.kill();
            standalone.waitForProcessToFinish (10000);
        }
        if (windowManager.isRunning())
        {
            windowManager.kill();
            windowManager.waitForProcessToFinish (10000);
        }
        heldManager.reset();
        x.reset();
    }

    juce::String onDisplay (juce::StringArray args)
    {
        args.insert (0, "DISPLAY=" + x->display);
        args.insert (0, "env");
        return run (args);
    }

    /** The window's content now, with the editor's origin in it: the window's border runs
        round the editor, the program's own title bar sits above it. */
    juce::Image screenshot (const juce::String& name)
    {
        const auto file = home.getChildFile (name + ".png");
        file.deleteFile();
        onDisplay ({ "import", "-window", window, "png:" + file.getFullPathName() });
        auto image = juce::ImageFileFormat::loadFrom (file);
        if (image.isValid())
        {
            const int border = (image.getWidth() - Editor::editorWidth) / 2;
            origin = { border, image.getHeight() - Editor::editorHeight - border };
        }
        return image;
    }

    /** Waits for a screenshot that passes `ready` (painting takes its time). */
    juce::Image screenshotWhen (const juce::String& name, std::function<bool (const juce::Image&)> ready)
    {
        juce::Image image;
        pumpUntil ([&]
        {
            image = screenshot (name);
            return image.isValid() && ready (image.getClippedImage ({ origin.x, origin.y, Editor::editorWidth, Editor::editorHeight }));
        }, 60000);
        return image.isValid() ? image.getClippedImage ({ origin.x, origin.y, Editor::editorWidth, Editor::editorHeight })
                               : image;
    }

    /** A real click at a point of the editor (the pointer is this server's alone). */
    void click (juce::Point<int> inEditor)
    {
        const auto at = inEditor + origin;
        onDisplay ({ "xdotool", "mousemove", "--window", window, juce::String (at.x), juce::String (at.y), "click", "1" });
    }

    bool withWindowManager = false;
    bool underHeldManager = false;          // a manager of the test's own, placing late
    std::unique_ptr<HeldWindowManager> heldManager;
    SessionExtras sessionExtras;
    SavedSession session;
    juce::File home;
    std::unique_ptr<OwnXServer> x;
    juce::ChildProcess windowManager, standalone;
    juce::String window;
    juce::Point<int> origin;
};

constexpr juce::uint32 matrixBackground = 0xff233b57, frameOuter = 0xff282828, frameInner = 0xff808080,
                       cellText = 0xffd3d3d3, tabColour = Editor::tabColour;

TEST_F (StandaloneScreenshots, TheMatrixShowsThePlugInAndEachTabDrawsItsOwnContent)
{
    const auto nameArea = [] (juce::Rectangle<int> cell) { return cell.withTrimmedLeft (21).withTrimmedRight (21).reduced (0, 8); };

    // The matrix, with ZamComp's name drawn in its cell: many more text pixels than the
    // "---" of an empty cell.
    const auto matrixShot = screenshotWhen ("matrix", [&] (const juce::Image& e)
    {
        return countNear (e, nameArea (session.pluginCell), cellText) > 3 * countNear (e, nameArea (session.emptyCell), cellText);
    });
    ASSERT_TRUE (matrixShot.isValid());
    ASSERT_EQ (matrixShot.getWidth(), Editor::editorWidth);

    const auto cell = session.pluginCell;
    const int pluginText = countNear (matrixShot, nameArea (cell), cellText);
    const int emptyText = countNear (matrixShot, nameArea (session.emptyCell), cellText);
    EXPECT_GT (pluginText, 3 * emptyText) << pluginText << " vs " << emptyText;
    EXPECT_GT (emptyText, 0) << "the empty cell shows its \"---\"";

    // The layout around it: the matrix background beside the cell, the cell's frame rings,
    // no drag-hover fill, the black top bar and the tab column.
    EXPECT_TRUE (near (matrixShot.getPixelAt (cell.getCentreX(), cell.getY() - 6), matrixBackground));
    EXPECT_TRUE (near (matrixShot.getPixelAt (cell.getX() + 1, cell.getCentreY()), frameOuter));
    EXPECT_TRUE (near (matrixShot.getPixelAt (cell.getX() + 3, cell.getCentreY()), frameInner));
    EXPECT_EQ (countNear (matrixShot, cell.reduced (5), 0xffffa500, 8), 0);
    EXPECT_TRUE (near (matrixShot.getPixelAt (Editor::leftColumnWidth + 2, 2), 0xff000000));
    EXPECT_GT (countNear (matrixShot, { 0, 40, Editor::leftColumnWidth, 600 }, tabColour, 8), 20000);

    // Each tab after a click on its button: the left column changes, the matrix does not.
    const juce::Rectangle<int> leftColumn (0, 40, Editor::leftColumnWidth, Editor::editorHeight - 40);
    const juce::Rectangle<int> matrixArea (Editor::leftColumnWidth, Editor::topBarHeight, Editor::editorWidth - Editor::leftColumnWidth,
                                           Editor::editorHeight - Editor::topBarHeight - Editor::keyboardHeight);

    click ({ 3 * Editor::leftColumnWidth / 4, 15 });            // "User presets"
    const auto presetsShot = screenshotWhen ("presets", [&] (const juce::Image& e) { return countDifferent (e, matrixShot, leftColumn) > 500; });
    click ({ Editor::leftColumnWidth / 4, 15 });                // "Plugin library"
    const auto libraryShot = screenshotWhen ("library", [&] (const juce::Image& e) { return countDifferent (e, presetsShot, leftColumn) > 500; });

    EXPECT_GT (countDifferent (presetsShot, matrixShot, leftColumn), 500);
    EXPECT_GT (countDifferent (libraryShot, presetsShot, leftColumn), 500);
    EXPECT_LT (countDifferent (libraryShot, matrixShot, leftColumn), 200) << "back on the tab the program opened with";
    for (const auto* shot : { &presetsShot, &libraryShot })
        EXPECT_LT (countDifferent (*shot, matrixShot, matrixArea), 200);

    // What each tab shows: the presets tab its first row (the "Blank state" preset) at the
    // top and its list empty further down; the library tab, with no plug-in known yet, its
    // note in the middle and nothing at the top.
    const auto drawnOn = [] (const juce::Image& e, juce::Rectangle<int> area)
    {
        return area.getWidth() * area.getHeight() - countNear (e, area, tabColour, 8);
    };
    const juce::Rectangle<int> firstRow (10, 32, Editor::leftColumnWidth - 20, 16), middle (10, 340, Editor::leftColumnWidth - 20, 70);
    EXPECT_GT (drawnOn (presetsShot, firstRow), 30);
    EXPECT_EQ (drawnOn (presetsShot, middle), 0);
    EXPECT_GT (drawnOn (libraryShot, middle), 30);
    EXPECT_EQ (drawnOn (libraryShot, firstRow), 0);
}

//==============================================================================
/** The same program under the openbox window manager, with what the whole screen shows. */
class StandaloneUnderWindowManager : public StandaloneScreenshots
{
protected:
    void SetUp() override
    {
        withWindowManager = true;
        StandaloneScreenshots::SetUp();
    }

    /** The shown window whose title starts with `title`, with its place on the screen. */
    juce::Rectangle<int> windowTitled (const juce::String& title, int timeoutMs = 20000)
    {
        juce::Rectangle<int> area;
        pumpUntil ([&]
        {
            const auto id = onDisplay ({ "xdotool", "search", "--onlyvisible", "--name", "^" + title }).trim()
                                .upToFirstOccurrenceOf ("\n", false, false);
            if (id.isEmpty())
                return false;
            juce::StringArray lines;
            lines.addLines (onDisplay ({ "xdotool", "getwindowgeometry", "--shell", id }));
            auto value = [&] (const char* key) { for (auto& l : lines) if (l.startsWith (key)) return l.fromFirstOccurrenceOf ("=", false, false).getIntValue(); return 0; };
            area = { value ("X="), value ("Y="), value ("WIDTH="), value ("HEIGHT=") };
            return ! area.isEmpty();
        }, timeoutMs);
        return area;
    }

    /** What the screen shows, all windows as they are stacked. */
    juce::Image screen (const juce::String& name)
    {
        const auto file = home.getChildFile (name + ".png");
        file.deleteFile();
        onDisplay ({ "import", "-window", "root", "png:" + file.getFullPathName() });
        return juce::ImageFileFormat::loadFrom (file);
    }

    void clickOnScreen (juce::Point<int> at)
    {
        onDisplay ({ "xdotool", "mousemove", juce::String (at.x), juce::String (at.y), "sleep", "0.2", "click", "1" });
    }

    void keys (const juce::StringArray& names)
    {
        for (auto& k : names)
            onDisplay ({ "xdotool", "key", k });
    }
};

// What a person does with the two dialogs: saves a preset under a typed name (the name
// arrives, the new row shows it), and in a VST scan adds a folder through "+" and works in
// the chooser's path box (it stays in view over the scan dialog).
TEST_F (StandaloneUnderWindowManager, NameDialogTakesTheTypedNameAndTheFolderChooserStaysInView)
{
    const auto editorShot = screenshotWhen ("start", [] (const juce::Image& e) { return countNear (e, { 0, 40, Editor::leftColumnWidth, 600 }, tabColour, 8) > 20000; });
    ASSERT_TRUE (editorShot.isValid());

    // "User presets", then "Save new preset" at the foot of the column.
    click ({ 3 * Editor::leftColumnWidth / 4, 15 });
    const juce::Rectangle<int> secondRow (10, 56, Editor::leftColumnWidth - 20, 14);
    const auto presetsShot = screenshotWhen ("presets", [&] (const juce::Image& e) { return countDifferent (e, editorShot, { 0, 40, Editor::leftColumnWidth, 600 }) > 500; });
    const auto drawnOn = [] (const juce::Image& e, juce::Rectangle<int> area) { return area.getWidth() * area.getHeight() - countNear (e, area, tabColour, 8); };
    ASSERT_EQ (drawnOn (presetsShot, secondRow), 0) << "one preset so far";

    click ({ 20, Editor::editorHeight - 10 });
    ASSERT_FALSE (windowTitled ("Save new preset").isEmpty()) << "the dialog did not open";
    pumpMessages (500);
    onDisplay ({ "xdotool", "type", "--delay", "40", "Scripted" });
    keys ({ "Return" });

    const auto savedShot = screenshotWhen ("saved", [&] (const juce::Image& e) { return drawnOn (e, secondRow) > 30; });
    EXPECT_GT (drawnOn (savedShot, secondRow), 30) << "the new preset's row";
    EXPECT_TRUE (windowTitled ("Save new preset", 1000).isEmpty()) << "no refusal";

    // "Plugin library", "Options...", then the menu's "Scan for new or updated VST plug-ins"
    // (the third item that can be chosen while the list is empty).
    click ({ Editor::leftColumnWidth / 4, 15 });
    pumpMessages (500);
    click ({ 20, Editor::editorHeight - 10 });
    pumpMessages (500);
    keys ({ "Down", "Down", "Down", "Return" });
    const auto dialog = windowTitled ("Select folders to scan");
    ASSERT_FALSE (dialog.isEmpty()) << "the scan dialog did not open";
    pumpMessages (1000);
    const auto dialogShot = screen ("scan-dialog").getClippedImage (dialog);

    // "+" sits at the foot of the folder list, the list in the middle of the dialog.
    const juce::Rectangle<int> inDialog (0, 0, dialog.getWidth(), dialog.getHeight());
    clickOnScreen (dialog.getPosition() + juce::Point<int> ((dialog.getWidth() - 500) / 2 + 13, dialog.getHeight() - 85));
    juce::Image chooserShot;
    pumpUntil ([&]
    {
        chooserShot = screen ("chooser").getClippedImage (dialog);
        return countDifferent (chooserShot, dialogShot, inDialog) > inDialog.getWidth() * inDialog.getHeight() / 4;
    }, 20000);
    ASSERT_GT (countDifferent (chooserShot, dialogShot, inDialog), inDialog.getWidth() * inDialog.getHeight() / 4)
        << "the folder chooser did not come up";

    // Into the chooser's path box (along its top, below the title), then onto its arrow and
    // away again: the screen keeps showing the chooser there, not the scan dialog.
    auto chooser = windowTitled ("Add a folder", 2000);     // a window of its own, or a part of the dialog
    if (chooser.isEmpty())
        chooser = dialog;
    const auto pathBoxText = chooser.getPosition() + juce::Point<int> (chooser.getWidth() / 3, 61);
    const auto pathBoxArrow = chooser.getTopRight() + juce::Point<int> (-79, 61);
    for (const auto& at : { pathBoxText, pathBoxArrow, pathBoxText, pathBoxArrow, pathBoxText })
    {
        clickOnScreen (at);
        pumpMessages (500);
    }
    const auto afterShot = screen ("after-clicks").getClippedImage (dialog);
    const auto lowerPart = inDialog.withTrimmedTop (inDialog.getHeight() / 3);     // below any open list
    const auto chooserShown = [&] (const juce::Image& shot)
    {
        return countDifferent (shot, dialogShot, lowerPart) > lowerPart.getWidth() * lowerPart.getHeight() / 4;
    };
    EXPECT_LT (countDifferent (afterShot, chooserShot, lowerPart), countDifferent (afterShot, dialogShot, lowerPart))
        << "the scan dialog came to the front";
    EXPECT_TRUE (chooserShown (afterShot));

    // A folder typed into the path box: Return goes there, and (unless that already chose
    // it) Return again chooses it. The dialog's list then shows one folder more.
    const auto chosen = home.getChildFile ("chosen");
    ASSERT_TRUE (chosen.createDirectory());
    for (int i = 0; i < 2; ++i)     // the first one closes a list left open
    {
        clickOnScreen (pathBoxText);
        pumpMessages (500);
    }
    keys ({ "ctrl+a" });
    onDisplay ({ "xdotool", "type", "--delay", "20", chosen.getFullPathName() });
    keys ({ "Return" });
    pumpMessages (1500);
    if (chooserShown (screen ("typed").getClippedImage (dialog)))
        keys ({ "Return" });

    const juce::Rectangle<int> folderList ((dialog.getWidth() - 500) / 2, 58, 500, 260);
    juce::Image addedShot;
    pumpUntil ([&]
    {
        addedShot = screen ("added").getClippedImage (dialog);
        return ! chooserShown (addedShot) && countDifferent (addedShot, dialogShot, folderList) > 50;
    }, 20000);
    EXPECT_FALSE (chooserShown (addedShot)) << "the chooser is still up";
    EXPECT_GT (countDifferent (addedShot, dialogShot, folderList), 50) << "no folder was added";
}

//==============================================================================
/** The program started with plug-in windows open in its saved state: ZamComp's own editor
    from cell 0:0 and a generic editor of a second ZamComp in cell 0:1, each at a place of
    its own. */
class StandaloneWithOpenPluginWindows : public StandaloneUnderWindowManager
{
protected:
    void SetUp() override
    {
        sessionExtras = [] (FilterGraph& doc, FilterGraph::Node& first, const juce::PluginDescription& zamComp)
        {
            auto open = [] (FilterGraph::Node& node, const juce::String& kind, juce::Point<int> at)
            {
                node.properties.set ("uiopen_" + kind, 1);
                node.properties.set ("uiLastX_" + kind, at.x);
                node.properties.set ("uiLastY_" + kind, at.y);
            };

            open (first, "Normal", savedPlaces[0]);

            if (auto second = doc.addPluginToCell (zamComp, 1, 0))
                open (*second, "Generic", savedPlaces[1]);
        };

        StandaloneUnderWindowManager::SetUp();
    }

    /** Closes the program as a user does, through its main window (the manager's close goes
        where the close button goes), and waits until it has ended. */
    void quitProgram()
    {
        ASSERT_TRUE (pumpUntil ([&]
        {
            if (! standalone.isRunning())
                return true;
            onDisplay ({ "xdotool", "windowactivate", "--sync", window });
            if (onDisplay ({ "xdotool", "getactivewindow" }).trim() == window)
                onDisplay ({ "xdotool", "key", "--clearmodifiers", "alt+F4" });
            return pumpUntil ([&] { return ! standalone.isRunning(); }, 3000);
        }, 60000)) << "the program did not end";
        EXPECT_EQ (standalone.getExitCode(), 0u);
    }

    /** The top-left corner of the manager's frame round the shown window whose title starts
        with `title` (what a window remembers as its place), once it has stayed the same for
        a second; none while there is no such window. */
    std::optional<juce::Point<int>> settledFrame (const juce::String& title)
    {
        std::optional<juce::Point<int>> last;
        auto since = juce::Time::getMillisecondCounter();
        pumpUntil ([&]
        {
            const auto now = framePlace (title);
            if (now != last)
            {
                last = now;
                since = juce::Time::getMillisecondCounter();
            }
            pumpMessages (200);
            return last.has_value() && juce::Time::getMillisecondCounter() - since >= 1000;
        }, 40000);
        return last;
    }

    std::optional<juce::Point<int>> framePlace (const juce::String& title)
    {
        const auto id = onDisplay ({ "xdotool", "search", "--onlyvisible", "--name", "^" + title }).trim()
                            .upToFirstOccurrenceOf ("\n", false, false);
        if (id.isEmpty())
            return std::nullopt;

        // The window's corner on the screen less its corner inside the frame.
        juce::StringArray lines;
        lines.addLines (onDisplay ({ "xwininfo", "-id", id }));
        auto value = [&] (const char* key) -> std::optional<int>
        {
            for (auto& l : lines)
                if (l.trim().startsWith (key))
                    return l.fromFirstOccurrenceOf (":", false, false).trim().getIntValue();
            return std::nullopt;
        };
        const auto absX = value ("Absolute upper-left X"), absY = value ("Absolute upper-left Y");
        const auto relX = value ("Relative upper-left X"), relY = value ("Relative upper-left Y");
        if (! absX || ! absY || ! relX || ! relY)
            return std::nullopt;
        return juce::Point<int> (*absX - *relX, *absY - *relY);
    }

    static constexpr juce::Point<int> savedPlaces[] { { 60, 90 }, { 700, 420 } };
    const juce::StringArray titles { "ZamComp 0:0", "ZamComp 0:1" };
};

// Each start opens the windows that were open when the program last quit, where they were:
// the first from the state made here, the second from the state the program saved when it
// was closed. The program restores its state before its editor exists, and the windows must
// not wait for the editor.
TEST_F (StandaloneWithOpenPluginWindows, OpenAgainAtEachStartWhereTheyWere)
{
    for (int session = 1; session <= 2; ++session)
    {
        SCOPED_TRACE ("start " + juce::String (session));

        if (session > 1)
        {
            quitProgram();
            startProgram();
        }

        for (int i = 0; i < 2; ++i)
        {
            const auto frame = settledFrame (titles[i]);
            ASSERT_TRUE (frame.has_value()) << titles[i] << " did not open";
            EXPECT_EQ (*frame, savedPlaces[i]) << titles[i];
        }
    }
}

// The program's window starts where it was left, also when the window manager places it
// late: it frames the window at the screen's corner, the program handles that meanwhile, and
// only then does the manager move the frame where the window asked to be.
class StandaloneUnderALateManager : public StandaloneScreenshots
{
protected:
    void SetUp() override
    {
        // JUCE loads Xlib, which the manager uses, only where the process starts with a display.
        if (std::getenv ("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs an X display";

        underHeldManager = true;
        StandaloneScreenshots::SetUp();
    }

    void savePlace (juce::Point<int> place)
    {
        juce::PropertiesFile::Options o;
        o.applicationName = "VarniboxSynth";
        o.filenameSuffix = ".settings";
        juce::PropertiesFile settings (home.getChildFile (".config/VarniboxSynth.settings"), o);
        settings.setValue ("windowX", place.x);
        settings.setValue ("windowY", place.y);
        ASSERT_TRUE (settings.save());
    }
};

TEST_F (StandaloneUnderALateManager, StartsWhereItWasLeft)
{
    const juce::Point<int> place (150, 100);     // the window fits the screen there, so no constraint moves it

    for (int start = 1; start <= 3; ++start)
    {
        SCOPED_TRACE ("start " + juce::String (start));
        standalone.kill();
        standalone.waitForProcessToFinish (10000);
        pumpUntil ([&] { heldManager->doAll(); return heldManager->countFramed() == 0; }, 5000);
        savePlace (place);
        startProgram();
        ASSERT_FALSE (HasFatalFailure());

        // Framed at the corner: the program sees its new frame there and paints its window.
        juce::Thread::sleep (1500);
        heldManager->placeFramed();
        pumpUntil ([&] { heldManager->doAll(); return false; }, 1500);

        EXPECT_EQ (heldManager->framePosition ((unsigned long) window.getLargeIntValue()).toString(), place.toString());
    }
}

} // namespace
} // namespace varnibox::test
