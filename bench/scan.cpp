// Scanning the distribution's VST2 plug-ins through the scanning worker against scanning
// them in this process, in one run: seconds per file for each, their ratio (goal: at most
// 1.5), how both grow from 10 files to all of them, and how often and how much the
// known-plug-in list is written to the settings store during one scan, the way the
// processor writes it: a moment after the list last changed.

#include "base/Edition.h"
#include "base/ProcessStores.h"
#include "processor/QuadrixFilter.h"
#include "outofprocess/scan/CustomPluginScanner.h"
#include "tests/support/TestArtefacts.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <benchmark/benchmark.h>

#include <atomic>

namespace
{

using namespace varnibox;

juce::Array<juce::File> debianPlugins()
{
    juce::Array<juce::File> files;
    for (auto* path : { "/usr/lib/vst", "/usr/lib/lxvst" })
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File (path), true, "*.so"))
            files.add (entry.getFile());
    std::sort (files.begin(), files.end());
    return files;
}

bool installWorker()
{
    const auto target = CustomPluginScanner::workerProgramFile();
    return target.getParentDirectory().createDirectory()
        && juce::File (VARNIBOX_COMPANION_Probehand64).copyFileTo (target)
        && target.setExecutePermission (true);
}

/** Writes the list to the settings store once it has not changed for the processor's delay,
    as the processor does. */
struct StoreWriter : juce::ChangeListener, juce::Timer
{
    explicit StoreWriter (juce::KnownPluginList& l) : list (l)  { list.addChangeListener (this); }
    ~StoreWriter() override                                     { list.removeChangeListener (this); }

    void changeListenerCallback (juce::ChangeBroadcaster*) override
    {
        startTimer (QuadrixFilter::knownListSaveDelayMs);
    }

    void timerCallback() override
    {
        stopTimer();

        if (auto xml = list.createXml())
        {
            const auto text = ProcessStores::toStoredText (*xml);
            ProcessStores::writeSettingsValue ("knownPlugins", juce::var (text));
            ++writes;
            bytes += (double) text.getNumBytesAsUTF8();
        }
    }

    juce::KnownPluginList& list;
    int writes = 0;
    double bytes = 0;
};

struct ScanFigures
{
    double seconds = 0;
    int writes = 0;
    double bytes = 0;
    int plugins = 0;
};

/** One scan of the given files on a pool thread while this (the message) thread runs the loop. */
ScanFigures scanFiles (const juce::Array<juce::File>& files, bool inProcess)
{
    juce::VSTPluginFormat vst;
    juce::KnownPluginList list;
    StoreWriter writer (list);

    auto scanner = std::make_unique<CustomPluginScanner>();
    scanner->setScanInProcess (inProcess);
    list.setCustomScanner (std::move (scanner));

    std::atomic<bool> done { false };
    const auto start = std::chrono::steady_clock::now();

    juce::ThreadPool pool (1);
    pool.addJob ([&]
    {
        for (auto& f : files)
        {
            juce::OwnedArray<juce::PluginDescription> found;
            list.scanAndAddFile (f.getFullPathName(), true, found, vst);
        }
        list.scanFinished();
        done = true;
    });

    while (! done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);

    ScanFigures figures;
    figures.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();

    // The last broadcast, and the write it leads to.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (QuadrixFilter::knownListSaveDelayMs + 100);
    figures.writes = writer.writes;
    figures.bytes = writer.bytes;
    figures.plugins = list.getNumTypes();
    list.setCustomScanner (nullptr);
    return figures;
}

void BM_ScanDebianVst2 (benchmark::State& state)
{
    static const bool ready = [] { ProcessStores::configureSettings (Edition::effect()); return installWorker(); }();
    auto files = debianPlugins();

    if (! ready || files.isEmpty())
    {
        state.SkipWithError ("no worker program or no VST2 plug-ins under /usr/lib/vst");
        return;
    }

    if (state.range (0) > 0 && state.range (0) < files.size())
        files.removeRange ((int) state.range (0), files.size());

    ScanFigures worker, inProcess;

    for (auto _ : state)
    {
        worker = scanFiles (files, false);
        inProcess = scanFiles (files, true);
    }

    const auto n = (double) files.size();
    state.counters["files"] = n;
    state.counters["plugins"] = worker.plugins;
    state.counters["worker_ms_per_file"] = 1000.0 * worker.seconds / n;
    state.counters["inprocess_ms_per_file"] = 1000.0 * inProcess.seconds / n;
    state.counters["ratio"] = worker.seconds / inProcess.seconds;         // goal: <= 1.5
    state.counters["store_writes"] = worker.writes;
    state.counters["store_MB_written"] = worker.bytes / 1.0e6;
    state.counters["store_writes_inprocess"] = inProcess.writes;
}

BENCHMARK (BM_ScanDebianVst2)->Arg (10)->Arg (40)->Arg (0)->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();

} // namespace
