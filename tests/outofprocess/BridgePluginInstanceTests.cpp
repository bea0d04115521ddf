// The bridged instance against a fake bridge that speaks the raw protocol: the
// handshake, every request with its answer or fallback, replies matched by messageID,
// malformed traffic, parameters both ways and the state.

#include "outofprocess/bridge/BridgePluginInstance.h"
#include "outofprocess/bridge/BridgeLauncher.h"
#include "outofprocess/bridge/BridgeXml.h"
#include "outofprocess/bridge/LocalPeer.h"
#include "tests/outofprocess/BridgeClientTestRig.h"
#include "tests/outofprocess/FakeBridge.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <csignal>
#include <sys/stat.h>

namespace varnibox
{
namespace
{

using Clock = std::chrono::steady_clock;
using test::FakeBridge;

// Returns the whole milliseconds passed since the given point, truncated to int; the steady clock
// keeps the time limits below free of wall-clock jumps.
int elapsedMs (Clock::time_point since)
{
    return (int) std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - since).count();
}

// Builds the instance under test against the fake's client options, with replyWaitMs bounding each
// wait for a reply. When out is given, that very description is passed in, and the handshake tests
// read its format name afterwards, so the constructor fills it.
std::unique_ptr<BridgePluginInstance> makeInstance (FakeBridge& fake, int replyWaitMs = 3000,
                                                    juce::PluginDescription* out = nullptr)
{
    // Only used when out is null; whatever the constructor writes into it is thrown away with the
    // instance's construction call.
    juce::PluginDescription d;
    // The plug-in path is sent as PluginName in the handshake, and the instance's name "FakePlug"
    // is checked against it later.
    return std::make_unique<BridgePluginInstance> (out != nullptr ? *out : d, "/fake/FakePlug", fake.clientOptions (replyWaitMs));
}

//==============================================================================
struct HandshakeCase
{
    // Also becomes the gtest case suffix through the name generator of the instantiation.
    const char* name;
    // Configures the fake before the instance exists, since the whole handshake runs inside the
    // constructor.
    std::function<void (FakeBridge&)> setUp;
    bool created;
    // Compared with the negation of hasAudioPipeFailed, so true means the audio pipe is open.
    bool pipeOpen;
    int inputBuses;           // after the handshake
    int mainIns, mainOuts;
    const char* formatName;   // of the description handed out; nullptr: not checked
    // A text that the bridge log must contain after construction, which tells the ending apart
    // when two cases share flags.
    const char* logLine;
};

// Parameterised fixture: each HandshakeCase row runs the single test body below once.
class BridgeHandshake : public ::testing::TestWithParam<HandshakeCase> {};

// How long the instance waits for each reply in the tests of answers and their fallbacks:
// long enough for a loaded machine to answer, short enough for the fallbacks to come soon.
constexpr int answerWaitMs = 1000;

TEST_P (BridgeHandshake, SetsUpTheInstanceFromTheAnswer)
{
    // bridgeLogHas reads the log, so it must be on before the instance writes anything.
    test::switchBridgeLogOn();
    FakeBridge fake;
    const auto& c = GetParam();
    c.setUp (fake);

    juce::PluginDescription out;
    const auto started = Clock::now();
    // A 400 ms reply wait keeps the failing rows short: one time-out costs 400 ms, well under the
    // 2500 ms bound checked next.
    auto instance = makeInstance (fake, 400, &out);

    EXPECT_EQ (instance->isCreated(), c.created);
    EXPECT_EQ (! instance->hasAudioPipeFailed(), c.pipeOpen);
    EXPECT_LT (elapsedMs (started), 2500) << "no second wait after a failed handshake";
    EXPECT_TRUE (test::bridgeLogHas (c.logLine)) << test::bridgeLogTexts().joinIntoString ("\n");

    // SendPluginName was the first and (without a SendDPI to a running bridge) only opener.
    ASSERT_FALSE (fake.tags().empty());
    // With an already running fake no DPI is sent, so the plug-in name must be the first request
    // the fake records.
    EXPECT_EQ (fake.tags().front(), "SendPluginName");
    const auto request = fake.lastRequest ("SendPluginName");
    EXPECT_EQ (request->getStringAttribute ("PluginName"), "/fake/FakePlug");
    EXPECT_EQ (request->getStringAttribute ("fromQuadrix"), "1");
    EXPECT_EQ (fake.count ("SendDPI"), 0);

    // A failed handshake must stop before the parameter fetch, so not even the parameter count is
    // asked.
    if (! c.created)
    {
        EXPECT_EQ (fake.count ("getNumParameters"), 0);
        return;
    }

    EXPECT_EQ (fake.count ("getNumParameters"), 1);
    // The pipe's name comes from the fake's pipe index; the "opened" line must appear exactly when
    // the pipe is expected open.
    EXPECT_EQ (test::bridgeLogHas ("AudioPipe opened: " + AudioPipe::pipeName (fake.pipeIndex())), c.pipeOpen);
    EXPECT_EQ (instance->getBusCount (true), c.inputBuses);
    EXPECT_EQ (instance->getMainBusNumInputChannels(), c.mainIns);
    EXPECT_EQ (instance->getMainBusNumOutputChannels(), c.mainOuts);
    EXPECT_EQ (instance->getName(), "FakePlug");
    EXPECT_TRUE (instance->acceptsMidi());
    EXPECT_TRUE (instance->producesMidi());
    // Whatever layout the answer gave, the buses may not be removed afterwards.
    EXPECT_FALSE (instance->canRemoveBus (true)) << "buses are fixed once constructed";

    if (c.formatName != nullptr)
    {
        EXPECT_EQ (out.pluginFormatName, c.formatName);
    }

    // The result is ignored; only the request count matters, showing that the handshake's count is
    // reused rather than asked again.
    instance->getNumBridgedParameters();
    EXPECT_EQ (fake.count ("getNumParameters"), 1) << "asked once for the instance's life";
}

// Row fields in order: name, set-up, created, pipe open, input buses, main ins, main outs, format
// name, log line. A side chain makes two input buses while the main bus stays 2 in and 2 out. An
// instrument has no input bus. The format maps the fake's "VST" to BridgedVST, both "AU" and
// "AudioUnit" to BridgedAU, leaves "LV2" as is, and the default to BridgedVST3. A script that
// returns true keeps the fake from answering by itself, which is how NoAnswer, GarbageAnswer and
// BridgeCrashes replace the normal answer.
INSTANTIATE_TEST_SUITE_P (Cases, BridgeHandshake, ::testing::Values (
    HandshakeCase { "EffectWithoutSideChain", [] (FakeBridge&) {}, true, true, 1, 2, 2, "BridgedVST3", "received plugin index" },
    HandshakeCase { "EffectWithSideChain", [] (FakeBridge& f) { f.numInputBuses = 2; f.sideIns = 1; }, true, true, 2, 2, 2, nullptr, "received plugin index" },
    HandshakeCase { "MonoEffect", [] (FakeBridge& f) { f.mainIns = 1; f.mainOuts = 1; }, true, true, 1, 1, 1, nullptr, "received plugin index" },
    HandshakeCase { "Instrument", [] (FakeBridge& f) { f.isInstrument = true; f.numInputBuses = 0; f.mainIns = 0; }, true, true, 0, 0, 2, nullptr, "received plugin index" },
    HandshakeCase { "FormatVST", [] (FakeBridge& f) { f.descriptionFormat = "VST"; }, true, true, 1, 2, 2, "BridgedVST", "received plugin index" },
    HandshakeCase { "FormatAU", [] (FakeBridge& f) { f.descriptionFormat = "AU"; }, true, true, 1, 2, 2, "BridgedAU", "received plugin index" },
    HandshakeCase { "FormatAudioUnit", [] (FakeBridge& f) { f.descriptionFormat = "AudioUnit"; }, true, true, 1, 2, 2, "BridgedAU", "received plugin index" },
    HandshakeCase { "FormatLV2", [] (FakeBridge& f) { f.descriptionFormat = "LV2"; }, true, true, 1, 2, 2, "LV2", "received plugin index" },
    HandshakeCase { "PipeMissing", [] (FakeBridge& f) { f.pipeMode = FakeBridge::PipeMode::noPipe; }, true, false, 1, 2, 2, nullptr, "Couldn't open AudioPipe" },
    HandshakeCase { "CreationFailed", [] (FakeBridge& f) { f.failCreation = true; }, false, false, 0, 0, 0, nullptr, "message rec. in const." },
    HandshakeCase { "NoAnswer", [] (FakeBridge& f) { f.script = [] (FakeBridge&, const juce::XmlElement&) { return true; }; },
                    false, false, 0, 0, 0, nullptr, "Timeout in constructor" },
    HandshakeCase { "GarbageAnswer", [] (FakeBridge& f) { f.script = [] (FakeBridge& b, const juce::XmlElement&) { b.sendPayload (juce::MemoryBlock ("nonsense", 8)); return true; }; },
                    false, false, 0, 0, 0, nullptr, "received no xml" },
    HandshakeCase { "BridgeCrashes", [] (FakeBridge& f) { f.script = [] (FakeBridge& b, const juce::XmlElement&) { b.closeClient(); return true; }; },
                    false, false, 0, 0, 0, nullptr, "Relaybox probably crashed" }),
    [] (const auto& info) { return std::string (info.param.name); });

// The latency comes from the handshake answer, and again from each waited-for preparation answer.
TEST (BridgeHandshake, LatencyFromTheAnswerIsAppliedAndBoundedAndPreparationUpdatesIt)
{
    FakeBridge fake;
    fake.latency = 123;
    auto instance = makeInstance (fake);
    EXPECT_EQ (instance->getLatencySamples(), 123);

    // 1 << 30 is 1073741824 samples; the instance must clamp this to 1 << 20, which is 1048576, as
    // checked below.
    fake.latency = 1 << 30;
    instance->prepareToPlay (48000.0, 256);
    EXPECT_EQ (instance->getLatencySamples(), 1 << 20);

    const auto prepare = fake.lastRequest ("prepareToPlay");
    ASSERT_NE (prepare, nullptr);
    EXPECT_EQ (prepare->getDoubleAttribute ("sampleRate"), 48000.0);
    EXPECT_EQ (prepare->getIntAttribute ("samplesPerBlock"), 256);
    // Two channels, matching the fake's default main bus of two ins and two outs.
    EXPECT_EQ (prepare->getIntAttribute ("numChans"), 2);
}

// Once a thread has rendered, preparations from it no longer wait, yet their answers and later
// bridge notifications still update the latency seen by the host.
TEST (BridgeHandshake, LatencyThatNobodyWaitedForReachesTheHostOnTheMessageThread)
{
    FakeBridge fake;
    fake.latency = 10;
    auto instance = makeInstance (fake);
    // Still the first preparation from this thread, so it waits and its latency is in place at
    // once.
    instance->prepareToPlay (48000.0, 256);
    ASSERT_EQ (instance->getLatencySamples(), 10);

    // Rendered on this thread: from now on a preparation here must not wait for the bridge.
    juce::AudioBuffer<float> block (2, 256);
    block.clear();
    juce::MidiBuffer midi;
    instance->processBlock (block, midi);

    fake.latency = 77;
    const auto started = Clock::now();
    // This thread is now the rendering thread, so the call returns well under the reply wait. The
    // answer of 77 is applied later, when pumpUntil runs the message loop.
    instance->prepareToPlay (48000.0, 128);
    EXPECT_LT (elapsedMs (started), 250);
    EXPECT_TRUE (test::pumpUntil ([&] { return instance->getLatencySamples() == 77; }, 3000));

    // A change that the bridged plug-in makes later.
    juce::XmlElement changed ("LatencyChanged");
    changed.setAttribute ("latencySamples", 33);
    fake.sendXml (changed);
    EXPECT_TRUE (test::pumpUntil ([&] { return instance->getLatencySamples() == 33; }, 3000));
}

//==============================================================================
struct GetterCase
{
    const char* name;
    // Each getter's result is turned into a String, so one table covers strings, floats, ints and
    // bools alike.
    std::function<juce::String (BridgePluginInstance&)> ask;
    juce::String answered;     // with the fake's answer
    // What the instance returns once its reply wait (answerWaitMs) runs out unanswered.
    juce::String fallback;     // with no answer in time
};

class BridgeGetters : public ::testing::TestWithParam<GetterCase> {};

TEST_P (BridgeGetters, ReturnTheAnswerOrTheFallback)
{
    FakeBridge fake;
    auto instance = makeInstance (fake, answerWaitMs);
    // Without a finished handshake every ask would return its fallback, and the first expectation
    // would test nothing.
    ASSERT_TRUE (instance->isCreated());

    EXPECT_EQ (GetParam().ask (*instance), GetParam().answered);

    // From now on the fake keeps quiet.
    fake.script = [] (FakeBridge&, const juce::XmlElement& r) { return r.getTagName() != "setParameter"; };
    EXPECT_EQ (GetParam().ask (*instance), GetParam().fallback);
}

// Answers come from the fake's defaults: for example, parameter 2 is named "Param2", parameter 1
// has value 0.25, and program 3 is "Prog3". Fallbacks are mostly empty or zero. Automatable falls
// back to true (1) even though the fake answers 0, so the two rows can be told apart.
INSTANTIATE_TEST_SUITE_P (Table, BridgeGetters, ::testing::Values (
    GetterCase { "ParameterName", [] (auto& i) { return i.requestParameterName (2); }, "Param2", "" },
    GetterCase { "ParameterID", [] (auto& i) { return i.requestParameterID (1); }, "id1", "" },
    GetterCase { "Parameter", [] (auto& i) { return juce::String (i.requestParameter (1)); }, "0.25", "0" },
    GetterCase { "ParameterText", [] (auto& i) { return i.requestParameterText (0); }, "text0", "" },
    GetterCase { "ParameterDefault", [] (auto& i) { return juce::String (i.requestParameterDefaultValue (0)); }, "0.75", "0" },
    GetterCase { "Automatable", [] (auto& i) { return juce::String ((int) i.requestParameterAutomatable (0)); }, "0", "1" },
    GetterCase { "Meta", [] (auto& i) { return juce::String ((int) i.requestMetaParameter (0)); }, "1", "0" },
    GetterCase { "CurrentProgram", [] (auto& i) { return juce::String (i.getCurrentProgram()); }, "2", "0" },
    GetterCase { "ProgramName", [] (auto& i) { return i.getProgramName (3); }, "Prog3", "" },
    GetterCase { "TailLength", [] (auto& i) { return juce::String (i.getTailLengthSeconds()); }, "1.5", "0" }),
    [] (const auto& info) { return std::string (info.param.name); });

// An answer that arrives but lacks its attribute counts as answered; its value is whatever reading
// the absent attribute gives, here false.
TEST (BridgeGetters, AnAnswerWithoutItsAttributeReadsAsTheReadersDefault)
{
    FakeBridge fake;
    auto instance = makeInstance (fake);
    fake.script = [] (FakeBridge& b, const juce::XmlElement& r)
    {
        if (r.getTagName() != "isParameterAutomatable")
            return false;
        // The reply carries only the matching tag and messageID, with no automatable attribute.
        b.reply (r);
        return true;
    };
    EXPECT_FALSE (instance->requestParameterAutomatable (0)) << "answered, so not the fallback true";
}

// A timed-out count falls back to 1 and is not kept, so each call asks again. An answered count
// (the fake's 5) is kept, so only the first call after that asks.
TEST (BridgeGetters, ProgramCountIsCachedOnceAnsweredAndAskedAgainWhenNot)
{
    FakeBridge fake;
    auto instance = makeInstance (fake, answerWaitMs);
    bool quiet = true;
    fake.script = [&quiet] (FakeBridge&, const juce::XmlElement& r) { return quiet && r.getTagName() == "getNumPrograms"; };

    EXPECT_EQ (instance->getNumPrograms(), 1);
    EXPECT_EQ (instance->getNumPrograms(), 1);
    // Two asks, both unanswered: no caching happened.
    EXPECT_EQ (fake.count ("getNumPrograms"), 2);

    quiet = false;
    EXPECT_EQ (instance->getNumPrograms(), 5);
    EXPECT_EQ (instance->getNumPrograms(), 5);
    // Only one more request than before: the answer of 5 was cached.
    EXPECT_EQ (fake.count ("getNumPrograms"), 3);
}

// From the thread that has called processBlock, the getters return their fallbacks without sending
// anything. A preparation from that thread is still sent but not waited for.
TEST (BridgeGetters, TheThreadThatRendersTheNodeNeverWaitsForTheBridge)
{
    FakeBridge fake;
    auto instance = makeInstance (fake, 3000);
    // This preparation runs on the test thread and is answered before the fake begins swallowing.
    instance->prepareToPlay (48000.0, 64);
    // From here on preparations go unanswered, so any wait for one would last the full 3000 ms.
    fake.script = [] (FakeBridge&, const juce::XmlElement& r) { return r.getTagName() == "prepareToPlay"; };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 64);
        buffer.clear();
        juce::MidiBuffer midi;
        // This call makes the new thread the one that renders the node.
        instance->processBlock (buffer, midi);

        const auto started = Clock::now();
        EXPECT_EQ (instance->getCurrentProgram(), 0);
        EXPECT_EQ (instance->getTailLengthSeconds(), 0.0);

        // A re-preparation there (a host going offline) still reaches the bridge, which
        // keeps its answer: a wait would last the whole reply time (3 s), where a loaded
        // machine under a sanitizer may take some tens of milliseconds without waiting.
        instance->prepareToPlay (96000.0, 128);
        EXPECT_LT (elapsedMs (started), 1000);
    });
    audio.join();
    // The third argument asks for two preparations, so the one sent from the rendering thread did
    // reach the fake.
    ASSERT_TRUE (fake.waitForRequest ("prepareToPlay", 2000, 2));
    EXPECT_EQ (fake.lastRequest ("prepareToPlay")->getDoubleAttribute ("sampleRate"), 96000.0);

    // Neither getter from the rendering thread produced a request.
    EXPECT_EQ (fake.count ("getCurrentProgram"), 0);
    EXPECT_EQ (fake.count ("getTailLengthSeconds"), 0);
    EXPECT_EQ (instance->getCurrentProgram(), 2) << "the message thread still asks";
}

// With no bridge reachable, construction and every later request each end quickly with their
// fallback, and no reply wait is served.
TEST (BridgeGetters, WithoutAConnectionEveryRequestReturnsItsFallbackAtOnce)
{
    test::switchBridgeLogOn();
    BridgeClientOptions o;
    // Port 1 has no listener, and the missing program file means nothing can be started to listen
    // there.
    o.port = 1;                                           // nothing listens there
    o.programFile = juce::File ("/nonexistent/Relaybox");
    juce::PluginDescription d;
    const auto started = Clock::now();
    BridgePluginInstance instance (d, "/fake/FakePlug", o);

    EXPECT_FALSE (instance.isCreated());
    EXPECT_FALSE (instance.isBridgeRunning());
    // The count's fallback is 1, as in the caching test.
    EXPECT_EQ (instance.getNumPrograms(), 1);
    EXPECT_TRUE (instance.requestParameterAutomatable (0));
    EXPECT_FALSE (instance.requestMetaParameter (0));
    EXPECT_EQ (instance.requestParameterName (0), "");
    // The bound covers construction plus all four requests together.
    EXPECT_LT (elapsedMs (started), 1000);
    EXPECT_TRUE (test::bridgeLogHas ("Couldn't launch Relaybox: program file missing"));
    EXPECT_TRUE (test::bridgeLogHas ("bridge not initiated"));
}

//==============================================================================
TEST (BridgeReplies, ALateReplyIsDroppedAndTheNextRequestGetsItsOwnAnswer)
{
    test::switchBridgeLogOn();
    FakeBridge fake;
    auto instance = makeInstance (fake, answerWaitMs);

    fake.script = [] (FakeBridge& b, const juce::XmlElement& r)
    {
        if (r.getTagName() != "getParameterName")
            return false;
        // 1000 + 500 = 1500 ms, so the client has already given up. The fake handles requests one
        // at a time, so the stale reply goes out before the next request's answer.
        std::this_thread::sleep_for (std::chrono::milliseconds (answerWaitMs + 500));   // past the client's wait
        b.reply (r, [] (auto& a) { a.setAttribute ("parameterName", "stale"); });
        return true;
    };

    // The wait ended with no reply, so the empty fallback is returned.
    EXPECT_EQ (instance->requestParameterName (1), "");
    // Gets "text2" rather than "stale": the stale getParameterName reply, which arrived first, was
    // not taken for this request.
    EXPECT_EQ (instance->requestParameterText (2), "text2");
    EXPECT_TRUE (test::bridgeLogHas ("no answer from wrapper for getParameterName"));

    const auto texts = test::bridgeLogTexts();
    // The discarded stale reply left the mismatch line.
    EXPECT_TRUE (std::any_of (texts.begin(), texts.end(), [] (auto& t) { return t.startsWith ("Oh-oh! Sent "); }));
}

// A reply with the request's tag but the next messageID is not the answer: the wait runs out and
// the fallback is returned.
TEST (BridgeReplies, AReplyWithAnotherMessageIDIsNotTakenAsTheAnswer)
{
    test::switchBridgeLogOn();
    FakeBridge fake;
    auto instance = makeInstance (fake, answerWaitMs);

    fake.script = [] (FakeBridge& b, const juce::XmlElement& r)
    {
        if (r.getTagName() != "getParameter")
            return false;
        juce::XmlElement wrong ("getParameter");
        // The ID is one past the request's own, so only the messageID differs from a valid reply.
        wrong.setAttribute ("messageID", r.getIntAttribute ("messageID") + 1);
        wrong.setAttribute ("parameter", 0.9);
        b.sendXml (wrong);
        return true;
    };

    // The 0.9 in the mismatched reply is ignored; 0.0 is the fallback.
    EXPECT_EQ (instance->requestParameter (0), 0.0f);
    const auto texts = test::bridgeLogTexts();
    EXPECT_TRUE (std::any_of (texts.begin(), texts.end(), [] (auto& t) { return t.startsWith ("Oh-oh! Sent "); }));
}

struct InterruptionCase
{
    const char* name;
    std::function<void (FakeBridge&)> interrupt;
    // Whether the connection must survive the fault: a frame that carries no XML keeps it, while a
    // broken frame or a closed socket drops it.
    bool stillConnected;
    const char* logLine;
};

class BridgeInterruptedWait : public ::testing::TestWithParam<InterruptionCase> {};

// Each fault that arrives during a wait must end that wait at once with the fallback, not let it
// run to its time-out.
TEST_P (BridgeInterruptedWait, EndsTheWaitAtOnceWithTheFallback)
{
    test::switchBridgeLogOn();
    FakeBridge fake;
    // A 20 s reply wait, so returning within the 2000 ms bound below can only come from the fault
    // ending the wait.
    auto instance = makeInstance (fake, 20000);
    const auto& c = GetParam();

    fake.script = [&c] (FakeBridge& b, const juce::XmlElement& r)
    {
        if (r.getTagName() != "getParameterName")
            return false;
        c.interrupt (b);
        return true;
    };

    const auto started = Clock::now();
    EXPECT_EQ (instance->requestParameterName (1), "");
    EXPECT_LT (elapsedMs (started), 2000);
    EXPECT_EQ (instance->isBridgeConnected(), c.stillConnected);
    EXPECT_TRUE (test::bridgeLogHas (c.logLine));

    // After the connection is lost, later requests must not wait at all.
    if (! c.stillConnected)
    {
        const auto again = Clock::now();
        EXPECT_EQ (instance->requestParameterText (0), "");
        EXPECT_LT (elapsedMs (again), 100) << "no waiting on a dead connection";
    }
}

// NotBinaryXml arrives through sendPayload as a well-formed frame whose payload is not XML, so the
// connection stays up. The three sendRaw rows write bytes straight onto the socket, outside
// sendPayload's framing; each one ends with the connection lost.
INSTANTIATE_TEST_SUITE_P (Faults, BridgeInterruptedWait, ::testing::Values (
    InterruptionCase { "SocketClosed", [] (FakeBridge& b) { b.closeClient(); }, false, "connection lost" },
    InterruptionCase { "NotBinaryXml", [] (FakeBridge& b) { b.sendPayload (juce::MemoryBlock ("XXXX\x05\0\0\0hello", 13)); }, true, "received no xml" },
    InterruptionCase { "BadMagic", [] (FakeBridge& b) { const juce::uint8 bad[] = { 1, 2, 3, 4, 5, 0, 0, 0, 'x', 'x', 'x', 'x', 'x' }; b.sendRaw (bad, sizeof (bad)); },
                       false, "connection lost" },
    InterruptionCase { "OversizedLength", [] (FakeBridge& b) { const juce::uint8 big[] = { 0x2c, 0x9e, 0xb4, 0xf2, 0xf0, 0xff, 0xff, 0x7f }; b.sendRaw (big, sizeof (big)); },
                       false, "connection lost" },
    InterruptionCase { "CutShortThenClosed", [] (FakeBridge& b) { const juce::uint8 cut[] = { 0x2c, 0x9e, 0xb4, 0xf2, 0x40, 0, 0, 0, 'V', 'C' }; b.sendRaw (cut, sizeof (cut)); b.closeClient(); },
                       false, "connection lost" }),
    [] (const auto& info) { return std::string (info.param.name); });

// Notification tags are matched case-sensitively: the lowercase tag is treated as a reply to no
// request, logged as a mismatch, and the cached value stays unchanged.
TEST (BridgeReplies, ANotificationNameWithTheWrongCaseCountsAsAReply)
{
    test::switchBridgeLogOn();
    FakeBridge fake;
    auto instance = makeInstance (fake);
    juce::XmlElement n ("parameterchanged");
    n.setAttribute ("parameterIndex", 0);
    n.setAttribute ("newValue", 0.9);
    fake.sendXml (n);

    // Pumps messages until the mismatch line shows up, or 2000 ms have passed.
    EXPECT_TRUE (test::pumpUntil ([] { return juce::StringArray (test::bridgeLogTexts()).joinIntoString ("|").contains ("Oh-oh! Sent "); }, 2000));
    EXPECT_NE (instance->getCachedParameterValue (0), 0.9f);
}

TEST (BridgeReplies, SendingFromAReaderThreadIsRefused)
{
    test::switchBridgeLogOn();
    FakeBridge fake;
    auto instance = makeInstance (fake);
    // Starts true, so a false afterwards can only come from sendXmlMessage refusing to send.
    std::atomic<bool> sent { true };

    // The instance's own reader runs the notification path; a bridge connection of ours in
    // this process gives us a reader thread to send from.
    struct Probe final : public BridgeConnection
    {
        BridgePluginInstance* target = nullptr;
        std::atomic<bool>* result = nullptr;
        juce::WaitableEvent done;
        // Disconnecting here stops the probe's reader thread before done and the other members are
        // destroyed under it.
        ~Probe() override { disconnect(); }
        void connectionMade() override {}
        void connectionLost() override {}
        // Runs on the probe's own reader thread, which is the thread the instance must refuse to
        // send from.
        void messageReceived (const juce::MemoryBlock&) override
        {
            juce::XmlElement m ("createEditor");
            *result = target->sendXmlMessage (m);
            done.signal();
        }
    };

    FakeBridge other;
    Probe probe;
    probe.target = instance.get();
    probe.result = &sent;
    // The probe connects to a second fake, so the instance under test keeps its own connection
    // untouched.
    ASSERT_TRUE (probe.connectToSocket ("127.0.0.1", other.port(), 1000));
    ASSERT_TRUE (test::pumpUntil ([&] { return other.accepts() == 1; }, 2000));
    // Any message will do; it only has to make messageReceived run on the probe's reader thread.
    other.sendXml (juce::XmlElement ("poke"));
    ASSERT_TRUE (probe.done.wait (2000));

    // The refused send returns false instead of waiting for an answer that would never come.
    EXPECT_FALSE (sent.load());
    EXPECT_TRUE (test::bridgeLogHas ("attempt to send XML message from IPC thread for createEditor"));
}

// Parameter values sent from a second thread without pause must not make waiting requests on this
// thread receive another request's reply.
TEST (BridgeReplies, ParameterFloodFromAnotherThreadDoesNotMixUpAnswers)
{
    FakeBridge fake;
    fake.numParameters = 8;
    auto instance = makeInstance (fake);
    std::atomic<bool> stop { false };

    std::thread automation ([&]
    {
        // Cycles through the 8 indices, with values 0.00 to 0.99 in steps of 0.01.
        for (int i = 0; ! stop.load(); ++i)
            instance->setBridgedParameter (i % 8, (float) (i % 100) / 100.0f);
    });

    for (int round = 0; round < 50; ++round)
    {
        // Each answer must belong to its own request: name by index mod 8, text by index mod 5.
        EXPECT_EQ (instance->requestParameterName (round % 8), "Param" + juce::String (round % 8));
        EXPECT_EQ (instance->requestParameterText (round % 5), "text" + juce::String (round % 5));
    }

    stop = true;
    automation.join();
    // The flood did reach the bridge.
    EXPECT_TRUE (fake.waitForRequest ("setParameter", 2000));
}

/** How many of the log's lines start with the text (the log lasts as long as the test
    program's HOME, so a test compares counts from before and after). */
int linesStartingWith (const juce::String& text)
{
    const auto texts = test::bridgeLogTexts();
    return (int) std::count_if (texts.begin(), texts.end(), [&text] (auto& t) { return t.startsWith (text); });
}

// The opening of the log line written when a reply arrives that no waiting request took, as the
// tests above see it.
const juce::String mismatch ("Oh-oh! Sent ");

// Replies nobody waits for, from two sending threads at once, must each land on their own request:
// no mismatch line and no swapped value.
TEST (BridgeReplies, UnawaitedAnswersReachTheirOwnRequestsWhenTwoThreadsSend)
{
    test::switchBridgeLogOn();
    // The log outlives the test, so only the change in the count is compared.
    const int mismatchesBefore = linesStartingWith (mismatch);
    FakeBridge fake;
    constexpr int numParameters = 8, firstBlock = 64, rounds = 400;
    fake.numParameters = numParameters;

    // Each preparation is answered with a latency of its own: its block size.
    fake.script = [] (FakeBridge& b, const juce::XmlElement& r)
    {
        if (r.getTagName() != "prepareToPlay")
            return false;
        // The latency equals the request's block size, so every answer names the preparation it
        // answers.
        b.reply (r, [&r] (juce::XmlElement& a) { a.setAttribute ("latencySamples", r.getIntAttribute ("samplesPerBlock")); });
        return true;
    };

    auto instance = makeInstance (fake);
    instance->prepareToPlay (48000.0, firstBlock);
    // 64: the first preparation, from the test thread, was waited for.
    ASSERT_EQ (instance->getLatencySamples(), firstBlock);

    // The sender thread asks for texts while the rendering thread re-prepares: both send
    // requests whose answers nobody waits for.
    std::atomic<bool> rendering { true };
    std::thread automation ([&]
    {
        for (int i = 0; rendering.load(); ++i)
            instance->setBridgedParameter (i % numParameters, (float) (i % 97) / 97.0f);
    });

    std::thread renderer ([&]
    {
        juce::AudioBuffer<float> block (2, firstBlock);
        block.clear();
        juce::MidiBuffer midi;
        instance->processBlock (block, midi);    // this thread renders the node from now on

        // 400 preparations with block sizes 65 to 464, none of them waited for.
        for (int round = 1; round <= rounds; ++round)
            instance->prepareToPlay (48000.0, firstBlock + round);

        rendering = false;
    });

    renderer.join();
    automation.join();

    // The bridge answers in order, so once the last latency is in, every earlier answer
    // has been placed.
    EXPECT_TRUE (test::pumpUntil ([&] { return instance->getLatencySamples() == firstBlock + rounds; }, 20000));
    EXPECT_EQ (linesStartingWith (mismatch), mismatchesBefore) << "an answer was taken for another request";

    // The last value of every parameter gets its text.
    for (int i = 0; i < numParameters; ++i)
    {
        auto* p = instance->getParameters()[i];
        // The fake's text depends only on the index, so "text" + i must appear whatever value was
        // set last.
        EXPECT_TRUE (test::pumpUntil ([&] { return p->getText (p->getValue(), 100) == "text" + juce::String (i); }, 10000))
            << "parameter " << i;
    }
}

// When preparations from the rendering thread outrun the bridge, the instance stops awaiting the
// oldest. It writes one line for this, and those late answers are not logged as mismatches.
TEST (BridgeReplies, PreparationsFasterThanTheBridgeAnswersAreDroppedWithOneLogLine)
{
    test::switchBridgeLogOn();
    const juce::String dropped ("too many unanswered requests: the oldest answers are no longer awaited");
    const int mismatchesBefore = linesStartingWith (mismatch), droppedBefore = linesStartingWith (dropped);
    constexpr int firstBlock = 64, rounds = 40;     // far more than are awaited

    // The first preparation (waited for) is answered at once; the rendering thread's are
    // held until all have come, then answered in order, each with its block size as latency.
    std::vector<std::unique_ptr<juce::XmlElement>> held;
    FakeBridge fake;
    fake.numParameters = 2;
    // Held requests are answered in the order they came. Each one is reset after its reply, so the
    // first is not answered twice when the whole batch is released.
    fake.script = [&held] (FakeBridge& b, const juce::XmlElement& r)
    {
        if (r.getTagName() != "prepareToPlay")
            return false;

        // The copy must outlive this call, because the reply may be sent only on a later call.
        held.push_back (std::make_unique<juce::XmlElement> (r));

        // Held size 1 is the first preparation, answered at once. Size 41 means all 40
        // rendering-thread preparations are in, and they are answered together.
        if (held.size() == 1 || (int) held.size() == rounds + 1)
        {
            for (auto& question : held)
            {
                if (question == nullptr)
                    continue;

                const int latency = question->getIntAttribute ("samplesPerBlock");
                b.reply (*question, [latency] (juce::XmlElement& a) { a.setAttribute ("latencySamples", latency); });
                question.reset();
            }
        }

        return true;
    };

    auto instance = makeInstance (fake);
    instance->prepareToPlay (48000.0, firstBlock);
    ASSERT_EQ (instance->getLatencySamples(), firstBlock);

    // The first texts are in before the preparations are held: the fake answers in order.
    for (int i = 0; i < 2; ++i)
    {
        auto* p = instance->getParameters()[i];
        ASSERT_TRUE (test::pumpUntil ([&] { return p->getText (p->getValue(), 100) == "text" + juce::String (i); }, 10000));
    }

    std::thread renderer ([&]
    {
        juce::AudioBuffer<float> block (2, firstBlock);
        block.clear();
        juce::MidiBuffer midi;
        instance->processBlock (block, midi);

        for (int round = 1; round <= rounds; ++round)
            instance->prepareToPlay (48000.0, firstBlock + round);
    });
    renderer.join();

    // 64 + 40 = 104: the last preparation's latency still reaches the instance.
    EXPECT_TRUE (test::pumpUntil ([&] { return instance->getLatencySamples() == firstBlock + rounds; }, 10000));
    // Exactly one line, however many answers were dropped.
    EXPECT_EQ (linesStartingWith (dropped), droppedBefore + 1);
    EXPECT_EQ (linesStartingWith (mismatch), mismatchesBefore) << "the answers of dropped requests pass quietly";

    // Texts still arrive afterwards.
    instance->getParameters()[1]->setValue (0.25f);
    auto* p = instance->getParameters()[1];
    EXPECT_TRUE (test::pumpUntil ([&] { return p->getText (0.25f, 100) == "text1"; }, 5000));
}

// 4200 text requests are all pending at once, and each must still get its own answer, with none
// lost or swapped.
TEST (BridgeParameters, EveryTextArrivesWhenThousandsAreAskedAtOnce)
{
    test::switchBridgeLogOn();
    const int mismatchesBefore = linesStartingWith (mismatch);
    constexpr int numParameters = 4200;    // more than a few thousand

    // The bridge answers the texts only once it has all the questions: all are pending.
    std::vector<std::unique_ptr<juce::XmlElement>> held;
    FakeBridge fake;
    fake.numParameters = numParameters;
    // The fake answers nothing until all 4200 text requests are held, then answers every one, with
    // "text" followed by the index taken from the request.
    fake.script = [&held] (FakeBridge& b, const juce::XmlElement& r)
    {
        if (r.getTagName() != "getParameterText")
            return false;

        held.push_back (std::make_unique<juce::XmlElement> (r));

        if ((int) held.size() == numParameters)
            for (auto& question : held)
                b.reply (*question, [&question] (juce::XmlElement& a) { a.setAttribute ("parameterText", "text" + juce::String (question->getIntAttribute ("index"))); });

        return true;
    };

    // A 10 s reply wait, so the handshake does not give up while the texts are still being asked.
    auto instance = makeInstance (fake, 10000);
    ASSERT_TRUE (instance->isCreated());
    const auto& params = instance->getParameters();
    ASSERT_EQ (params.size(), numParameters);

    // In order: once the last one is in, all are.
    auto* last = params[numParameters - 1];
    // The fake answers in order, so the last parameter's text arriving means every earlier one has
    // been placed.
    ASSERT_TRUE (test::pumpUntil ([&] { return last->getText (last->getValue(), 100) == "text" + juce::String (numParameters - 1); }, 60000));

    int missing = 0;

    for (int i = 0; i < numParameters; ++i)
        missing += params[i]->getText (params[i]->getValue(), 100) == "text" + juce::String (i) ? 0 : 1;

    EXPECT_EQ (missing, 0);
    // One text request per parameter: none was repeated.
    EXPECT_EQ (fake.count ("getParameterText"), numParameters) << "each asked once";
    EXPECT_EQ (linesStartingWith (mismatch), mismatchesBefore);
}

//==============================================================================
TEST (BridgeParameters, CachesComeFromTheHandshakeAndHostValuesAreSentOffTheCallingThread)
{
    FakeBridge fake;
    fake.numParameters = 4;
    auto instance = makeInstance (fake);
    const auto& params = instance->getParameters();

    ASSERT_EQ (params.size(), 4);
    // The fake's values: name "Param" plus the index, value 0.5 for parameter 3, default 0.75, and
    // ID "id" plus the index.
    EXPECT_EQ (params[2]->getName (100), "Param2");
    EXPECT_EQ (params[3]->getValue(), 0.5f);
    EXPECT_EQ (params[1]->getDefaultValue(), 0.75f);
    EXPECT_EQ (dynamic_cast<juce::HostedAudioProcessorParameter*> (params[1])->getParameterID(), "id1");

    // The texts are asked once, off the calling thread; nothing else follows.
    ASSERT_TRUE (fake.waitForRequest ("getParameterText", 2000, 4));
    const int asked = (int) fake.tags().size();
    params[3]->getName (100);
    params[3]->getValue();
    EXPECT_EQ ((int) fake.tags().size(), asked) << "the host's questions never reach the bridge";

    // The cache changes at once, and the setParameter request reaches the fake afterwards, so it
    // is waited for.
    params[3]->setValue (0.875f);
    EXPECT_EQ (params[3]->getValue(), 0.875f);
    ASSERT_TRUE (fake.waitForRequest ("setParameter", 2000));
    const auto sent = fake.lastRequest ("setParameter");
    EXPECT_EQ (sent->getIntAttribute ("index"), 3);
    EXPECT_EQ ((float) sent->getDoubleAttribute ("value"), 0.875f);

    // An index the bridged plug-in does not have goes nowhere.
    instance->setBridgedParameter (10, 0.1f);
    // With only 4 parameters, index 10 has no cache entry and reads as 0.
    EXPECT_EQ (instance->getCachedParameterValue (10), 0.0f);
}

// Once one parameter question times out during the construction fetch, the remaining parameters
// keep their fallbacks, and nothing more is asked about them.
TEST (BridgeParameters, ABridgeThatStallsDuringTheFetchCostsOneTimeOut)
{
    test::switchBridgeLogOn();
    FakeBridge fake;
    fake.numParameters = 40;

    // Answers for the first two parameters, then silence about parameters.
    fake.script = [] (FakeBridge&, const juce::XmlElement& r)
    {
        // Indices 0 and 1 are answered; every getParameter… question about index 2 or higher is
        // swallowed.
        return r.getTagName().startsWith ("getParameter") && r.getIntAttribute ("index") >= 2;
    };

    // One time-out, not one per question left (38 parameters, four questions each); the
    // margin is for a loaded machine.
    const auto started = Clock::now();
    auto instance = makeInstance (fake, answerWaitMs);
    EXPECT_LT (elapsedMs (started), 5 * answerWaitMs);
    ASSERT_TRUE (instance->isCreated());

    const auto& params = instance->getParameters();
    ASSERT_EQ (params.size(), 40);
    // Parameter 1 was answered: "Param1" and 0.25. Parameter 2 and later keep the empty name and
    // the value 0.
    EXPECT_EQ (params[1]->getName (100), "Param1");
    EXPECT_EQ (params[1]->getValue(), 0.25f);
    EXPECT_EQ (params[2]->getName (100), "");
    EXPECT_EQ (params[39]->getValue(), 0.0f);
    // Three name questions: indices 0 and 1 answered, and index 2, whose time-out ended the fetch.
    EXPECT_EQ (fake.count ("getParameterName"), 3) << "nothing asked after the time-out";
    EXPECT_TRUE (test::bridgeLogHas ("parameter fetch ended by a time-out at parameter 2 of 40, the rest keep fallbacks"));

    // The instance works: other questions are answered, values still travel.
    EXPECT_EQ (instance->getNumPrograms(), 5);
    params[5]->setValue (0.5f);
    EXPECT_TRUE (fake.waitForRequest ("setParameter", 2000));
}

// Records parameter changes and gestures in the order they arrive, to compare them afterwards.
struct Recorder final : public juce::AudioProcessorListener
{
    std::vector<std::pair<int, float>> changes;
    std::vector<std::pair<int, bool>> gestures;
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        // Every change report must reach listeners on the message thread.
        EXPECT_TRUE (juce::MessageManager::existsAndIsCurrentThread());
        changes.emplace_back (index, value);
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int i) override { gestures.emplace_back (i, true); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int i) override   { gestures.emplace_back (i, false); }
};

// Reports from the bridge reach listeners on the message thread. The echo of a value the instance
// just sent is dropped, and an unknown index is ignored.
TEST (BridgeParameters, ReportsFromTheBridgeReachListenersOnTheMessageThreadExceptOurOwnEcho)
{
    FakeBridge fake;
    fake.numParameters = 4;
    auto instance = makeInstance (fake);
    Recorder recorder;
    instance->addListener (&recorder);

    auto report = [&fake] (const char* tag, int index, double value)
    {
        juce::XmlElement n (tag);
        n.setAttribute ("parameterIndex", index);
        n.setAttribute ("newValue", value);
        fake.sendXml (n);
    };

    // 0.5 becomes the last value sent, so the report of that same value that follows is taken as
    // its echo.
    instance->setBridgedParameter (1, 0.5f);
    report ("ParameterChanged", 1, 0.5);     // the echo of our own value
    report ("ChangeGestureBegin", 1, 0);
    report ("ParameterChanged", 1, 0.7);
    // Same value as the echo, but after 0.7, so it is a real change and must be reported.
    report ("ParameterChanged", 1, 0.5);     // back again: news as well
    report ("ChangeGestureEnd", 1, 0);
    // Index 99 does not exist among the 4 parameters and must be dropped.
    report ("ParameterChanged", 99, 0.3);    // no such parameter

    // The gesture end comes after all the changes except index 99, so waiting for two gestures,
    // then pumping a little more, lets every report be delivered.
    ASSERT_TRUE (test::pumpUntil ([&] { return recorder.gestures.size() == 2; }, 3000));
    test::pumpMessages (50);

    const std::vector<std::pair<int, float>> expected { { 1, 0.7f }, { 1, 0.5f } };
    EXPECT_EQ (recorder.changes, expected);
    const std::vector<std::pair<int, bool>> gestures { { 1, true }, { 1, false } };
    EXPECT_EQ (recorder.gestures, gestures);
    // The last reported value also sits in the cache.
    EXPECT_EQ (instance->getParameters()[1]->getValue(), 0.5f);

    instance->removeListener (&recorder);
}

// A report that is queued on the message thread when the instance is destroyed must run against
// nothing, without touching the freed instance.
TEST (BridgeParameters, AReportStillQueuedWhenTheInstanceGoesReachesNothing)
{
    FakeBridge fake;
    auto instance = makeInstance (fake);
    juce::XmlElement n ("ParameterChanged");
    n.setAttribute ("parameterIndex", 0);
    n.setAttribute ("newValue", 0.3);
    fake.sendXml (n);

    // Wait until the report is queued on the message thread, then destroy before it runs.
    const auto deadline = Clock::now() + std::chrono::seconds (2);
    // This loop sleeps instead of pumping messages, so the queued report stays unrun while the
    // cache already shows 0.3.
    while (instance->getCachedParameterValue (0) != 0.3f && Clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    instance.reset();
    // Passes as long as running the queued call after destruction does nothing harmful.
    test::pumpMessages (50);   // the queued call runs against nothing
}

// Destruction on another thread waits for a report that is running at that moment, and reports
// still queued afterwards do nothing.
TEST (BridgeParameters, DestroyedOnAnotherThreadItWaitsForTheRunningReportAndSkipsTheQueuedOnes)
{
    FakeBridge fake;
    auto instance = makeInstance (fake);

    // A scan destroys its temporary instance on its own thread, whatever the message thread
    // is running: here a posted report, inside which the destruction is set off.
    juce::WaitableEvent destroyNow;
    std::atomic<bool> destroyed { false };
    // Waits for the report to begin, then destroys the instance on this thread, as a scan would.
    std::thread destroyer ([&] { destroyNow.wait (5000); instance.reset(); destroyed = true; });

    struct Listener final : public juce::AudioProcessorParameter::Listener
    {
        std::function<void()> onChange;
        void parameterValueChanged (int, float) override { onChange(); }
        void parameterGestureChanged (int, bool) override {}
    } listener;

    std::atomic<int> calls { 0 };
    std::atomic<bool> destroyedDuringTheCall { false };
    // Starts the destruction, then stays busy for 200 ms. If the destructor did not wait for this
    // call, destroyed would already be true here.
    listener.onChange = [&]
    {
        ++calls;
        destroyNow.signal();
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        destroyedDuringTheCall = destroyedDuringTheCall.load() || destroyed.load();
    };

    instance->getParameters()[0]->addListener (&listener);

    // Five reports with values 0.1 to 0.5. After the first, the rest are still queued when the
    // instance goes.
    for (int i = 1; i <= 5; ++i)
    {
        juce::XmlElement n ("ParameterChanged");
        n.setAttribute ("parameterIndex", 0);
        n.setAttribute ("newValue", 0.1 * i);
        fake.sendXml (n);
    }

    EXPECT_TRUE (test::pumpUntil ([&] { return destroyed.load(); }, 5000));
    destroyer.join();
    test::pumpMessages (50);    // what is still queued runs against nothing

    EXPECT_GE (calls.load(), 1);
    // The destructor had not finished while any report call was still running.
    EXPECT_FALSE (destroyedDuringTheCall.load());
}

//==============================================================================
TEST (BridgeState, TravelsAsJuceBase64TextBothWays)
{
    test::switchBridgeLogOn();
    FakeBridge fake;
    auto instance = makeInstance (fake);

    // Bytes both below and above 127, including a zero, so sign or NUL handling errors would show.
    const juce::uint8 bytes[] = { 0, 1, 2, 250, 251, 252, 7 };
    instance->setStateInformation (bytes, sizeof (bytes));
    ASSERT_TRUE (fake.waitForRequest ("setStateInformation", 2000));
    // The request's text is exactly the juce MemoryBlock Base64 form of the bytes.
    EXPECT_EQ (fake.lastRequest ("setStateInformation")->getAllSubText(),
               juce::MemoryBlock (bytes, sizeof (bytes)).toBase64Encoding());

    juce::MemoryBlock out;
    instance->getStateInformation (out);
    EXPECT_EQ (out, juce::MemoryBlock (bytes, sizeof (bytes)));
    // The fake echoes the stored state, and the log records the plug-in index and the 7 bytes
    // received.
    EXPECT_TRUE (test::bridgeLogHas ("getStateInfo: " + juce::String (instance->getPluginIndex()) + " received size 7"));
}

struct BadStateCase
{
    const char* name;
    // Otherwise the text child of the answer, in the juce "count.characters" Base64 form.
    const char* text;     // nullptr: the answer has no child
};

class BridgeBadState : public ::testing::TestWithParam<BadStateCase> {};

// A state answer that cannot be decoded must leave the caller's block as it was and log the
// failure.
TEST_P (BridgeBadState, LeavesTheDestinationUntouched)
{
    test::switchBridgeLogOn();
    FakeBridge fake;
    auto instance = makeInstance (fake);
    const char* text = GetParam().text;

    fake.script = [text] (FakeBridge& b, const juce::XmlElement& r)
    {
        if (r.getTagName() != "getStateInformation")
            return false;
        b.reply (r, [text] (juce::XmlElement& a) { if (text != nullptr) a.addTextElement (text); });
        return true;
    };

    // Prefilled, so any write, even a clearing one, would show.
    juce::MemoryBlock out ("keep", 4);
    instance->getStateInformation (out);
    EXPECT_EQ (out, juce::MemoryBlock ("keep", 4));
    EXPECT_TRUE (test::bridgeLogHas ("getStateInfo: not received proper info"));
}

// No text child, a count far beyond the two characters given, a negative count, and text with no
// count at all.
INSTANTIATE_TEST_SUITE_P (Hostile, BridgeBadState, ::testing::Values (
    BadStateCase { "NoChild", nullptr },
    BadStateCase { "HugeCount", "2000000000.AB" },
    BadStateCase { "NegativeCount", "-1.AB" },
    BadStateCase { "NotACount", "abc" }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST (BridgeConnect, AListenerOfAnotherUserSeesNothing)
{
    test::switchBridgeLogOn();
    FakeBridge fake;
    auto o = fake.clientOptions();
    o.listenerOnPort = [] (int) { return BridgeClientOptions::Listener::otherUser; };
    juce::PluginDescription d;
    BridgePluginInstance instance (d, "/fake/FakePlug", o);

    EXPECT_FALSE (instance.isCreated());
    test::pumpMessages (100);
    // Zero accepts: the ownership check comes before any connect.
    EXPECT_EQ (fake.accepts(), 0);
    EXPECT_TRUE (fake.tags().empty());
    EXPECT_TRUE (test::bridgeLogHas ("port " + juce::String (fake.port()) + " is held by another user"));
}

// The listener looked like this user's when checked, but the connected socket's peer is then
// reported as another's, so the connection is closed before any request is sent.
TEST (BridgeConnect, AConnectionThatReachedAnotherUsersProgramIsDroppedUnused)
{
    test::switchBridgeLogOn();
    FakeBridge fake;
    auto o = fake.clientOptions();
    o.listenerOnPort = [] (int) { return BridgeClientOptions::Listener::thisUser; };   // ours when looked up

    // The far end is another user's by the time the connection is made.
    std::optional<uid_t> ownerOfAskedSocket;
    o.peerOfSocket = [&] (int socketFd)
    {
        // Records the real peer of the socket given to the hook; in this process that is this
        // user, which shows the hook got the connected socket.
        ownerOfAskedSocket = LocalPeer::uidOfLoopbackPeer (socketFd);
        return BridgeClientOptions::Listener::otherUser;
    };

    juce::PluginDescription d;
    BridgePluginInstance instance (d, "/fake/FakePlug", o);

    EXPECT_FALSE (instance.isCreated());
    EXPECT_FALSE (instance.isBridgeConnected());
    // The fake runs inside this test process, so the socket's real peer has this process's uid.
    EXPECT_EQ (ownerOfAskedSocket, std::optional<uid_t> (::getuid())) << "the connected socket itself was checked";
    test::pumpMessages (100);
    EXPECT_TRUE (fake.tags().empty());
    EXPECT_TRUE (test::bridgeLogHas ("refused the connection on port " + juce::String (fake.port()) + ": the peer is not this user's"));
    EXPECT_TRUE (test::bridgeLogHas ("could not connect to socket"));
}

struct LaunchCase
{
    const char* name;
    const char* script;                // the program file's text; nullptr: no file
    // Set with chmod after writing, since the launch refuses files that cannot be executed or that
    // others can write.
    int mode;                          // its permission bits
    bool listenAfterStart;             // the fake shows up once the program ran
    bool connected;
    const char* logLine;
    // The connect attempts after a start are spread over this many milliseconds.
    int windowMs = 600;                // the connect attempts after the start spread over this
};

class BridgeLaunch : public ::testing::TestWithParam<LaunchCase> {};

// The program starts only when its file exists, can be executed, and is not writable by others.
// Construction then ends within a bounded time, whether or not the bridge ever listens.
TEST_P (BridgeLaunch, StartsTheProgramOnlyWhenItIsSafeAndWaitsABoundedTime)
{
    test::switchBridgeLogOn();
    const auto& c = GetParam();
    FakeBridge fake;
    auto o = fake.clientOptions();
    o.timeouts.launchWindowMs = c.windowMs;
    // Many attempts over the window; the 3000 ms bound must hold anyway.
    o.timeouts.connectAttempts = 101;
    o.programFile = test::testHome().getChildFile ("bin/Relaybox");
    const auto argsFile = test::testHome().getChildFile ("args.txt");

    if (c.script != nullptr)
    {
        ASSERT_TRUE (o.programFile.getParentDirectory().createDirectory());
        // Every script writes its arguments to args.txt, whose path replaces ARGS, so a started
        // program can be detected and its command line checked.
        ASSERT_TRUE (o.programFile.replaceWithText (juce::String (c.script).replace ("ARGS", argsFile.getFullPathName()), false, false, "\n"));
        ASSERT_EQ (::chmod (o.programFile.getFullPathName().toRawUTF8(), (mode_t) c.mode), 0);
    }

    std::atomic<int> checks { 0 };
    // Reports a listener of this user only once the program has run and the case wants one, so a
    // connect can only succeed after a real start.
    o.listenerOnPort = [&] (int)
    {
        const bool programRan = argsFile.existsAsFile();
        ++checks;
        return c.listenAfterStart && programRan ? BridgeClientOptions::Listener::thisUser
                                                : BridgeClientOptions::Listener::none;
    };

    juce::PluginDescription d;
    const auto started = Clock::now();
    BridgePluginInstance instance (d, "/fake/FakePlug", o);

    EXPECT_LT (elapsedMs (started), 3000);

    // Ends the sleeping scripts so they do not outlive the test.
    for (auto pid : BridgeLauncher::runningChildren())   // only what this test started
        ::kill (pid, SIGKILL);

    EXPECT_EQ (instance.isBridgeConnected() || instance.isCreated(), c.connected);
    EXPECT_TRUE (test::bridgeLogHas (c.logLine)) << test::bridgeLogTexts().joinIntoString ("\n");

    if (c.connected)
    {
        // The program got one argument, the fake's port.
        EXPECT_EQ (argsFile.loadFileAsString().trim(), juce::String (fake.port())) << "exactly one argument: the port";
        ASSERT_FALSE (fake.tags().empty());
        // A started bridge gets the DPI first, unlike a running one reused in the handshake.
        EXPECT_EQ (fake.tags().front(), "SendDPI");
        EXPECT_GT (fake.lastRequest ("SendDPI")->getDoubleAttribute ("DPI"), 0.0);
        EXPECT_TRUE (test::bridgeLogHas ("New Relaybox started"));
    }
}

// Rows: name, script, mode, listens after start, connected, log line, and optional window. 0600
// cannot be executed and 0777 is writable by others, so neither starts. DiesAtOnce has a 20000 ms
// window, yet must still finish inside the 3000 ms bound, so an exit of the started program cuts
// the waiting short.
INSTANTIATE_TEST_SUITE_P (Cases, BridgeLaunch, ::testing::Values (
    LaunchCase { "Missing", nullptr, 0, true, false, "Couldn't launch Relaybox: program file missing" },
    LaunchCase { "NotExecutable", "#!/bin/sh\necho \"$@\" > 'ARGS'\n", 0600, true, false, "Couldn't launch Relaybox: program file is not executable" },
    LaunchCase { "WritableByOthers", "#!/bin/sh\necho \"$@\" > 'ARGS'\n", 0777, true, false, "Couldn't launch Relaybox: program file is writable by others" },
    LaunchCase { "StartsAndListens", "#!/bin/sh\necho \"$@\" > 'ARGS'\nexec sleep 2\n", 0700, true, true, "connected to socket" },
    LaunchCase { "StartsButNeverListens", "#!/bin/sh\necho \"$@\" > 'ARGS'\nexec sleep 2\n", 0700, false, false, "could not connect to socket" },
    // A long window that a program which died at once must not sit out.
    LaunchCase { "DiesAtOnce", "#!/bin/sh\nexit 3\n", 0700, false, false, "could not connect to socket", 20000 }),
    [] (const auto& info) { return std::string (info.param.name); });

// With a bridge already listening, nothing is launched, and the handshake opens with the plug-in
// name, not the DPI.
TEST (BridgeConnect, ARunningBridgeIsReusedWithoutStartingAnything)
{
    test::switchBridgeLogOn();
    FakeBridge fake;
    auto instance = makeInstance (fake);
    EXPECT_TRUE (instance->isBridgeRunning());
    EXPECT_TRUE (test::bridgeLogHas ("Could reuse running Relaybox, connected"));
    EXPECT_FALSE (test::bridgeLogHas ("New Relaybox started"));
    EXPECT_EQ (fake.count ("SendDPI"), 0);
}

} // namespace
} // namespace varnibox
