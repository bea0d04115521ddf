// Real plug-ins from the distribution (lsp, zam; dragonfly in its own folder), scanned
// through the worker: every plug-in found, no file blacklisted.

#include "ScanRig.h"

#include "base/ProcessStores.h"
#include "base/Edition.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace varnibox::test
{
namespace
{

TEST (ScanDebianPlugins, TheWorkerFindsWhatInProcessScanningFinds)
{
    juce::Array<juce::File> files;
    for (auto* path : { "/usr/lib/vst", "/usr/lib/lxvst" })
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File (path), true, "*.so"))
            files.add (entry.getFile());

    if (files.isEmpty())
        GTEST_SKIP() << "no VST2 plug-ins installed under /usr/lib/vst or /usr/lib/lxvst";

    // Every 4th file in name order (always the same ones), so the test stays short under
    // the sanitizers; bench/scan times the whole set.
    std::sort (files.begin(), files.end());
    juce::Array<juce::File> sample;
    for (int i = 0; i < files.size(); i += 4)
        sample.add (files[i]);

    ASSERT_TRUE (installCompanion (VARNIBOX_COMPANION_Probehand64, "Probehand64").existsAsFile());

    // Some of these plug-ins leak. Kept loaded after the in-process scan lets them go, their
    // allocations stay attributed to their own files, which the leak checker's rules name;
    // so is the shared core that the lsp plug-ins load themselves.
    for (auto& f : files)
        if (sample.contains (f) || f.getFileName().startsWith ("lsp-plugins-"))
            dlopen (f.getFullPathName().toRawUTF8(), RTLD_LAZY | RTLD_NODELETE);

    for (bool inProcess : { false, true })
    {
        ScanRig rig;
        rig.install (inProcess);
        bool ended = ScanRig::runAsScanJob ([&]
        {
            for (auto& f : sample)
            {
                juce::OwnedArray<juce::PluginDescription> found;
                rig.list.scanAndAddFile (f.getFullPathName(), false, found, rig.vst);
            }
        }, 110000);
        ASSERT_TRUE (ended);

        EXPECT_TRUE (rig.list.getBlacklistedFiles().isEmpty()) << rig.list.getBlacklistedFiles().joinIntoString ("\n");
        EXPECT_TRUE (rig.recorded->alerts.isEmpty());
        EXPECT_GT (rig.list.getNumTypes(), 0);
        EXPECT_EQ (rig.recorded->count ("CustomPluginScanner:: starting new varniprocess"), inProcess ? 0 : 1);

        static juce::StringArray throughWorker;
        auto names = rig.namesFound();
        if (! inProcess)
            throughWorker = names;
        else
            EXPECT_EQ (throughWorker, names);
    }
}

TEST (ScanMode, FollowsTheSettingsStoreOnEveryBroadcast)
{
    ProcessStores::configureSettings (Edition::effect());
    ProcessStores::writeSettingsValue (CustomPluginScanner::scanModeKey, juce::var (1));

    CustomPluginScanner scanner (CustomPluginScanner::Options::defaults());
    EXPECT_FALSE (scanner.isScanningInProcess());

    for (int mode : { 0, 2, 0 })
    {
        ProcessStores::writeSettingsValue (CustomPluginScanner::scanModeKey, juce::var (mode));
        EXPECT_TRUE (pumpUntil ([&] { return scanner.isScanningInProcess() == (mode == 0); }, 5000)) << mode;
    }

    // Any change of the store is a broadcast; the mode is read again, whatever key changed.
    scanner.setScanInProcess (false);
    ProcessStores::writeSettingsValue ("sortColumn", juce::var (4));
    EXPECT_TRUE (pumpUntil ([&] { return scanner.isScanningInProcess(); }, 5000));

    ProcessStores::resetForTests();
}

} // namespace
} // namespace varnibox::test
