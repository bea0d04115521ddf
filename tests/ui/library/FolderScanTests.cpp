/*
 * Tests folder scanning by the plug-in list component: folder choice, unusual-folder checks, the
 * blacklist and the pedal file of crashed files, custom scanners, cancelling and a separate worker
 * process. Each scan is started with scanFolders or scanFormat and waited on with finishScan until
 * isScanning turns false. ScriptedScanner logs its calls through a locked ScannerLog, so the tests
 * can check the order of its calls and when it is destroyed. Test plug-in folders are built under
 * testHome() from the built artefacts.
 */
#include "tests/ui/library/PluginListTestRig.h"

#include <atomic>
#include <mutex>

namespace
{

using varnibox::CustomPluginListComponent;
using varnibox::test::PluginListRig;
using varnibox::test::pumpMessages;
using varnibox::test::pumpUntil;
using varnibox::test::testHome;

// Index in rig.formats of the format the tests scan with; its results are stored under the
// lastPluginScanPath_VST key.
constexpr int vstFormatIndex = 0;

/** A folder holding copies of the test plug-ins' VST2 files and a file that is no plug-in. */
juce::File makePluginFolder (const juce::String& name = "plugins")
{
    const auto folder = testHome().getChildFile ("scan").getChildFile (name);
    folder.createDirectory();
    varnibox::test::buildArtefact (VARNIBOX_ARTEFACT_VbxTestGain_VST).copyFileTo (folder.getChildFile ("VbxTestGain.so"));
    varnibox::test::buildArtefact (VARNIBOX_ARTEFACT_VbxTestSynth_VST).copyFileTo (folder.getChildFile ("VbxTestSynth.so"));
    folder.getChildFile ("notaplugin.so").replaceWithText ("just text");
    return folder;
}

// Keyed by name, so the result does not depend on the list's order.
std::map<juce::String, bool> namesAndInstrumentFlags (const juce::KnownPluginList& list)
{
    std::map<juce::String, bool> found;
    for (auto& d : list.getTypes())
        found[d.name] = d.isInstrument;
    return found;
}

juce::AlertWindow* modalAlert()
{
    auto* manager = juce::ModalComponentManager::getInstance();
    // Returns null when nothing is modal or the first modal component is not an AlertWindow.
    return manager->getNumModalComponents() > 0 ? dynamic_cast<juce::AlertWindow*> (manager->getModalComponent (0)) : nullptr;
}

bool finishScan (PluginListRig& rig)
{
    // Waits up to 60 seconds for the scan to end; the result reports whether it ended in time.
    const bool done = pumpUntil ([&] { return ! rig.component->isScanning(); }, 60000);
    // The progress and dialog windows close through messages, so the queue is pumped before modal
    // state is checked.
    pumpMessages (50);     // the windows' own endings
    return done;
}

const std::map<juce::String, bool> bothTestPlugins { { "VbxTestGain", false }, { "VbxTestSynth", true } };

/** Records what the scan does with the custom scanner: the calls in and out, and when it goes. */
struct ScannerLog
{
    void add (const juce::String& line)
    {
        const std::lock_guard<std::mutex> l (lock);
        lines.add (line);
    }

    juce::StringArray get()
    {
        const std::lock_guard<std::mutex> l (lock);
        // Returns a copy, so the caller can read it without holding the lock.
        return lines;
    }

    std::mutex lock;
    juce::StringArray lines;
};

/** Inspects the first file in this process, then blocks on the next one until its scan job
    is asked to stop. Files whose name holds `failing` fail instead. */
struct ScriptedScanner : juce::KnownPluginList::CustomScanner
{
    ScriptedScanner (ScannerLog& l, juce::String f, bool block) : log (l), failing (std::move (f)), blockOnSecond (block) {}
    ~ScriptedScanner() override { log.add ("destroyed"); }

    bool findPluginTypesFor (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& file) override
    {
        log.add ("enter");
        // A failing file returns false without inspecting it, which the component treats as a
        // failed file.
        if (failing.isNotEmpty() && file.contains (failing))
        {
            log.add ("leave");
            return false;
        }
        // Failing files return earlier and are not counted, so calls counts only files that reach
        // this point.
        if (blockOnSecond && ++calls == 2)
        {
            // shouldExit turns true when the scan is told to stop, which is the only way out of
            // this wait.
            while (! shouldExit())
                juce::Thread::sleep (5);
            log.add ("leave");
            return true;
        }
        // The first file and every file after the second are inspected in this process by the
        // format.
        format.findAllTypesForFile (result, file);
        log.add ("leave");
        return true;
    }

    void scanFinished() override { log.add ("finished"); }

    ScannerLog& log;
    juce::String failing;
    bool blockOnSecond;
    int calls = 0;
};

// isUnusualFolder flags the filesystem root, the home directory and its parent, /usr, the temp
// directory and its parent, while plain subfolders of these are not flagged.
TEST (FolderScan, UnusualFolders)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    struct Case { juce::File folder; bool unusual; };
    const Case cases[] = {
        { juce::File ("/"), true },
        { home, true },
        { juce::File::getSpecialLocation (juce::File::userDesktopDirectory).getParentDirectory(), true },
        { juce::File ("/usr"), true },
        { temp, true },
        { temp.getParentDirectory(), true },
        { juce::File ("/usr/lib/vst"), false },
        { temp.getChildFile ("x"), false },
        { home.getChildFile ("plugins"), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (CustomPluginListComponent::isUnusualFolder (c.folder), c.unusual) << c.folder.getFullPathName();
}

TEST (FolderScan, FindsThePluginsOfAFolderInProcessWithOrWithoutAPoolThread)
{
    // Each mode uses its own folder name, so the two runs do not share files.
    for (bool allowAsync : { true, false })
    {
        PluginListRig rig;
        const auto folder = makePluginFolder (allowAsync ? "pooled" : "timer");
        // make's argument decides whether the scan may run on a pool thread; false runs it without
        // one.
        auto& c = rig.make (allowAsync);
        c.scanFolders (*rig.formats.getFormat (vstFormatIndex), juce::FileSearchPath (folder.getFullPathName()));
        ASSERT_TRUE (finishScan (rig));

        EXPECT_EQ (namesAndInstrumentFlags (rig.list), bothTestPlugins) << allowAsync;
        // notaplugin.so yields no plug-ins, and that must not blacklist it.
        EXPECT_TRUE (rig.list.getBlacklistedFiles().isEmpty()) << "a file without plug-ins is no failure";
        for (auto& d : rig.list.getTypes())
            EXPECT_TRUE (juce::File (d.fileOrIdentifier).isAChildOf (folder));
        // After a scan the folder is saved as the last path for this format.
        EXPECT_EQ (rig.settings->getValue ("lastPluginScanPath_VST"), folder.getFullPathName());
        EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0) << "no summary window";
        EXPECT_TRUE (c.getTable().isVisible());
    }
}

TEST (FolderScan, FolderDialogOffersTheLastFoldersAndCancelScansNothing)
{
    const auto folder = makePluginFolder();
    // Answer 0 cancels the folder dialog and 1 accepts it.
    for (int answer : { 0, 1 })
    {
        PluginListRig rig;
        // The saved last path must be offered again in the dialog's path list.
        rig.settings->setValue ("lastPluginScanPath_VST", folder.getFullPathName());
        auto& c = rig.make();
        c.scanFormat (*rig.formats.getFormat (vstFormatIndex));
        pumpMessages (50);

        auto* dialog = modalAlert();
        ASSERT_NE (dialog, nullptr);
        EXPECT_EQ (dialog->getName(), "Select folders to scan...");
        juce::FileSearchPathListComponent* pathList = nullptr;
        for (auto* child : dialog->getChildren())
            if (auto* p = dynamic_cast<juce::FileSearchPathListComponent*> (child))
                pathList = p;
        ASSERT_NE (pathList, nullptr);
        EXPECT_EQ (pathList->getPath().toString(), folder.getFullPathName());

        dialog->exitModalState (answer);
        ASSERT_TRUE (finishScan (rig));
        // Only the accepted dialog scans, and then both test plug-ins are found.
        const auto expected = answer == 1 ? bothTestPlugins : std::map<juce::String, bool>();
        EXPECT_EQ (namesAndInstrumentFlags (rig.list), expected) << answer;
        EXPECT_EQ (modalAlert(), nullptr);
    }
}

TEST (FolderScan, UnusualFolderIsScannedOnlyWhenTheUserSaysSo)
{
    PluginListRig rig;
    // The single scripted answer 0 declines the warning about the unusual folder.
    rig.answers = { 0 };
    auto& c = rig.make();
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    c.scanFolders (*rig.formats.getFormat (vstFormatIndex), juce::FileSearchPath (home.getFullPathName()));
    ASSERT_TRUE (finishScan (rig));

    ASSERT_EQ (rig.questions.size(), 1u);
    EXPECT_EQ (rig.questions[0].title, "Plugin Scanning");
    EXPECT_EQ (rig.questions[0].message,
               "If you choose to scan folders that contain non-plugin files, then scanning may take a long time, and can "
               "cause crashes when attempting to load unsuitable files.\r\nAre you sure you want to scan the folder \""
               + home.getFullPathName() + "\"?");
    EXPECT_EQ (rig.questions[0].yesButton, "Scan");
    EXPECT_EQ (rig.list.getNumTypes(), 0);
    // A declined scan saves no last path.
    EXPECT_FALSE (rig.settings->containsKey ("lastPluginScanPath_VST"));
}

// The blacklist is cleared for each scan so failed files get another try, while files in the pedal
// file are skipped once.
TEST (FolderScan, EachScanRetriesFailedFilesButSkipsCrashedOnesOnce)
{
    PluginListRig rig;
    const auto folder = makePluginFolder();
    const auto synth = folder.getChildFile ("VbxTestSynth.so").getFullPathName();
    // Gain was blacklisted before, but the scan tries it again and finds it.
    rig.list.addToBlacklist (folder.getChildFile ("VbxTestGain.so").getFullPathName());     // failed before
    ASSERT_TRUE (rig.pedalFile().getParentDirectory().createDirectory());
    // Synth is named in the pedal file, so this scan blacklists it without loading it and then
    // deletes the pedal file.
    ASSERT_TRUE (rig.pedalFile().replaceWithText (synth + "\n"));                            // crashed before
    auto& c = rig.make();
    auto& vst = *rig.formats.getFormat (vstFormatIndex);

    c.scanFolders (vst, juce::FileSearchPath (folder.getFullPathName()));
    ASSERT_TRUE (finishScan (rig));
    EXPECT_EQ (namesAndInstrumentFlags (rig.list), (std::map<juce::String, bool> { { "VbxTestGain", false } }));
    EXPECT_EQ (rig.list.getBlacklistedFiles(), juce::StringArray (synth));
    EXPECT_FALSE (rig.pedalFile().exists());

    // With the pedal file gone, the second scan loads Synth too and the blacklist ends up empty.
    c.scanFolders (vst, juce::FileSearchPath (folder.getFullPathName()));
    ASSERT_TRUE (finishScan (rig));
    EXPECT_EQ (namesAndInstrumentFlags (rig.list), bothTestPlugins);
    EXPECT_TRUE (rig.list.getBlacklistedFiles().isEmpty());
}

TEST (FolderScan, FilesTheCustomScannerFailsAreBlacklisted)
{
    PluginListRig rig;
    ScannerLog log;
    const auto folder = makePluginFolder();
    auto& c = rig.make();
    // Each scan gets a fresh scanner from the factory; this one fails every file whose name holds
    // "Synth".
    c.setScannerFactory ([&] { return std::make_unique<ScriptedScanner> (log, "Synth", false); });
    c.scanFolders (*rig.formats.getFormat (vstFormatIndex), juce::FileSearchPath (folder.getFullPathName()));
    ASSERT_TRUE (finishScan (rig));

    EXPECT_EQ (namesAndInstrumentFlags (rig.list), (std::map<juce::String, bool> { { "VbxTestGain", false } }));
    EXPECT_EQ (rig.list.getBlacklistedFiles(), juce::StringArray (folder.getChildFile ("VbxTestSynth.so").getFullPathName()));
    const auto lines = log.get();
    // finished must be the second-to-last log line and destroyed the last, so the scanner is told
    // the scan finished before it is destroyed.
    EXPECT_EQ (lines.indexOf ("finished"), lines.size() - 2);
    EXPECT_EQ (lines[lines.size() - 1], "destroyed");
}

// Both a Cancel click and destroying the component must stop the blocked scan thread before the
// scanner is destroyed.
TEST (FolderScan, CancelOrClosingStopsTheScanThreadBeforeTheScannerGoes)
{
    enum class Ending { cancelButton, componentDestroyed };
    for (auto ending : { Ending::cancelButton, Ending::componentDestroyed })
    {
        PluginListRig rig;
        ScannerLog log;
        const auto folder = makePluginFolder();
        auto& c = rig.make();
        c.setScannerFactory ([&] { return std::make_unique<ScriptedScanner> (log, juce::String(), true); });
        c.scanFolders (*rig.formats.getFormat (vstFormatIndex), juce::FileSearchPath (folder.getFullPathName()));
        // Three log lines (enter, leave, enter) mean the first file is done and the scanner is
        // waiting in the second.
        ASSERT_TRUE (pumpUntil ([&] { return log.get().size() >= 3; }, 20000)) << "blocked in the second file";

        if (ending == Ending::cancelButton)
        {
            auto* progress = modalAlert();
            ASSERT_NE (progress, nullptr);
            EXPECT_EQ (progress->getName(), "Scanning for plug-ins...");
            // exitModalState(0) on the progress window acts as its Cancel button.
            progress->exitModalState (0);
            ASSERT_TRUE (finishScan (rig));
        }
        else
        {
            // Destroying the component must stop the thread and destroy the scanner without any
            // messages being pumped first.
            rig.component.reset();
            pumpMessages (50);
        }

        // The second leave only comes after shouldExit turned true, and finished and destroyed
        // come after it, so the thread stopped before the scanner went.
        EXPECT_EQ (log.get(), juce::StringArray ({ "enter", "leave", "enter", "leave", "finished", "destroyed" }));
        EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
        if (ending == Ending::cancelButton)
        {
            EXPECT_EQ (rig.list.getNumTypes(), 1) << "what the first file gave stays";
            // The file that was stopped in is not added to the blacklist.
            EXPECT_TRUE (rig.list.getBlacklistedFiles().isEmpty()) << "the stopped file is no failure";
        }
    }
}

TEST (FolderScan, ThroughTheWorkerACrashingPluginTakesOnlyTheWorkerDown)
{
    // The worker executable must be installed before the product's scanner can start it.
    ASSERT_TRUE (varnibox::test::installCompanion (VARNIBOX_COMPANION_Probehand64, "Probehand64").existsAsFile());

    const auto folder = testHome().getChildFile ("worker-scan");
    ASSERT_TRUE (folder.createDirectory());
    // The four fixtures are a good effect, a plug-in that crashes, a good synth and a file with no
    // entry point.
    for (auto* fixture : { VARNIBOX_SCAN_FIXTURE_ScanGoodFx, VARNIBOX_SCAN_FIXTURE_ScanCrash,
                           VARNIBOX_SCAN_FIXTURE_ScanGoodSynth, VARNIBOX_SCAN_FIXTURE_ScanNoEntry })
    {
        const auto source = varnibox::test::buildArtefact (fixture);
        ASSERT_TRUE (source.copyFileTo (folder.getChildFile (source.getFileName())));
    }

    PluginListRig rig;
    auto& c = rig.make();
    c.setScannerFactory ({});       // the product's scanner, which starts in the worker
    c.scanFolders (*rig.formats.getFormat (vstFormatIndex), juce::FileSearchPath (folder.getFullPathName()));
    ASSERT_TRUE (finishScan (rig));

    EXPECT_EQ (namesAndInstrumentFlags (rig.list),
               (std::map<juce::String, bool> { { "ScanGoodFx", false }, { "ScanGoodSynth", true } }));
    // Only the crashing file is blacklisted; the file with no entry point is not counted as a
    // failure.
    EXPECT_EQ (rig.list.getBlacklistedFiles(), juce::StringArray (folder.getChildFile ("ScanCrash.so").getFullPathName()));
    EXPECT_TRUE (c.getTable().isVisible());
    // The scan ends with no modal window left open.
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
}

} // namespace
