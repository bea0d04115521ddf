// The diagnostic log: written only while the bridge settings store switches it on, one
// header per process, "<13-digit ms> text" lines, an oversized file trimmed once.

#include "outofprocess/BridgeLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace varnibox
{
namespace
{

// An empty valueText writes a store without the writeBridgeLogs key; any other text becomes that
// key's value. A failed ASSERT here returns only from this helper, not from the test.
void writeStore (const juce::String& valueText)
{
    const auto file = bridgeSettingsOptions().getDefaultFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText (valueText.isEmpty()
                                           ? juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES/>\n")
                                           : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"writeBridgeLogs\" val=\""
                                                 + valueText + "\"/>\n</PROPERTIES>\n"));
}

// All lines of the log file, header and time stamps included.
juce::StringArray logLines()
{
    juce::StringArray lines;
    lines.addLines (bridgeLogFile().loadFileAsString());
    return lines;
}

// The store sits directly under the test's home, while the log goes under its .config folder.
TEST (BridgeLog, StoreLivesWhereJuceOptionsPutItOnLinux)
{
    EXPECT_EQ (bridgeSettingsOptions().getDefaultFile(), test::testHome().getChildFile ("VELK/Ferrolink64.settings"));
    EXPECT_EQ (bridgeLogFile(), test::testHome().getChildFile (".config/VELK/BridgePluginLog.txt"));
}

// storeText nullptr writes no store at all; an empty string writes a store without the key.
struct SwitchCase
{
    const char* name;
    const char* storeText;     // nullptr: no store at all
    bool logs;
};

class BridgeLogSwitch : public ::testing::TestWithParam<SwitchCase> {};

// The setting is read once by refreshBridgeLogSetting, then two lines are written, the second with
// empty text.
TEST_P (BridgeLogSwitch, WritesOnlyWhileTheStoreSaysSo)
{
    const auto& c = GetParam();

    if (c.storeText != nullptr)
        writeStore (c.storeText);

    refreshBridgeLogSetting();
    writeBridgeLog ("first line");
    writeBridgeLog ({});

    // While logging is off, not even an empty file is created.
    ASSERT_EQ (bridgeLogFile().existsAsFile(), c.logs);

    if (! c.logs)
        return;

    const auto text = bridgeLogFile().loadFileAsString();
    // Equal first and last index means the header occurs once. The next check shows it occurs at
    // all and ends with CRLF.
    EXPECT_EQ (text.indexOf ("Welcome to v.1.2.3"), text.lastIndexOf ("Welcome to v.1.2.3"));
    EXPECT_TRUE (text.contains ("Welcome to v.1.2.3\r\n"));

    const auto lines = logLines();
    // Thirteen digits hold the current time in milliseconds since the epoch.
    const std::regex stamped ("^\\d{13} (.*)$");
    juce::StringArray texts;

    for (auto& l : lines)
    {
        std::smatch m;
        const auto s = l.toStdString();

        if (std::regex_match (s, m, stamped))
            texts.add (m[1].str());
    }

    EXPECT_EQ (texts, juce::StringArray ({ "first line", "" })) << text;
    EXPECT_TRUE (text.endsWith (" \r\n")) << "an empty text leaves the stamp and one blank";

    auto nonEmpty = lines;
    nonEmpty.removeEmptyStrings();
    // The last non-empty line's stamp must lie within a minute of now, so it is the current
    // wall-clock time in ms.
    const auto stamp = nonEmpty[nonEmpty.size() - 1].upToFirstOccurrenceOf (" ", false, false).getLargeIntValue();
    EXPECT_LE (std::abs (stamp - juce::Time::currentTimeMillis()), 60000);
}

// Only "1" switches logging on. No store, a missing key, "0" and unparseable text all read as off.
INSTANTIATE_TEST_SUITE_P (Cases, BridgeLogSwitch, ::testing::Values (
    SwitchCase { "NoStore", nullptr, false },
    SwitchCase { "KeyAbsent", "", false },
    SwitchCase { "False", "0", false },
    SwitchCase { "Garbage", "maybe", false },
    SwitchCase { "True", "1", true }),
    [] (const auto& info) { return std::string (info.param.name); });

// The XML is cut off before its end; a store that fails to parse counts as off even though its
// value is "1".
TEST (BridgeLog, MalformedStoreReadsAsOff)
{
    const auto file = bridgeSettingsOptions().getDefaultFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText ("<PROPERTIES><VALUE name=\"writeBridgeLogs\" val=\"1\""));
    refreshBridgeLogSetting();
    writeBridgeLog ("x");
    EXPECT_FALSE (bridgeLogFile().existsAsFile());
}

// The setting is cached: after the store says off, writes go on until the next refresh reads it.
TEST (BridgeLog, SwitchingOffTakesEffectAtTheNextRefreshOnly)
{
    writeStore ("1");
    refreshBridgeLogSetting();
    writeBridgeLog ("one");

    writeStore ("0");
    writeBridgeLog ("two");      // not read again yet
    refreshBridgeLogSetting();
    writeBridgeLog ("three");

    const auto text = bridgeLogFile().loadFileAsString();
    EXPECT_TRUE (text.contains (" one\r\n"));
    EXPECT_TRUE (text.contains (" two\r\n"));
    EXPECT_FALSE (text.contains ("three"));
}

TEST (BridgeLog, OversizedFileIsCutToItsLastPartAtTheFirstLine)
{
    writeStore ("1");
    refreshBridgeLogSetting();

    // 200 KiB of numbered lines of 100 bytes each.
    juce::String old;
    // Each line is a 6-digit number, 92 x's and CRLF, exactly 100 bytes, so 2048 of them make
    // 204800 bytes.
    for (int i = 0; i < 2048; ++i)
        old << juce::String (i).paddedLeft ('0', 6) << juce::String::repeatedString ("x", 92) << "\r\n";

    ASSERT_TRUE (bridgeLogFile().getParentDirectory().createDirectory());
    ASSERT_TRUE (bridgeLogFile().replaceWithText (old));
    ASSERT_EQ (bridgeLogFile().getSize(), 2048 * 100);

    writeBridgeLog ("after trim");

    const auto text = bridgeLogFile().loadFileAsString();
    // The old part ends where the new header's line of asterisks begins.
    const auto kept = text.upToFirstOccurrenceOf ("\r\n*****", false, false);

    // The kept part fits 128 KiB (131072 bytes). The lower bound, 200 bytes under, leaves room for
    // the cut moving on to the start of a 100-byte line.
    EXPECT_LE (kept.getNumBytesAsUTF8(), (size_t) 128 * 1024);
    EXPECT_GT (kept.getNumBytesAsUTF8(), (size_t) 128 * 1024 - 200);
    EXPECT_TRUE (old.endsWith (kept));
    EXPECT_TRUE (text.contains ("002047x")) << "the newest old lines stay";
    EXPECT_FALSE (text.contains ("000100x")) << "the oldest go";
    EXPECT_TRUE (text.trimEnd().endsWith (" after trim"));
}

// A fresh process per round gives a fresh logger, so each round's first lines race for its one
// header; 40 rounds give the race 40 tries.
TEST (BridgeLog, TwoThreadsWritingTheFirstLinesMakeOneHeaderPerProcess)
{
    writeStore ("1");
    constexpr int processes = 40;

    // The logger exists once per process, so each round needs a fresh process.
    for (int round = 0; round < processes; ++round)
    {
        const auto pid = ::fork();
        ASSERT_GE (pid, 0);

        if (pid == 0)
        {
            refreshBridgeLogSetting();
            std::atomic<bool> go { false };
            auto writer = [&go] (const char* text)
            {
                // Both threads spin until released, so their first writes start together.
                while (! go.load()) {}
                for (int i = 0; i < 5; ++i)
                    writeBridgeLog (text);
            };
            std::thread a (writer, "from a"), b (writer, "from b");
            go = true;
            a.join();
            b.join();
            ::_exit (0);
        }

        int status = 0;
        ASSERT_EQ (::waitpid (pid, &status, 0), pid);
        // A crashed or failed child fails the test here, not later in the counts.
        ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
    }

    const auto lines = logLines();
    int headers = 0, fromA = 0, fromB = 0;
    // Every line mentioning "from" must be one whole stamped line, so lines from the two threads
    // never mix within a line.
    const std::regex stamped ("^\\d{13} from [ab]$");

    for (auto& l : lines)
    {
        headers += l == "Welcome to v.1.2.3" ? 1 : 0;
        fromA += l.endsWith (" from a") ? 1 : 0;
        fromB += l.endsWith (" from b") ? 1 : 0;

        if (l.contains ("from"))
        {
            EXPECT_TRUE (std::regex_match (l.toStdString(), stamped)) << l;
        }
    }

    // One header per process, and all 5 lines from each thread in each round.
    EXPECT_EQ (headers, processes);
    EXPECT_EQ (fromA, processes * 5);
    EXPECT_EQ (fromB, processes * 5);
}

} // namespace
} // namespace varnibox
