// The scan thread's wait for the worker: the long-scan question and its answers, the stop
// request, and a worker program that is missing or cannot run.

#include "ScanRig.h"

#include "graph/InternalPluginFormat.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace varnibox::test
{
namespace
{

struct FileScan
{
    bool result = false;
    int found = 0;
};

/** One file through the installed scanner on a scan job, as JUCE's list calls it. */
FileScan scanOne (ScanRig& rig, const juce::File& file, int timeoutMs = 30000)
{
    FileScan scan;
    const bool ended = ScanRig::runAsScanJob ([&]
    {
        juce::OwnedArray<juce::PluginDescription> found;
        scan.result = rig.scanner->findPluginTypesFor (rig.vst, found, file.getFullPathName());
        scan.found = found.size();
    }, timeoutMs);
    EXPECT_TRUE (ended);
    return scan;
}

class ScanWait : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (installCompanion (VARNIBOX_COMPANION_Probehand64, "Probehand64").existsAsFile());
        ::setenv ("SCAN_FIXTURE_SLOW_MS", "1500", 1);    // read by the worker, which inherits it
        folder = fixtureFolder ("plugins", { { VARNIBOX_SCAN_FIXTURE_ScanSlow, "ScanSlow.so" },
                                             { VARNIBOX_SCAN_FIXTURE_ScanHang, "ScanHang.so" },
                                             { VARNIBOX_SCAN_FIXTURE_ScanGoodFx, "ScanGoodFx.so" } });
    }

    juce::File folder;
};

struct QuestionCase
{
    const char* what;
    const char* file;
    int answer;                 // -1: never answered
    bool expectedResult;
    int expectedFound;
    int minQuestions, maxQuestions;
};

class ScanQuestion : public ScanWait, public ::testing::WithParamInterface<QuestionCase> {};

TEST_P (ScanQuestion, AnswersDecideTheFile)
{
    const auto& c = GetParam();
    ScanRig rig;
    rig.install (false, 200);
    if (c.answer >= 0)
        rig.recorded->onQuestion = [a = c.answer] (std::function<void (int)>& answer) { answer (a); };

    const auto scan = scanOne (rig, folder.getChildFile (c.file));

    EXPECT_EQ (scan.result, c.expectedResult) << c.what;
    EXPECT_EQ (scan.found, c.expectedFound) << c.what;
    EXPECT_GE (rig.recorded->questionCount(), c.minQuestions) << c.what;
    EXPECT_LE (rig.recorded->questionCount(), c.maxQuestions) << c.what;
}

INSTANTIATE_TEST_SUITE_P (Cases, ScanQuestion, ::testing::Values (
    // "Yes" gives up on a hanger: false, so JUCE blacklists it.
    QuestionCase { "yes",       "ScanHang.so", 1,  false, 0, 1, 1 },
    // "No" starts the period again: asked again and again while the slow file loads (1.5 s
    // against 0.2 s), and its plug-in still counts.
    QuestionCase { "no",        "ScanSlow.so", 0,  true,  1, 2, 100 },
    // Nobody answers: asked once per wait, however long it takes.
    QuestionCase { "no answer", "ScanSlow.so", -1, true,  1, 1, 1 }),
    [] (const auto& info) { return std::string (info.param.answer < 0 ? "NoAnswer" : info.param.answer ? "Yes" : "No"); });

TEST_F (ScanWait, TheQuestionComesOnlyAfterMoreThanTheThresholdAlsoWhenTheCounterWraps)
{
    std::atomic<juce::uint32> now { 0xffffff00u };
    std::atomic<int> clockReads { 0 };
    ScanRig rig;
    rig.install (false, 1000, [&now, &clockReads] { ++clockReads; return now.load(); });

    std::atomic<bool> done { false };
    FileScan scan;
    juce::ThreadPool pool (1);
    pool.addJob ([&]
    {
        juce::OwnedArray<juce::PluginDescription> found;
        scan.result = rig.scanner->findPluginTypesFor (rig.vst, found, folder.getChildFile ("ScanHang.so").getFullPathName());
        done = true;
    });

    // The wait has begun once it has read the clock for its start and for a slice: the
    // worker's start before it can take seconds on a loaded machine.
    ASSERT_TRUE (pumpUntil ([&] { return clockReads.load() >= 2; }, 20000));

    now = 0xffffff00u + 1000u;                     // exactly the threshold, past the wrap
    pumpMessages (300);
    EXPECT_EQ (rig.recorded->questionCount(), 0);

    now = 0xffffff00u + 1001u;
    ASSERT_TRUE (pumpUntil ([&] { return rig.recorded->questionCount() == 1; }, 5000));

    // "No" restarts the period from the moment of the answer.
    std::function<void (int)> answer;
    {
        const std::lock_guard<std::mutex> l (rig.recorded->lock);
        answer = rig.recorded->questions[0];
    }
    answer (0);
    now = 0xffffff00u + 2001u;
    pumpMessages (300);
    EXPECT_EQ (rig.recorded->questionCount(), 1);
    now = 0xffffff00u + 2002u;
    ASSERT_TRUE (pumpUntil ([&] { return rig.recorded->questionCount() == 2; }, 5000));

    answer (1);                                    // the first question's handle: same wait
    ASSERT_TRUE (pumpUntil ([&] { return done.load(); }, 5000));
    EXPECT_FALSE (scan.result);
    pool.removeAllJobs (true, 10000);
}

TEST_F (ScanWait, ALateYesCancelsOnlyTheFileItWasAskedAbout)
{
    ScanRig rig;
    rig.install (false, 200);                      // questions recorded, not answered

    const auto first = scanOne (rig, folder.getChildFile ("ScanSlow.so"));
    EXPECT_TRUE (first.result);
    ASSERT_EQ (rig.recorded->questionCount(), 1);

    // The answer to the first file's question arrives while the next file is scanned.
    rig.recorded->onQuestion = [r = rig.recorded.get()] (std::function<void (int)>&)
    {
        std::function<void (int)> old;
        {
            const std::lock_guard<std::mutex> l (r->lock);
            old = r->questions[0];
        }
        old (1);
    };

    const auto second = scanOne (rig, folder.getChildFile ("ScanSlow.so"));
    EXPECT_TRUE (second.result);
    EXPECT_EQ (second.found, 1);
}

TEST_F (ScanWait, AStopRequestEndsTheWaitWithoutBlamingTheFile)
{
    ScanRig rig;
    rig.install (false, 60000);

    const auto hanger = folder.getChildFile ("ScanHang.so").getFullPathName();
    std::atomic<bool> done { false };
    bool added = true;
    juce::OwnedArray<juce::PluginDescription> found;

    juce::ThreadPool pool (1);
    pool.addJob ([&]
    {
        added = rig.list.scanAndAddFile (hanger, false, found, rig.vst);
        done = true;
    });

    ASSERT_TRUE (pumpUntil ([&] { return rig.recorded->count ("CustomPluginScanner: trying") == 1; }, 10000));
    // Starting the worker is not the wait this is about, and it can take seconds on a
    // loaded machine: stop once the worker runs and has had time to be asked.
    ASSERT_TRUE (pumpUntil ([] { return ScanRig::runningWorkers() == 1; }, 10000));
    pumpMessages (500);
    EXPECT_FALSE (done.load());

    // The job must leave well within the time the folder scan's teardown allows it (60 s);
    // a wait deaf to the request would last the whole minute of the long-scan question.
    EXPECT_TRUE (pool.removeAllJobs (true, 8000));
    EXPECT_TRUE (done.load());
    EXPECT_FALSE (added);
    EXPECT_EQ (found.size(), 0);
    EXPECT_TRUE (rig.list.getBlacklistedFiles().isEmpty());

    // The worker stuck in that plug-in goes when the scan is over, and is collected when it
    // has gone (it leaves after its coordinator, with no other one started to collect it).
    rig.list.setCustomScanner (nullptr);
    EXPECT_TRUE (pumpUntil ([] { return ScanRig::runningWorkers() == 0; }, 10000));
    EXPECT_TRUE (pumpUntil ([] { return ScanRig::endedWorkersLeft() == 0; }, 20000))
        << "the worker was left as a zombie";
}

TEST_F (ScanWait, InternalFilesAreNeverScanned)
{
    ScanRig rig;
    rig.install (false);
    InternalPluginFormat internal;
    juce::OwnedArray<juce::PluginDescription> found;

    EXPECT_FALSE (rig.scanner->findPluginTypesFor (internal, found, "Crossover"));
    EXPECT_EQ (rig.recorded->count ("CustomPluginScanner"), 0);
}

//==============================================================================
struct BrokenWorkerCase
{
    const char* what;
    bool install;
    int mode;                   // permission bits of the installed file
    const char* expectedAlert;
};

class ScanBrokenWorker : public ::testing::TestWithParam<BrokenWorkerCase> {};

TEST_P (ScanBrokenWorker, IsReportedOnceAndBlamesNoFile)
{
    const auto& c = GetParam();

    if (c.install)
    {
        auto worker = installCompanion (VARNIBOX_COMPANION_Probehand64, "Probehand64");
        ASSERT_EQ (::chmod (worker.getFullPathName().toRawUTF8(), (mode_t) c.mode), 0);
    }

    auto folder = fixtureFolder ("plugins", { { VARNIBOX_SCAN_FIXTURE_ScanGoodFx, "A.so" },
                                              { VARNIBOX_SCAN_FIXTURE_ScanGoodFx, "B.so" },
                                              { VARNIBOX_SCAN_FIXTURE_ScanGoodFx, "C.so" } });
    ScanRig rig;
    rig.install (false);
    rig.scanFolder (folder);

    EXPECT_EQ (rig.recorded->alerts, juce::StringArray (c.expectedAlert)) << c.what;
    EXPECT_TRUE (rig.list.getBlacklistedFiles().isEmpty()) << c.what;
    EXPECT_EQ (rig.list.getNumTypes(), 0) << c.what;
    EXPECT_EQ (rig.recorded->count ("CustomPluginScanner: trying"), 3) << c.what;

    // The next scan reports it again.
    rig.scanner->scanFinished();
    rig.scanFolder (folder);
    EXPECT_EQ (rig.recorded->alerts.size(), 2) << c.what;
}

INSTANTIATE_TEST_SUITE_P (Cases, ScanBrokenWorker, ::testing::Values (
    BrokenWorkerCase { "missing", false, 0, "Scanner not found: The background scan app was not found, please rerun the necessary installer..." },
    BrokenWorkerCase { "not runnable", true, 0600, "Background scanning process could not be started: Please try to use in-process scanning." }),
    [] (const auto& info) { return std::string (info.param.install ? "NotRunnable" : "Missing"); });

} // namespace
} // namespace varnibox::test
