#pragma once

// A folder scan as the plug-in library runs one, without its window: JUCE's directory
// scanner on one thread-pool job with a CustomPluginScanner installed, while the test's
// main thread runs the message loop. The scanner's alerts, question and log are recorded.

#include "outofprocess/scan/CustomPluginScanner.h"
#include "tests/support/TestArtefacts.h"
#include "tests/support/TestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace varnibox::test
{

struct ScanRig
{
    struct Recorded
    {
        std::mutex lock;
        juce::StringArray log, alerts;
        std::vector<std::function<void (int)>> questions;
        std::function<void (std::function<void (int)>&)> onQuestion;   // the script; may answer at once

        int count (const juce::String& prefix)
        {
            const std::lock_guard<std::mutex> l (lock);
            int n = 0;
            for (auto& line : log)
                n += line.startsWith (prefix) ? 1 : 0;
            return n;
        }

        int questionCount()
        {
            const std::lock_guard<std::mutex> l (lock);
            return (int) questions.size();
        }
    };

    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    juce::VSTPluginFormat vst;
    juce::KnownPluginList list;
    CustomPluginScanner* scanner = nullptr;

    /** Installs a scanner into the list; the worker program is whatever is installed in HOME. */
    CustomPluginScanner& install (bool inProcess, juce::uint32 longScanThresholdMs = 60000,
                                  std::function<juce::uint32()> clock = {})
    {
        CustomPluginScanner::Options o;
        auto r = recorded;
        o.log = [r] (const juce::String& line) { const std::lock_guard<std::mutex> l (r->lock); r->log.add (line); };
        o.showMessage = [r] (const juce::String& title, const juce::String& text)
        {
            const std::lock_guard<std::mutex> l (r->lock);
            r->alerts.add (title + ": " + text);
        };
        o.askLongScanQuestion = [r] (std::function<void (int)> answer)
        {
            std::function<void (std::function<void (int)>&)> script;
            {
                const std::lock_guard<std::mutex> l (r->lock);
                r->questions.push_back (answer);
                script = r->onQuestion;
            }
            if (script)
                script (answer);
        };
        o.millisecondCounter = std::move (clock);
        o.longScanThresholdMs = longScanThresholdMs;
        o.workerProgram = CustomPluginScanner::workerProgramFile();

        auto s = std::make_unique<CustomPluginScanner> (std::move (o));
        s->setScanInProcess (inProcess);
        scanner = s.get();
        list.setCustomScanner (std::move (s));
        return *scanner;
    }

    /** Runs fn on a thread-pool job (as the folder scan does) while this thread runs the
        message loop; false when it did not end within timeoutMs. */
    static bool runAsScanJob (std::function<void()> fn, int timeoutMs, juce::ThreadPool* poolToUse = nullptr)
    {
        std::atomic<bool> done { false };
        juce::ThreadPool ownPool (1);
        auto& pool = poolToUse != nullptr ? *poolToUse : ownPool;
        pool.addJob ([fn, &done] { fn(); done = true; });
        const bool ended = pumpUntil ([&] { return done.load(); }, timeoutMs);
        pool.removeAllJobs (true, 60000);
        return ended;
    }

    /** Scans a folder to the end (for VST2 unless another format is given); the files that
        gave no plug-in and were not blacklisted. */
    juce::StringArray scanFolder (const juce::File& folder, int timeoutMs = 60000, juce::AudioPluginFormat* format = nullptr)
    {
        auto pedal = testHome().getChildFile ("RecentlyCrashedPluginsList");
        juce::PluginDirectoryScanner directoryScanner (list, format != nullptr ? *format : vst,
                                                       juce::FileSearchPath (folder.getFullPathName()),
                                                       true, pedal, false);
        juce::String name;
        const bool ended = runAsScanJob ([&] { while (directoryScanner.scanNextFile (true, name)) {} }, timeoutMs);
        EXPECT_TRUE (ended) << "the scan did not end";
        return directoryScanner.getFailedFiles();
    }

    juce::StringArray namesFound() const
    {
        juce::StringArray names;
        for (auto& d : list.getTypes())
            names.add (d.name);
        names.sort (false);
        return names;
    }

    /** Worker processes of this process still running (zombies count as ended). */
    static int runningWorkers()                     { return countWorkers (false); }

    /** Workers that ended and were never collected (zombies of this process). */
    static int endedWorkersLeft()                   { return countWorkers (true); }

    static int countWorkers (bool ended)
    {
        const auto program = CustomPluginScanner::workerProgramFile().getFullPathName();
        const auto me = juce::String ((int) ::getpid());
        int n = 0;

        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        {
            const auto status = entry.getFile().getChildFile ("status").loadFileAsString();
            const auto parent = status.fromFirstOccurrenceOf ("PPid:", false, false).upToFirstOccurrenceOf ("\n", false, false).trim();
            const auto state = status.fromFirstOccurrenceOf ("State:", false, false).trim().substring (0, 1);

            const auto name = status.fromFirstOccurrenceOf ("Name:", false, false).upToFirstOccurrenceOf ("\n", false, false).trim();

            // An ended process has no executable left to look at, only its name.
            if (parent == me && (state == "Z") == ended
                 && (ended ? name == juce::File (program).getFileName().substring (0, 15)
                           : entry.getFile().getChildFile ("exe").getLinkedTarget().getFullPathName() == program))
                ++n;
        }

        return n;
    }
};

/** Copies built fixtures into a folder (made if needed) under the given names. */
inline juce::File fixtureFolder (const juce::String& relativePath,
                                 std::initializer_list<std::pair<const char*, const char*>> builtAndName)
{
    auto folder = testHome().getChildFile (relativePath);
    folder.createDirectory();
    for (auto& [built, name] : builtAndName)
        buildArtefact (built).copyFileTo (folder.getChildFile (juce::String::fromUTF8 (name)));
    return folder;
}

} // namespace varnibox::test
