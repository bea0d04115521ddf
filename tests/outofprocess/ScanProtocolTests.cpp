// The bytes between the scanner and its worker: requests as both ends read them, and what
// the scan thread makes of whatever the connection delivered.

#include "outofprocess/scan/ScanReplyBox.h"
#include "outofprocess/scan/ScanRequest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace varnibox
{
namespace
{

// All the bytes of a literal, zeros included, without the one the compiler adds.
template <size_t n>
std::string bytes (const char (&literal)[n])    { return std::string (literal, n - 1); }

struct RequestCase
{
    const char* what;
    std::string bytes;
    bool valid;
    const char* format;
    const char* file;
};

class ScanRequestBytes : public ::testing::TestWithParam<RequestCase> {};

TEST_P (ScanRequestBytes, GiveTheTwoStringsFromTheStart)
{
    const auto& c = GetParam();
    const auto request = ScanRequest::fromMessage (c.bytes.data(), c.bytes.size());

    ASSERT_EQ (request.has_value(), c.valid) << c.what;

    if (c.valid)
    {
        // Only a valid result is read; each string comes out as UTF-8, so the non-ASCII case
        // compares byte for byte.
        EXPECT_EQ (request->formatName, juce::String::fromUTF8 (c.format)) << c.what;
        EXPECT_EQ (request->fileOrIdentifier, juce::String::fromUTF8 (c.file)) << c.what;
    }
}

// The bytes are split at zero bytes, and only the first two pieces count. A missing zero ends a
// piece at the end of the buffer, so "VST" gives format "VST" and an empty file. A malformed UTF-8
// sequence in either piece makes the whole request invalid.
INSTANTIATE_TEST_SUITE_P (Cases, ScanRequestBytes, ::testing::Values (
    RequestCase { "plain",                 bytes ("VST\0/a/b.so\0"),            true,  "VST", "/a/b.so" },
    RequestCase { "bytes after the second zero", bytes ("VST3\0/x\0junk\0more"), true, "VST3", "/x" },
    RequestCase { "no last zero",          bytes ("VST\0/a/b.so"),              true,  "VST", "/a/b.so" },
    RequestCase { "no zero at all",        bytes ("VST"),                           true,  "VST", "" },
    RequestCase { "empty",                 std::string(),                                 true,  "", "" },
    RequestCase { "non-ASCII path",        bytes ("VST\0/t/\xc3\x9cn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac/e.so\0"),
                                                                                          true,  "VST", "/t/\xc3\x9cn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac/e.so" },
    RequestCase { "overlong form",         bytes ("VST\0/\xc0\xaf\0"),           false, "", "" },
    RequestCase { "cut-off sequence",      bytes ("V\xe6\x97\0/x\0"),            false, "", "" }));

TEST (ScanRequest, SurvivesItsOwnEncoding)
{
    const ScanRequest sent { "BridgedVST3", juce::String::fromUTF8 ("/tmp/\xc3\x9cn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9/p.vst3") };
    const auto message = sent.toMessage();
    const auto received = ScanRequest::fromMessage (message.getData(), message.getSize());

    ASSERT_TRUE (received.has_value());
    EXPECT_EQ (received->formatName, sent.formatName);
    EXPECT_EQ (received->fileOrIdentifier, sent.fileOrIdentifier);
    // Each string is followed by one zero byte, hence the +2: "BridgedVST3" adds 11 bytes plus its
    // zero, and the path adds its UTF-8 bytes plus another.
    EXPECT_EQ (message.getSize(), (size_t) sent.formatName.getNumBytesAsUTF8() + sent.fileOrIdentifier.getNumBytesAsUTF8() + 2);
}

//==============================================================================
struct PendingCase
{
    const char* what;
    // When set, it is posted by its strlen, without a terminating zero.
    const char* answer;         // null: no answer pending
    // Posted after any answer, so the case "answer and lost" checks which of the two wins.
    bool lost;
    ScanReplyBox::Outcome::Kind kind;
    // Counts only children tagged PLUGIN, so "<R/>" gives 0, which differs from getting no XML at
    // all.
    int pluginChildren;         // -1: no XML handed over
};

class ScanReplyBoxOutcome : public ::testing::TestWithParam<PendingCase> {};

TEST_P (ScanReplyBoxOutcome, FollowsWhatIsPendingAtWakeUp)
{
    const auto& c = GetParam();
    ScanReplyBox box;

    if (c.answer != nullptr)
        box.postAnswer (c.answer, std::strlen (c.answer));
    if (c.lost)
        box.postLostConnection();

    // Everything was posted before this wait, so the shortest time-out is enough to collect it.
    auto outcome = box.waitFor (1);
    EXPECT_EQ (outcome.kind, c.kind) << c.what;

    if (c.pluginChildren < 0)
    {
        EXPECT_EQ (outcome.xml, nullptr) << c.what;
    }
    else
    {
        ASSERT_NE (outcome.xml, nullptr) << c.what;
        int plugins = 0;
        // Other tags are skipped: "other children too" has three children but two plug-ins.
        for (auto* child : outcome.xml->getChildIterator())
            plugins += child->hasTagName ("PLUGIN") ? 1 : 0;
        EXPECT_EQ (plugins, c.pluginChildren) << c.what;
    }

    // Taken once: an answer is never handed to a second wait.
    if (! c.lost)
        EXPECT_EQ (box.waitFor (1).kind, ScanReplyBox::Outcome::Kind::nothing) << c.what;
}

constexpr auto answerKind = ScanReplyBox::Outcome::Kind::answer;
constexpr auto lostKind = ScanReplyBox::Outcome::Kind::lostConnection;

INSTANTIATE_TEST_SUITE_P (Cases, ScanReplyBoxOutcome, ::testing::Values (
    PendingCase { "two plug-ins",           "<R><PLUGIN name=\"a\"/><PLUGIN name=\"b\"/></R>", false, answerKind, 2 },
    PendingCase { "lost connection",        nullptr,                                          true,  lostKind, -1 },
    PendingCase { "answer and lost",        "<R><PLUGIN name=\"a\"/><PLUGIN name=\"b\"/></R>", true,  lostKind, 2 },
    PendingCase { "not XML",                "hello",                                          false, answerKind, -1 },
    PendingCase { "empty root",             "<R/>",                                           false, answerKind, 0 },
    PendingCase { "other children too",     "<R><PLUGIN/><FOO/><PLUGIN/></R>",                false, answerKind, 2 },
    PendingCase { "broken UTF-8",           "<R name=\"\xc0\xaf\"/>",                         false, answerKind, -1 },
    PendingCase { "a DTD",                  "<!DOCTYPE R [<!ENTITY a \"b\">]><R/>",           false, answerKind, -1 },
    PendingCase { "nothing",                nullptr,                                          false, ScanReplyBox::Outcome::Kind::nothing, -1 }));

TEST (ScanReplyBox, ForgetsAnAnswerNotTakenButNotALostConnection)
{
    ScanReplyBox box;
    // 16 is the length of "<R><PLUGIN/></R>": 3 + 9 + 4 bytes.
    box.postAnswer ("<R><PLUGIN/></R>", 16);
    // Dropping an answer that no wait has taken leaves nothing behind, so the wait below returns
    // nothing.
    box.forgetAnswer();
    EXPECT_EQ (box.waitFor (1).kind, ScanReplyBox::Outcome::Kind::nothing);

    box.postLostConnection();
    // forgetAnswer only touches answers; the loss survives it and is still reported by the wait.
    box.forgetAnswer();
    EXPECT_TRUE (box.hasLostConnection());
    EXPECT_EQ (box.waitFor (1).kind, ScanReplyBox::Outcome::Kind::lostConnection);
}

TEST (ScanReplyBox, AnAnswerWakesTheWaiterAtOnce)
{
    ScanReplyBox box;
    // The answer arrives about 20 ms after the wait begins, so the waiter has to be woken rather
    // than find it already there.
    std::thread poster ([&] { juce::Thread::sleep (20); box.postAnswer ("<R/>", 4); });

    const auto start = juce::Time::getMillisecondCounter();
    const auto outcome = box.waitFor (10000);
    // The poster is joined before the checks, so it cannot outlive the box it writes to.
    poster.join();

    EXPECT_EQ (outcome.kind, ScanReplyBox::Outcome::Kind::answer);
    // Ending well under the 10000 time-out shows the post woke the wait instead of the wait
    // running out.
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 5000u);    // not the whole time-out
}

} // namespace
} // namespace varnibox
