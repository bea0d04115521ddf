// Folder scans through the scanning worker and in process, with plug-ins that load, crash,
// hang, hold several sub-plug-ins, and files that are no plug-in.

#include "ScanRig.h"

#include "outofprocess/bridge/BridgedPluginFormat.h"
#include "outofprocess/scan/Varniprocess.h"
#include "tests/outofprocess/BridgeClientTestRig.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace varnibox::test
{
namespace
{

struct FolderCase
{
    const char* what;
    bool inProcess;
    const char* folder;
    std::vector<std::pair<const char*, const char*>> files;
    std::vector<const char*> expectedNames;
    std::vector<const char*> expectedBlacklist;      // file names
    std::vector<const char*> expectedNothingFound;   // file names, not blacklisted
};

class ScanFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P (ScanFolder, FindsExactlyTheGoodOnesAndBlacklistsWhatFailed)
{
    const auto& c = GetParam();
    ASSERT_TRUE (installCompanion (VARNIBOX_COMPANION_Probehand64, "Probehand64").existsAsFile());

    auto folder = testHome().getChildFile (juce::String::fromUTF8 (c.folder));
    ASSERT_TRUE (folder.createDirectory());
    for (auto& [built, name] : c.files)
        ASSERT_TRUE (buildArtefact (built).copyFileTo (folder.getChildFile (name)));
    folder.getChildFile ("ReadMe.so").replaceWithText ("not a plug-in at all\n");

    ScanRig rig;
    // Long enough that no good plug-in meets the question on a loaded machine.
    rig.install (c.inProcess, 5000);
    rig.recorded->onQuestion = [] (std::function<void (int)>& answer) { answer (1); };   // give up on a hanger

    const auto nothingFound = rig.scanFolder (folder);

    juce::StringArray expectedNames;
    for (auto* n : c.expectedNames)
        expectedNames.add (n);
    expectedNames.sort (false);
    EXPECT_EQ (rig.namesFound(), expectedNames);

    juce::StringArray expectedBlacklist, blacklist;
    for (auto* n : c.expectedBlacklist)
        expectedBlacklist.add (folder.getChildFile (n).getFullPathName());
    for (auto& b : rig.list.getBlacklistedFiles())
        blacklist.add (b);
    expectedBlacklist.sort (false);
    blacklist.sort (false);
    EXPECT_EQ (blacklist, expectedBlacklist);

    for (auto* n : c.expectedNothingFound)
        EXPECT_TRUE (nothingFound.contains (folder.getChildFile (n).getFullPathName())) << n;

    for (auto& d : rig.list.getTypes())
    {
        EXPECT_TRUE (juce::File (d.fileOrIdentifier).getParentDirectory() == folder) << d.fileOrIdentifier;
        EXPECT_EQ (d.lastFileModTime, juce::File (d.fileOrIdentifier).getLastModificationTime()) << d.name;
        EXPECT_EQ (d.manufacturerName, "VarniboxFixtures") << d.name;
        EXPECT_EQ (d.isInstrument, d.name == "ScanGoodSynth") << d.name;
    }

    EXPECT_TRUE (rig.recorded->alerts.isEmpty()) << rig.recorded->alerts.joinIntoString ("\n");

    // Every file after one that failed goes to a fresh worker: its "trying" line is followed
    // by a new start. In process no worker is ever started.
    const auto log = rig.recorded->log;
    bool previousFailed = false;
    int starts = 0;
    juce::String lastTried;

    for (int i = 0; i < log.size(); ++i)
    {
        if (log[i].startsWith ("CustomPluginScanner:: starting new varniprocess"))
            ++starts;

        if (! log[i].startsWith ("CustomPluginScanner: trying "))
            continue;

        const auto file = log[i].fromFirstOccurrenceOf ("trying ", false, false).upToLastOccurrenceOf (" in format", false, false);
        if (previousFailed)
        {
            EXPECT_TRUE (log[i + 1].startsWith ("CustomPluginScanner:: starting new varniprocess")) << "after a failure, for " << file;
        }
        previousFailed = rig.list.getBlacklistedFiles().contains (file);
        lastTried = file;
    }

    EXPECT_EQ (starts > 0, ! c.inProcess);
    EXPECT_EQ (starts, c.inProcess ? 0 : 1 + (int) c.expectedBlacklist.size()
                                         - (rig.list.getBlacklistedFiles().contains (lastTried) ? 1 : 0))
        << log.joinIntoString ("\n");

    // The survivors are gone too, not waiting around: a hung worker is told to go when it is
    // dropped, and the last one when the scan ends.
    rig.list.setCustomScanner (nullptr);
    EXPECT_TRUE (pumpUntil ([] { return ScanRig::runningWorkers() == 0; }, 10000));

    // And none is left behind as a zombie, whether it crashed on a file, was dropped while
    // hung, or was the last one of the scan: each is collected as it ends, with no further
    // worker started to do it.
    EXPECT_TRUE (pumpUntil ([] { return ScanRig::endedWorkersLeft() == 0; }, 20000))
        << ScanRig::endedWorkersLeft() << " ended workers left uncollected";

    // Workers that ended are collected when the next one starts, so they never pile up in
    // the host's process table.
    if (! c.inProcess)
    {
        const Varniprocess next (CustomPluginScanner::workerProgramFile());
        EXPECT_EQ (ScanRig::endedWorkersLeft(), 0);
    }

    // Listed files are not inspected again while they are unchanged.
    if (! c.inProcess)
    {
        rig.install (false, 5000);
        rig.scanFolder (folder);
        for (auto& d : rig.list.getTypes())
            EXPECT_EQ (rig.recorded->count ("CustomPluginScanner: trying " + d.fileOrIdentifier), 1) << d.name;
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, ScanFolder, ::testing::Values (
    FolderCase { "worker", false, "plug-ins \xc3\x9cn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
                 { { VARNIBOX_SCAN_FIXTURE_ScanGoodFx, "ScanGoodFx.so" }, { VARNIBOX_SCAN_FIXTURE_ScanGoodSynth, "ScanGoodSynth.so" },
                   { VARNIBOX_SCAN_FIXTURE_ScanShell, "ScanShell.so" }, { VARNIBOX_SCAN_FIXTURE_ScanCrash, "ScanCrash.so" },
                   { VARNIBOX_SCAN_FIXTURE_ScanHang, "ScanHang.so" }, { VARNIBOX_SCAN_FIXTURE_ScanNoEntry, "ScanNoEntry.so" } },
                 { "ScanGoodFx", "ScanGoodSynth", "ScanShellSub A", "ScanShellSub B", "ScanShellSub C" },
                 { "ScanCrash.so", "ScanHang.so" },
                 { "ScanNoEntry.so", "ReadMe.so" } },
    FolderCase { "in process", true, "plug-ins",
                 { { VARNIBOX_SCAN_FIXTURE_ScanGoodFx, "ScanGoodFx.so" }, { VARNIBOX_SCAN_FIXTURE_ScanGoodSynth, "ScanGoodSynth.so" },
                   { VARNIBOX_SCAN_FIXTURE_ScanShell, "ScanShell.so" }, { VARNIBOX_SCAN_FIXTURE_ScanNoEntry, "ScanNoEntry.so" } },
                 { "ScanGoodFx", "ScanGoodSynth", "ScanShellSub A", "ScanShellSub B", "ScanShellSub C" },
                 {},
                 { "ScanNoEntry.so", "ReadMe.so" } }),
    [] (const auto& info) { return std::string (info.param.inProcess ? "InProcess" : "ThroughTheWorker"); });

//==============================================================================
/** Bridge programs started from this test's HOME that still run. */
int runningBridges (const juce::File& program)
{
    int n = 0;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        n += entry.getFile().getChildFile ("exe").getLinkedTarget() == program ? 1 : 0;

    return n;
}

class ScanBridged : public ::testing::TestWithParam<bool> {};

// A plug-in that loads only in the bridge program (as one of the other bitness would) is
// found by the bridged format under its own name, through the worker as in process; one
// that loads here stays the plain format's.
TEST_P (ScanBridged, FindsWhatOnlyTheBridgeLoadsUnderTheBridgedName)
{
    const bool inProcess = GetParam();
    ASSERT_TRUE (installCompanion (VARNIBOX_COMPANION_Probehand64, "Probehand64").existsAsFile());
    const auto bridgeProgram = installCompanion (VARNIBOX_COMPANION_Relaybox, "Relaybox");
    ASSERT_TRUE (bridgeProgram.existsAsFile());

    keepAudioPipesInTestHome();
    const int port = freeLoopbackPort();
    ASSERT_NE (port, 0);
    ::setenv ("VARNIBOX_BRIDGE_PORT", juce::String (port).toRawUTF8(), 1);    // the worker's bridge
    ::setenv ("VARNIBOX_RELAYBOX_IDLE_MS", "500", 1);

    const auto folder = fixtureFolder ("bridged", { { VARNIBOX_SCAN_FIXTURE_ScanBridgeOnly, "ScanBridgeOnly.so" },
                                                    { VARNIBOX_SCAN_FIXTURE_ScanGoodFx, "ScanGoodFx.so" } });
    auto bridgedVst = makeBridgedVSTPluginFormat (BridgeClientOptions::forPort (port));

    {
        ScanRig rig;
        rig.install (inProcess);
        rig.scanFolder (folder, 60000, bridgedVst.get());

        const auto found = rig.list.getTypes();
        ASSERT_EQ (found.size(), 1) << rig.namesFound().joinIntoString (", ");
        EXPECT_EQ (found[0].name, "ScanBridgeOnly");
        EXPECT_EQ (found[0].pluginFormatName, "BridgedVST");
        EXPECT_EQ (found[0].fileOrIdentifier, folder.getChildFile ("ScanBridgeOnly.so").getFullPathName());
        EXPECT_TRUE (rig.list.getBlacklistedFiles().isEmpty());
    }

    // The bridge that the scan started ends by itself once nobody uses it.
    EXPECT_TRUE (pumpUntil ([&] { return runningBridges (bridgeProgram) == 0; }, 20000));
    ::unsetenv ("VARNIBOX_BRIDGE_PORT");
}

INSTANTIATE_TEST_SUITE_P (Cases, ScanBridged, ::testing::Values (false, true),
                          [] (const auto& info) { return std::string (info.param ? "InProcess" : "ThroughTheWorker"); });

//==============================================================================
class ScanLog : public ::testing::TestWithParam<bool> {};

// The scanner as the product makes it writes its lines into the bridge's diagnostic log
// while that is switched on, and leaves no log behind while it is off.
TEST_P (ScanLog, TheProductsScannerWritesTheBridgeLog)
{
    const bool logOn = GetParam();
    ASSERT_TRUE (installCompanion (VARNIBOX_COMPANION_Probehand64, "Probehand64").existsAsFile());
    bridgeLogFile().deleteFile();
    switchBridgeLogOn (logOn);

    const auto folder = fixtureFolder ("logged", { { VARNIBOX_SCAN_FIXTURE_ScanGoodFx, "ScanGoodFx.so" } });
    const auto file = folder.getChildFile ("ScanGoodFx.so").getFullPathName();

    ScanRig rig;
    auto scanner = std::make_unique<CustomPluginScanner>();
    scanner->setScanInProcess (false);
    rig.list.setCustomScanner (std::move (scanner));
    rig.scanFolder (folder);
    EXPECT_EQ (rig.namesFound(), juce::StringArray ("ScanGoodFx"));

    if (! logOn)
    {
        EXPECT_FALSE (bridgeLogFile().exists());
        return;
    }

    const auto texts = bridgeLogTexts();
    EXPECT_TRUE (texts.contains ("CustomPluginScanner: trying " + file + " in format VST")) << texts.joinIntoString ("\n");
    EXPECT_TRUE (texts.contains ("CustomPluginScanner:: starting new varniprocess"));
    EXPECT_TRUE (texts.contains ("CustomPluginScanner: got response!"));

    // The answer follows as XML, its header first.
    const int response = texts.indexOf ("CustomPluginScanner: got response!");
    ASSERT_GE (response, 0);
    EXPECT_TRUE (texts[response + 1].startsWith ("<?xml")) << texts[response + 1];
    EXPECT_TRUE (bridgeLogFile().loadFileAsString().contains ("ScanGoodFx"));
}

INSTANTIATE_TEST_SUITE_P (Cases, ScanLog, ::testing::Values (false, true),
                          [] (const auto& info) { return std::string (info.param ? "On" : "Off"); });

} // namespace
} // namespace varnibox::test
