// The real bridge program, started by each test and spoken to in raw protocol: the
// handshake, every request, blocks through the audio pipe with exact samples, MIDI, and
// the faults it must survive.

#include "outofprocess/bridge/AudioPipe.h"
#include "outofprocess/bridge/AudioPipeBlock.h"
#include "outofprocess/bridge/BridgeConnection.h"
#include "outofprocess/bridge/BridgeXml.h"

#include "tests/outofprocess/BridgeClientTestRig.h"
#include "tests/outofprocess/PluginThreadLog.h"
#include "tests/support/TestArtefacts.h"
#include <juce_audio_processors/juce_audio_processors.h>
#include "tests/support/LeakCheckOff.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XWindowProbe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnibox
{
namespace
{

/** Pipes of this test live in its HOME; the bridge inherits the setting. */
juce::File usePrivateRuntimeDir()
{
    const auto dir = test::testHome().getChildFile ("run").getNonexistentChildFile ("test", {});
    dir.createDirectory();
    ::chmod (dir.getFullPathName().toRawUTF8(), 0700);
    ::setenv ("XDG_RUNTIME_DIR", dir.getFullPathName().toRawUTF8(), 1);
    return dir.getChildFile ("VELK");
}

juce::StringArray fifosIn (const juce::File& dir)
{
    juce::StringArray names;
    for (const auto& f : dir.findChildFiles (juce::File::findFiles, false, "AudioPipe*"))
        names.add (f.getFileName());
    return names;
}

/** One bridge process started by the test, killed by its pid if still running at the end. */
class BridgeProcess
{
public:
    explicit BridgeProcess (int idleMs = 5000, int listenPort = 0)
    {
        program = test::installCompanion (VARNIBOX_COMPANION_Relaybox, "Relaybox");
        port = listenPort != 0 ? listenPort : test::freeLoopbackPort();
        ::setenv ("VARNIBOX_RELAYBOX_IDLE_MS", juce::String (idleMs).toRawUTF8(), 1);

        const auto path = program.getFullPathName().toStdString();
        const auto portText = std::to_string (port);
        char* argv[] = { const_cast<char*> (path.c_str()), const_cast<char*> (portText.c_str()), nullptr };

        if (program == juce::File() || posix_spawn (&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid = -1;
    }

    ~BridgeProcess()
    {
        // Asked first, so it removes its FIFOs; killed if it does not go.
        if (pid > 0 && ! exitCode && ::kill (pid, SIGTERM) == 0 && ! hasExited (5000))
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    }

    /** Waits until the bridge accepts connections. */
    bool waitUntilListening (int timeoutMs = 10000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (juce::Time::getMillisecondCounter() < deadline)
        {
            juce::StreamingSocket s;
            if (s.connect ("127.0.0.1", port, 200))
                return true;
            if (hasExited (0))
                return false;
            juce::Thread::sleep (10);
        }
        return false;
    }

    /** Whether the process ended within timeoutMs; its exit status then in exitCode. */
    bool hasExited (int timeoutMs)
    {
        if (exitCode)
            return true;

        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        for (;;)
        {
            int status = 0;
            if (::waitpid (pid, &status, WNOHANG) == pid)
            {
                exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
                return true;
            }
            if (juce::Time::getMillisecondCounter() >= deadline)
                return false;
            juce::Thread::sleep (10);
        }
    }

    juce::File program;
    int port = 0;
    pid_t pid = -1;
    std::optional<int> exitCode;
};

/** A bare protocol client: sends requests with fresh message IDs and sorts what comes back
    into replies and notifications. */
class RawClient final : public BridgeConnection
{
public:
    ~RawClient() override
    {
        holdReading (false);
        disconnect();
    }

    /** While held, the reader takes no message off the socket, as a client whose threads
        are all busy: what the bridge sends piles up in the socket until it blocks. */
    void holdReading (bool hold)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            readingHeld = hold;
        }
        arrived.notify_all();
    }

    /** Sends the element; returns the reply, which must be the next reply to arrive. */
    std::unique_ptr<juce::XmlElement> request (juce::XmlElement message, int timeoutMs = 20000)
    {
        const int id = nextId++;
        message.setAttribute ("messageID", id);

        if (! send (message))
            return nullptr;

        auto reply = nextReply (timeoutMs);

        if (reply != nullptr)
        {
            EXPECT_EQ (reply->getIntAttribute ("messageID"), id) << "reply out of order";
            EXPECT_TRUE (reply->hasTagName (message.getTagName()));
        }

        return reply;
    }

    bool send (juce::XmlElement message)
    {
        if (! message.hasAttribute ("messageID"))
            message.setAttribute ("messageID", nextId++);
        return sendMessage (BridgeXml::toBridgePayload (message));
    }

    std::unique_ptr<juce::XmlElement> nextReply (int timeoutMs)
    {
        std::unique_lock<std::mutex> lock (mutex);
        if (! arrived.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return ! replies.empty() || ! isConnected(); }))
            return nullptr;
        if (replies.empty())
            return nullptr;
        auto reply = std::move (replies.front());
        replies.pop_front();
        return reply;
    }

    size_t numRepliesWaiting()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return replies.size();
    }

    std::vector<std::unique_ptr<juce::XmlElement>> takeNotifications()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return std::move (notifications);
    }

private:
    void connectionMade() override {}

    void connectionLost() override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        arrived.notify_all();
    }

    void messageReceived (const juce::MemoryBlock& payload) override
    {
        {
            std::unique_lock<std::mutex> lock (mutex);
            arrived.wait (lock, [this] { return ! readingHeld; });
        }

        auto element = BridgeXml::fromBridgePayload (payload.getData(), payload.getSize());
        ASSERT_NE (element, nullptr);
        const std::lock_guard<std::mutex> lock (mutex);

        if (element->getTagName().startsWith ("ParameterChanged") || element->getTagName().startsWith ("ChangeGesture"))
            notifications.push_back (std::move (element));
        else
            replies.push_back (std::move (element));

        arrived.notify_all();
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::unique_ptr<juce::XmlElement>> replies;
    std::vector<std::unique_ptr<juce::XmlElement>> notifications;
    bool readingHeld = false;
    int nextId = -100;   // negative IDs too, as real clients send
};

juce::XmlElement message (const char* tag, std::initializer_list<std::pair<const char*, juce::var>> attributes = {})
{
    juce::XmlElement e (tag);
    for (const auto& [name, value] : attributes)
        e.setAttribute (name, value.toString());
    return e;
}

/** A connected client whose plug-in was created. */
struct Bridged
{
    RawClient client;
    std::unique_ptr<juce::XmlElement> handshake;
    AudioPipe pipe;

    bool load (int port, const juce::String& pluginPath)
    {
        if (! client.isConnected() && ! client.connectToSocket ("127.0.0.1", port, 2000))
            return false;

        handshake = client.request (message ("SendPluginName", { { "PluginName", pluginPath }, { "fromQuadrix", 1 } }), 60000);

        if (handshake == nullptr || handshake->hasAttribute ("creationFailed"))
            return false;

        return pipe.openExisting (handshake->getIntAttribute ("pluginIndex"), 1000);
    }
};

struct Block
{
    std::vector<std::vector<float>> channels;
    juce::MidiBuffer midi;
};

/** One block as a client sends it, step by step with the acks; the reply or nothing. */
std::optional<Block> roundTrip (AudioPipe& pipe, const Block& in, int numSamples)
{
    constexpr int timeoutMs = 5000;
    const int numChannels = (int) in.channels.size();
    juce::uint8 header[AudioPipeBlock::headerBytes];
    AudioPipeBlock::writeHeader (header, numChannels, numSamples, {});

    if (! pipe.writeExactly (header, sizeof (header), timeoutMs))
        return std::nullopt;

    juce::uint8 ack = 0;

    for (const auto& channel : in.channels)
        if (! pipe.writeExactly (channel.data(), numSamples * 4, timeoutMs) || ! pipe.readExactly (&ack, 1, timeoutMs))
            return std::nullopt;

    juce::uint8 count[4];
    AudioPipeBlock::writeLittleEndian32 (count, (juce::uint32) in.midi.data.size());

    if (! pipe.writeExactly (count, 4, timeoutMs) || ! pipe.writeExactly (in.midi.data.begin(), in.midi.data.size(), timeoutMs))
        return std::nullopt;

    Block out;
    const juce::uint8 one = 1;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        out.channels.emplace_back ((size_t) numSamples);
        if (! pipe.readExactly (out.channels.back().data(), numSamples * 4, timeoutMs) || ! pipe.writeExactly (&one, 1, timeoutMs))
            return std::nullopt;
    }

    if (! pipe.readExactly (count, 4, timeoutMs))
        return std::nullopt;

    const auto numMidiBytes = (int) juce::ByteOrder::littleEndianInt (count);
    std::vector<juce::uint8> midiBytes ((size_t) juce::jlimit (0, AudioPipeBlock::maxMidiBytes, numMidiBytes));

    if (numMidiBytes != (int) midiBytes.size() || ! pipe.readExactly (midiBytes.data(), numMidiBytes, timeoutMs))
        return std::nullopt;

    EXPECT_TRUE (AudioPipeBlock::readMidiStorage (midiBytes.data(), numMidiBytes, numSamples, out.midi));
    return out;
}

Block rampBlock (int numChannels, int numSamples)
{
    Block block;
    for (int ch = 0; ch < numChannels; ++ch)
    {
        block.channels.emplace_back ((size_t) numSamples);
        for (int i = 0; i < numSamples; ++i)
            block.channels.back()[(size_t) i] = std::sin (0.01f * (float) i * (float) (ch + 1)) * 0.8f + 0.001f * (float) ch;
    }
    return block;
}

/** Three rounds of a parameter answer and a block of audio from a session whose test gain
    stands at its default: what another session's hung plug-in must not hold up. */
void expectSessionGoesOn (Bridged& session)
{
    for (int round = 0; round < 3; ++round)
    {
        const auto reply = session.client.request (message ("getParameter", { { "index", 0 } }), 10000);
        ASSERT_NE (reply, nullptr) << "round " << round;
        EXPECT_EQ (reply->getDoubleAttribute ("parameter"), 0.5);
        const auto in = rampBlock (2, 64);
        const auto out = roundTrip (session.pipe, in, 64);
        ASSERT_TRUE (out.has_value());
        EXPECT_EQ (out->channels, in.channels);
    }
}

TEST (Relaybox, HandshakeAndEveryRequestWithAPluginOfProgramsAndParameters)
{
    const auto pipeDir = usePrivateRuntimeDir();
    BridgeProcess bridge;
    ASSERT_TRUE (bridge.waitUntilListening());

    Bridged a;
    ASSERT_TRUE (a.client.connectToSocket ("127.0.0.1", bridge.port, 2000));
    ASSERT_TRUE (a.client.send (message ("SendDPI", { { "DPI", "96.0" } })));   // no reply to this one
    ASSERT_TRUE (a.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestMultiParam_VST3)) << (a.handshake ? a.handshake->toString() : "no reply");

    const auto& h = *a.handshake;
    EXPECT_GT (h.getIntAttribute ("pluginIndex"), 0);
    EXPECT_EQ (h.getIntAttribute ("latency"), 0);
    EXPECT_EQ (h.getIntAttribute ("numInputBuses"), 1);
    EXPECT_EQ (h.getIntAttribute ("numMainInputChannels"), 2);
    EXPECT_EQ (h.getIntAttribute ("numMainOutputChannels"), 2);
    EXPECT_EQ (h.getIntAttribute ("numSideInputChannels"), 0);
    EXPECT_EQ (h.getStringAttribute ("name"), "VbxTestMultiParam");
    EXPECT_FALSE (h.getBoolAttribute ("acceptsMidi"));
    ASSERT_NE (h.getFirstChildElement(), nullptr);
    juce::PluginDescription description;
    ASSERT_TRUE (description.loadFromXml (*h.getFirstChildElement()));
    EXPECT_EQ (description.pluginFormatName, "VST3");
    EXPECT_EQ (description.name, "VbxTestMultiParam");
    EXPECT_TRUE (fifosIn (pipeDir).contains (AudioPipe::pipeName (h.getIntAttribute ("pluginIndex")) + "_in"));

    struct Row { juce::XmlElement request; const char* attribute; juce::String expected; };
    const Row rows[] = {
        { message ("getTailLengthSeconds"),                          "tailLengthSeconds",     "0.0" },
        { message ("getNumPrograms"),                                "numPrograms",           "4" },
        { message ("getProgramName", { { "index", 1 } }),            "programName",           "Quiet" },
        { message ("getProgramName", { { "index", 9 } }),            "programName",           "" },
        { message ("getCurrentProgram"),                             "currentProgram",        "0" },
        { message ("getNumParameters"),                              "numParameters",         "5" },   // JUCE's VST3 adds bypass and program
        { message ("getParameterName", { { "index", 1 } }),          "parameterName",         "Tone" },
        { message ("getParameterDefaultValue", { { "index", 2 } }),  "parameterDefaultValue", "0.5" },
        { message ("getParameter", { { "index", 0 } }),              "parameter",             "1.0" },
        { message ("isParameterAutomatable", { { "index", 0 } }),    "parameterAutomatable",  "1" },
        { message ("isMetaParameter", { { "index", 0 } }),           "metaParameter",         "0" },
        { message ("getParameterName", { { "index", 99 } }),         "parameterName",         "" },
        { message ("prepareToPlay", { { "sampleRate", "44100.0" }, { "samplesPerBlock", 256 }, { "numChans", 2 } }),
                                                                     "latencySamples",        "0" },
        { message ("getEditorSize"),                                 "width",                 "0" },
    };

    for (const auto& row : rows)
    {
        const auto reply = a.client.request (row.request);
        ASSERT_NE (reply, nullptr) << row.request.getTagName();
        EXPECT_EQ (reply->getStringAttribute (row.attribute), row.expected) << row.request.toString();
    }

    const auto id = a.client.request (message ("getParameterID", { { "index", 1 } }));
    ASSERT_NE (id, nullptr);
    EXPECT_NE (id->getStringAttribute ("parameterID"), "");

    // Non-waiting messages change the plug-in, in order, and are never answered.
    a.client.send (message ("setParameter", { { "index", 2 }, { "value", "0.25" } }));
    a.client.send (message ("setCurrentProgram", { { "index", 2 } }));
    a.client.send (message ("changeProgramName", { { "index", 2 }, { "newName", "Renamed" } }));
    a.client.send (message ("releaseResources"));
    a.client.send (message ("deleteEditor"));
    a.client.send (message ("noSuchMessage"));
    EXPECT_EQ (a.client.request (message ("getCurrentProgram"))->getStringAttribute ("currentProgram"), "2");
    EXPECT_EQ (a.client.numRepliesWaiting(), 0u);

    EXPECT_EQ (a.client.request (message ("getParameter", { { "index", 2 } }))->getDoubleAttribute ("parameter"), 0.25);

    // State: out of one instance, into a second one.
    const auto state = a.client.request (message ("getStateInformation"));
    ASSERT_NE (state, nullptr);
    ASSERT_NE (state->getFirstChildElement(), nullptr);
    EXPECT_TRUE (state->getFirstChildElement()->isTextElement());

    Bridged b;
    ASSERT_TRUE (b.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestMultiParam_VST3));
    EXPECT_NE (b.handshake->getIntAttribute ("pluginIndex"), h.getIntAttribute ("pluginIndex"));
    auto setState = message ("setStateInformation");
    setState.addTextElement (state->getAllSubText());
    b.client.send (setState);

    const auto stateOfB = b.client.request (message ("getStateInformation"));
    ASSERT_NE (stateOfB, nullptr);
    EXPECT_EQ (stateOfB->getAllSubText(), state->getAllSubText());

    // A hostile state is refused and changes nothing.
    auto badState = message ("setStateInformation");
    badState.addTextElement ("2000000000.AB");
    b.client.send (badState);
    EXPECT_EQ (b.client.request (message ("getStateInformation"))->getAllSubText(), state->getAllSubText());
}

TEST (Relaybox, ThePluginsOwnParameterChangesReachTheClientAsNotifications)
{
    usePrivateRuntimeDir();
    BridgeProcess bridge;
    ASSERT_TRUE (bridge.waitUntilListening());
    Bridged a;
    ASSERT_TRUE (a.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestMultiParam_VST));
    a.client.send (message ("setCurrentProgram", { { "index", 2 } }));

    // The program moves the plug-in's own parameters: the client hears of it, without a messageID.
    std::vector<std::unique_ptr<juce::XmlElement>> notifications;
    auto isToneChange = [] (const auto& n) { return n->hasTagName ("ParameterChanged") && n->getIntAttribute ("parameterIndex") == 1; };
    EXPECT_TRUE (test::pumpUntil ([&]
    {
        for (auto& n : a.client.takeNotifications())
            notifications.push_back (std::move (n));
        return std::any_of (notifications.begin(), notifications.end(), isToneChange);
    }, 10000));
    const auto toneChange = std::find_if (notifications.begin(), notifications.end(), isToneChange);
    ASSERT_NE (toneChange, notifications.end());
    EXPECT_EQ ((float) (*toneChange)->getDoubleAttribute ("newValue"), 0.9f);
    EXPECT_FALSE ((*toneChange)->hasAttribute ("messageID"));
    EXPECT_EQ (a.client.request (message ("getParameter", { { "index", 2 } }))->getDoubleAttribute ("parameter"), 1.0);
    EXPECT_EQ (a.client.numRepliesWaiting(), 0u);
}

// A plug-in that moves its parameter from its process call announces each value on the
// thread that serves the audio pipe, while the client's audio thread waits for the block. A
// client that stops reading its connection (busy, or stopped in a debugger) must not hold
// that thread up: every block still comes back in time, and once the client reads again
// the last value and the end of the last gesture reach it.
TEST (Relaybox, NotificationsFromTheProcessCallNeverHoldUpTheAudioWhileTheClientDoesNotRead)
{
    usePrivateRuntimeDir();
    BridgeProcess bridge;
    ASSERT_TRUE (bridge.waitUntilListening());
    Bridged a;
    ASSERT_TRUE (a.load (bridge.port, VARNIBOX_SCAN_FIXTURE_Automating));

    // 512 announcements a block, some 40 kB on the wire: far more than the socket's buffers
    // hold, once the client stops reading.
    constexpr int numBlocks = 1000, blockSamples = 512;
    a.client.holdReading (true);
    const auto in = rampBlock (2, blockSamples);

    for (int block = 1; block <= numBlocks; ++block)
    {
        const auto out = roundTrip (a.pipe, in, blockSamples);
        ASSERT_TRUE (out.has_value()) << "block " << block << " did not come back";
        ASSERT_EQ (out->channels, in.channels) << "block " << block;
    }

    a.client.holdReading (false);

    // An answer comes after every notification made before its request.
    const auto reply = a.client.request (message ("getParameter", { { "index", 0 } }), 60000);
    ASSERT_NE (reply, nullptr);
    const float lastValue = (float) ((numBlocks * blockSamples) % 1000) / 1000.0f;
    EXPECT_EQ ((float) reply->getDoubleAttribute ("parameter"), lastValue);

    const auto notifications = a.client.takeNotifications();
    const juce::XmlElement* lastValueTold = nullptr;
    const juce::XmlElement* lastGestureTold = nullptr;

    for (const auto& n : notifications)
    {
        EXPECT_EQ (n->getIntAttribute ("parameterIndex", -1), 0) << n->toString();
        (n->hasTagName ("ParameterChanged") ? lastValueTold : lastGestureTold) = n.get();
    }

    ASSERT_NE (lastValueTold, nullptr);
    ASSERT_NE (lastGestureTold, nullptr);
    EXPECT_EQ ((float) lastValueTold->getDoubleAttribute ("newValue"), lastValue) << notifications.size() << " notifications";
    EXPECT_TRUE (lastGestureTold->hasTagName ("ChangeGestureEnd"));
}

/** What releases the test plug-in's hang (see TestMultiParam): a file in the home folder,
    which the bridge shares with the test. */
juce::File pluginReleaseFile()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("release-the-plugin");
}

TEST (Relaybox, APluginHangingInACallHoldsUpOnlyItsOwnSession)
{
    usePrivateRuntimeDir();
    BridgeProcess bridge (60000);
    ASSERT_TRUE (bridge.waitUntilListening());
    Bridged hangs, other;
    ASSERT_TRUE (hangs.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestMultiParam_VST));
    ASSERT_TRUE (other.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestGain_VST3));

    // The plug-in's hang switch: its next state read waits until the release file exists.
    const auto release = pluginReleaseFile();
    ASSERT_TRUE (hangs.client.send (message ("changeProgramName", { { "index", 0 }, { "newName", "hang" } })));
    ASSERT_TRUE (hangs.client.send (message ("getStateInformation")));

    // Meanwhile the other session answers, and its audio goes on.
    ASSERT_NO_FATAL_FAILURE (expectSessionGoesOn (other));

    // The other session is answered while this one is still stuck, not after.
    EXPECT_EQ (hangs.client.numRepliesWaiting(), 0u);
    release.create();
    const auto stateReply = hangs.client.nextReply (20000);
    ASSERT_NE (stateReply, nullptr);
    EXPECT_TRUE (stateReply->hasTagName ("getStateInformation"));
    EXPECT_EQ (hangs.client.request (message ("getNumPrograms"))->getIntAttribute ("numPrograms"), 4);
}

TEST (Relaybox, AClientLeavingWhileItsPluginHangsDoesNotStopTheOthers)
{
    usePrivateRuntimeDir();
    BridgeProcess bridge (60000);
    ASSERT_TRUE (bridge.waitUntilListening());
    const auto release = pluginReleaseFile();
    Bridged other;
    ASSERT_TRUE (other.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestGain_VST3));

    {
        Bridged hangs;
        ASSERT_TRUE (hangs.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestMultiParam_VST));
        ASSERT_TRUE (hangs.client.send (message ("changeProgramName", { { "index", 0 }, { "newName", "hang" } })));
        ASSERT_TRUE (hangs.client.send (message ("getStateInformation")));
        juce::Thread::sleep (200);    // let the call start; the client then goes
    }

    // The session closes while its plug-in hangs; the others and new clients are still served.
    EXPECT_NE (other.client.request (message ("getNumPrograms"), 10000), nullptr);
    Bridged later;
    ASSERT_TRUE (later.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestGain_VST3));
    EXPECT_NE (later.client.request (message ("getNumPrograms"), 10000), nullptr);

    release.create();
    EXPECT_FALSE (bridge.hasExited (0));
}

TEST (Relaybox, AVst3PluginGetsItsStateProgramAndControllerCallsOnTheMessageThread)
{
    usePrivateRuntimeDir();
    test::pluginThreadLogFile().deleteFile();
    BridgeProcess bridge;
    ASSERT_TRUE (bridge.waitUntilListening());
    Bridged a;
    ASSERT_TRUE (a.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestThreadLog_VST3));

    // The bridge loads plug-ins on its message thread, as JUCE asks: that is the log's "main".
    ASSERT_TRUE (test::pluginThreadLog()[0].startsWith ("create main ")) << test::pluginThreadLog().joinIntoString ("\n");

    const auto state = a.client.request (message ("getStateInformation"));
    ASSERT_NE (state, nullptr);
    auto setState = message ("setStateInformation");
    setState.addTextElement (state->getAllSubText());

    // Each message, and the call it must bring to the plug-in (none: JUCE's hosting answers
    // from what it has, so only where the plug-in's calls go, if any, is checked).
    struct Step { juce::XmlElement message; bool answered; const char* pluginCall; };
    const Step steps[] = {
        { message ("getStateInformation"),                               true,  "getStateInformation" },
        { setState,                                                      false, "setStateInformation" },
        { message ("getParameterText", { { "index", 0 } }),              true,  "getText" },
        { message ("getTailLengthSeconds"),                              true,  "getTailLengthSeconds" },
        { message ("setParameter", { { "index", 0 }, { "value", "0.25" } }), false, "setValue" },
        { message ("setCurrentProgram", { { "index", 2 } }),             false, "setCurrentProgram" },
        { message ("getParameterName", { { "index", 0 } }),              true,  nullptr },
        { message ("getParameterDefaultValue", { { "index", 0 } }),      true,  nullptr },
        { message ("getParameter", { { "index", 0 } }),                  true,  nullptr },
        { message ("getNumPrograms"),                                    true,  nullptr },
        { message ("getCurrentProgram"),                                 true,  nullptr },
        { message ("getProgramName", { { "index", 1 } }),                true,  nullptr },
        { message ("changeProgramName", { { "index", 1 }, { "newName", "Renamed" } }), false, nullptr },
        { message ("releaseResources"),                                  false, "releaseResources" },
        { message ("prepareToPlay", { { "sampleRate", "44100.0" }, { "samplesPerBlock", 256 }, { "numChans", 2 } }),
                                                                         true,  "prepareToPlay" },
    };

    for (const auto& step : steps)
    {
        const int firstLine = test::pluginThreadLog().size();

        if (step.answered)
        {
            ASSERT_NE (a.client.request (step.message), nullptr) << step.message.getTagName();
        }
        else
        {
            ASSERT_TRUE (a.client.send (step.message)) << step.message.getTagName();
        }

        if (step.pluginCall != nullptr)
            EXPECT_TRUE (test::pumpUntil ([&] { return test::pluginCallLoggedSince (firstLine, step.pluginCall); }, 10000))
                << step.message.getTagName() << " never reached the plug-in's " << step.pluginCall;
    }

    // A last answer, so that whatever the messages before it did has been done.
    ASSERT_NE (a.client.request (message ("getParameterText", { { "index", 0 } })), nullptr);
    const auto offMain = test::pluginCallsOffTheMainThread();
    EXPECT_TRUE (offMain.isEmpty()) << offMain.joinIntoString ("\n");
}

TEST (Relaybox, AVst3PluginHangingOnTheMessageThreadHoldsUpOnlyWhatGoesThere)
{
    usePrivateRuntimeDir();
    BridgeProcess bridge (60000);
    ASSERT_TRUE (bridge.waitUntilListening());
    Bridged hangs, other, leaves;
    ASSERT_TRUE (hangs.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestThreadLog_VST3));
    ASSERT_TRUE (other.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestGain_VST3));
    ASSERT_TRUE (leaves.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestGain_VST3));

    // The plug-in's hang switch: it removes the file when its state read begins.
    const auto release = pluginReleaseFile();
    const auto hangSwitch = test::homeFile ("hang-in-state-read");
    ASSERT_TRUE (hangSwitch.create());
    ASSERT_TRUE (hangs.client.send (message ("getStateInformation")));
    ASSERT_TRUE (test::pumpUntil ([&] { return ! hangSwitch.exists(); }, 10000));

    // Meanwhile the other plug-in's audio goes on, and so do the answers kept off the message thread.
    ASSERT_NO_FATAL_FAILURE (expectSessionGoesOn (other));

    // What goes to the message thread waits, and a client may leave while it waits.
    ASSERT_TRUE (other.client.send (message ("getParameterText", { { "index", 0 } })));
    ASSERT_TRUE (leaves.client.send (message ("getStateInformation")));
    leaves.client.disconnect();
    leaves.pipe.close();
    ASSERT_TRUE (other.client.send (message ("getParameter", { { "index", 0 } })));
    EXPECT_EQ (other.client.nextReply (500), nullptr) << "answered while the message thread hangs";

    release.create();
    const auto stateReply = hangs.client.nextReply (20000);
    ASSERT_NE (stateReply, nullptr);
    EXPECT_TRUE (stateReply->hasTagName ("getStateInformation"));

    const auto text = other.client.nextReply (20000);
    ASSERT_NE (text, nullptr);
    EXPECT_TRUE (text->hasTagName ("getParameterText"));
    EXPECT_EQ (text->getStringAttribute ("parameterText").getFloatValue(), 1.0f);
    const auto value = other.client.nextReply (20000);
    ASSERT_NE (value, nullptr);
    EXPECT_TRUE (value->hasTagName ("getParameter"));

    // Nothing was left waiting: new plug-ins load, and a stop signal ends the bridge in order.
    Bridged later;
    ASSERT_TRUE (later.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestThreadLog_VST3));
    EXPECT_NE (later.client.request (message ("getParameterText", { { "index", 0 } }), 10000), nullptr);
    ASSERT_EQ (::kill (bridge.pid, SIGTERM), 0);
    ASSERT_TRUE (bridge.hasExited (15000));
    EXPECT_EQ (bridge.exitCode, 0);
}

struct GainCase
{
    const char* name;
    const char* plugin;
    int numChannels, numSamples;
    bool prepare;
};

class RelayboxGain : public ::testing::TestWithParam<GainCase> {};

TEST_P (RelayboxGain, RendersEveryBlockExactlyThroughThePlugin)
{
    usePrivateRuntimeDir();
    BridgeProcess bridge;
    ASSERT_TRUE (bridge.waitUntilListening());
    Bridged gain;
    ASSERT_TRUE (gain.load (bridge.port, GetParam().plugin));

    if (GetParam().prepare)
    {
        ASSERT_NE (gain.client.request (message ("prepareToPlay", { { "sampleRate", "48000.0" }, { "samplesPerBlock", 512 }, { "numChans", 2 } })), nullptr);
    }

    // Gain 0..2, so 0.25 is 0.5: exact in floating point.
    gain.client.send (message ("setParameter", { { "index", 0 }, { "value", "0.25" } }));
    ASSERT_EQ (gain.client.request (message ("getParameter", { { "index", 0 } }))->getDoubleAttribute ("parameter"), 0.25);

    const auto in = rampBlock (GetParam().numChannels, GetParam().numSamples);

    for (int block = 0; block < 3; ++block)
    {
        const auto out = roundTrip (gain.pipe, in, GetParam().numSamples);
        ASSERT_TRUE (out.has_value()) << "block " << block;
        ASSERT_EQ (out->channels.size(), in.channels.size());

        for (size_t ch = 0; ch < in.channels.size(); ++ch)
        {
            for (size_t i = 0; i < in.channels[ch].size(); ++i)
            {
                // The plug-in's two channels are scaled; any further channel comes back as it went.
                const float expected = ch < 2 ? 0.5f * in.channels[ch][i] : in.channels[ch][i];
                ASSERT_EQ (out->channels[ch][i], expected) << "block " << block << " channel " << ch << " sample " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Blocks, RelayboxGain, ::testing::Values (
    GainCase { "Vst3_64",                 VARNIBOX_ARTEFACT_VbxTestGain_VST3, 2, 64,   true },
    GainCase { "Vst3_512",                VARNIBOX_ARTEFACT_VbxTestGain_VST3, 2, 512,  true },
    GainCase { "Vst3_AboveBlockSize",     VARNIBOX_ARTEFACT_VbxTestGain_VST3, 2, 1500, true },
    GainCase { "Vst3_BeforePrepare",      VARNIBOX_ARTEFACT_VbxTestGain_VST3, 2, 64,   false },
    GainCase { "Vst3_MoreChannels",       VARNIBOX_ARTEFACT_VbxTestGain_VST3, 3, 64,   true },
    GainCase { "Vst2_64",                 VARNIBOX_ARTEFACT_VbxTestGain_VST,  2, 64,   true },
    GainCase { "Vst2_512",                VARNIBOX_ARTEFACT_VbxTestGain_VST,  2, 512,  true }),
    [] (const auto& info) { return std::string (info.param.name); });

class RelayboxMidi : public ::testing::TestWithParam<int> {};

TEST_P (RelayboxMidi, TransposesNotesAndKeepsPositionsAndSysEx)
{
    usePrivateRuntimeDir();
    BridgeProcess bridge;
    ASSERT_TRUE (bridge.waitUntilListening());
    Bridged transpose;
    ASSERT_TRUE (transpose.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestMidiTranspose_VST3));
    EXPECT_TRUE (transpose.handshake->getBoolAttribute ("acceptsMidi"));
    EXPECT_TRUE (transpose.handshake->getBoolAttribute ("producesMidi"));
    ASSERT_NE (transpose.client.request (message ("prepareToPlay", { { "sampleRate", "48000.0" }, { "samplesPerBlock", 512 }, { "numChans", 0 } })), nullptr);

    const int numSamples = GetParam();
    const int late = numSamples - 1;
    auto in = rampBlock (2, numSamples);
    const juce::uint8 sysex[] = { 0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7 };
    in.midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
    in.midi.addEvent (sysex, 6, 10);
    in.midi.addEvent (juce::MidiMessage::noteOff (1, 60), late);

    const auto out = roundTrip (transpose.pipe, in, numSamples);
    ASSERT_TRUE (out.has_value());

    juce::MidiBuffer expected;
    expected.addEvent (juce::MidiMessage::noteOn (1, 72, (juce::uint8) 100), 3);
    expected.addEvent (sysex, 6, 10);
    expected.addEvent (juce::MidiMessage::noteOff (1, 72), late);
    EXPECT_EQ (std::vector<juce::uint8> (out->midi.data.begin(), out->midi.data.end()),
               std::vector<juce::uint8> (expected.data.begin(), expected.data.end()));

    // The plug-in has no audio channels: both come back as they went.
    EXPECT_EQ (out->channels, in.channels);

    // No events either way is a count of 0 both ways.
    const auto empty = roundTrip (transpose.pipe, rampBlock (2, numSamples), numSamples);
    ASSERT_TRUE (empty.has_value());
    EXPECT_TRUE (empty->midi.isEmpty());
}

INSTANTIATE_TEST_SUITE_P (Blocks, RelayboxMidi, ::testing::Values (64, 512, 1500));

TEST (Relaybox, AnOverLongMidiBlockLosesOnlyTheEventsPastTheLimit)
{
    usePrivateRuntimeDir();
    BridgeProcess bridge;
    ASSERT_TRUE (bridge.waitUntilListening());
    Bridged transpose;
    ASSERT_TRUE (transpose.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestMidiTranspose_VST3));
    ASSERT_NE (transpose.client.request (message ("prepareToPlay", { { "sampleRate", "48000.0" }, { "samplesPerBlock", 512 }, { "numChans", 0 } })), nullptr);

    // 1.5 MiB of SysEx, from a client that does not keep to the limit.
    constexpr int numSamples = 512, sent = 1536 * 1024 / test::sysExRecordBytes, kept = AudioPipeBlock::maxMidiBytes / test::sysExRecordBytes;
    auto in = rampBlock (2, numSamples);
    in.midi = test::manySysEx (sent, numSamples);

    const auto out = roundTrip (transpose.pipe, in, numSamples);
    ASSERT_TRUE (out.has_value());
    EXPECT_EQ (out->channels, in.channels);
    EXPECT_TRUE (out->midi.data == test::manySysEx (sent, numSamples, kept).data) << out->midi.data.size() << " bytes";

    // The pipe keeps serving, MIDI included.
    auto later = rampBlock (2, numSamples);
    later.midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 7);
    const auto next = roundTrip (transpose.pipe, later, numSamples);
    ASSERT_TRUE (next.has_value());
    juce::MidiBuffer expected;
    expected.addEvent (juce::MidiMessage::noteOn (1, 72, (juce::uint8) 100), 7);
    EXPECT_TRUE (next->midi.data == expected.data);
}

TEST (Relaybox, APluginThatDoesNotLoadGetsCreationFailedAndServingGoesOn)
{
    const auto pipeDir = usePrivateRuntimeDir();
    BridgeProcess bridge;
    ASSERT_TRUE (bridge.waitUntilListening());

    const auto notAPlugin = test::testHome().getChildFile ("fake.vst3");
    notAPlugin.createDirectory();
    notAPlugin.getChildFile ("readme.txt").replaceWithText ("not a plug-in");

    for (const auto& path : { juce::String ("/no/such/plugin.vst3"), notAPlugin.getFullPathName(), juce::String() })
    {
        RawClient client;
        ASSERT_TRUE (client.connectToSocket ("127.0.0.1", bridge.port, 2000));
        const auto reply = client.request (message ("SendPluginName", { { "PluginName", path }, { "fromQuadrix", 1 } }), 60000);
        ASSERT_NE (reply, nullptr) << path;
        EXPECT_TRUE (reply->hasAttribute ("creationFailed")) << path;
        EXPECT_FALSE (reply->hasAttribute ("pluginIndex")) << path;

        // The connection still answers, with the neutral values.
        EXPECT_EQ (client.request (message ("getNumParameters"))->getIntAttribute ("numParameters", -1), 0);
    }

    EXPECT_TRUE (fifosIn (pipeDir).isEmpty());

    Bridged good;
    EXPECT_TRUE (good.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestGain_VST3));
}

TEST (Relaybox, AClientVanishingMidBlockLosesOnlyItsOwnPluginAndFifos)
{
    const auto pipeDir = usePrivateRuntimeDir();
    BridgeProcess bridge;
    ASSERT_TRUE (bridge.waitUntilListening());

    Bridged stays;
    ASSERT_TRUE (stays.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestGain_VST3));
    const auto staysIn = AudioPipe::pipeName (stays.handshake->getIntAttribute ("pluginIndex")) + "_in";

    {
        Bridged vanishes;
        ASSERT_TRUE (vanishes.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestGain_VST));
        const auto gone = AudioPipe::pipeName (vanishes.handshake->getIntAttribute ("pluginIndex"));
        EXPECT_TRUE (fifosIn (pipeDir).contains (gone + "_out"));

        // Half a block, then the connection drops without a word.
        juce::uint8 header[AudioPipeBlock::headerBytes];
        AudioPipeBlock::writeHeader (header, 2, 256, {});
        ASSERT_TRUE (vanishes.pipe.writeExactly (header, sizeof (header), 1000));
        ASSERT_TRUE (vanishes.pipe.writeExactly (std::vector<float> (100).data(), 400, 1000));
        vanishes.client.disconnect();
        vanishes.pipe.close();

        ASSERT_TRUE (test::pumpUntil ([&] { return ! fifosIn (pipeDir).contains (gone + "_in")
                                                && ! fifosIn (pipeDir).contains (gone + "_out"); }, 10000));
    }

    EXPECT_TRUE (fifosIn (pipeDir).contains (staysIn));
    EXPECT_FALSE (bridge.hasExited (0));

    const auto in = rampBlock (2, 64);
    const auto out = roundTrip (stays.pipe, in, 64);
    ASSERT_TRUE (out.has_value());
    EXPECT_EQ (out->channels, in.channels);   // gain 1 by default

    Bridged later;
    EXPECT_TRUE (later.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestGain_VST3));
}

//==============================================================================
/** A plug-in's editor embedded into a client's window, and how that editor ends. */
struct EmbeddedEditorCase
{
    const char* name;
    const char* plugin;
    bool windowGoesFirst;     // the client's window is destroyed while the editor is in it
    bool drawsItself;         // the plug-in has windows of its own inside
};

// The plug-ins' editors: the test gain's (JUCE's generic editor, on an X connection of its
// own), and one that asks for a size of nothing.

class RelayboxEmbeddedEditor : public ::testing::TestWithParam<EmbeddedEditorCase> {};

// The client's window can go before the client's "deleteEditor" arrives (as it did when a
// window manager closed a client's window), and a plug-in can then ask for a size of
// nothing: the bridge program goes on, the session answers, and its audio passes, each time.
TEST_P (RelayboxEmbeddedEditor, TheBridgeOutlivesEveryEndOfTheClientsWindow)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";

    [[maybe_unused]] const test::LeakCheckOff xLibrariesNotOurs;
    const auto& editorCase = GetParam();
    test::XWindowProbe probe;
    ASSERT_TRUE (probe.isOpen());

    usePrivateRuntimeDir();
    BridgeProcess bridge;
    ASSERT_TRUE (bridge.waitUntilListening());
    Bridged session;
    ASSERT_TRUE (session.load (bridge.port, editorCase.plugin));

    for (int round = 1; round <= 3; ++round)
    {
        const auto clientWindow = probe.makeWindowInside (probe.rootWindow(), { 100, 100, 500, 400 });
        ASSERT_NE (clientWindow, 0u);
        ASSERT_TRUE (session.client.send (message ("createEditor")));
        ASSERT_TRUE (session.client.send (message ("transmitWindowHandle",
                                                   { { "windowHandle", juce::String::toHexString ((juce::int64) clientWindow) } })));
        const auto size = session.client.request (message ("getEditorSize"));
        ASSERT_NE (size, nullptr) << "round " << round;
        EXPECT_GT (size->getIntAttribute ("width"), 0);

        // The editor is in: the bridge's window, and the plug-in's own inside it.
        EXPECT_TRUE (test::pumpUntil ([&]
        {
            int viewable = 0;
            for (const auto& w : probe.descendantsOf (clientWindow))
                viewable += w.viewable ? 1 : 0;
            return viewable >= (editorCase.drawsItself ? 2 : 1);
        }, 5000)) << "round " << round;

        // The plug-in's idle calls run; what they changed is drawn.
        test::pumpMessages (300);
        probe.exposeAgain (clientWindow);
        test::pumpMessages (300);

        if (editorCase.windowGoesFirst)
        {
            probe.destroyWindow (clientWindow);
            test::pumpMessages (300);
        }

        if (bridge.hasExited (0))
            FAIL() << "round " << round << ": the bridge ended with status " << *bridge.exitCode;

        ASSERT_TRUE (session.client.send (message ("deleteEditor")));
        const auto afterwards = session.client.request (message ("getEditorSize"));

        if (afterwards == nullptr)
        {
            const bool ended = bridge.hasExited (3000);
            FAIL() << "round " << round << ": no answer; the bridge " << (ended ? "ended with status " + std::to_string (*bridge.exitCode) : std::string ("hangs"));
        }

        EXPECT_EQ (afterwards->getIntAttribute ("width", -1), 0) << "the editor was closed";
        EXPECT_FALSE (bridge.hasExited (0));

        const auto in = rampBlock (2, 64);
        const auto out = roundTrip (session.pipe, in, 64);
        ASSERT_TRUE (out.has_value()) << "round " << round;
        EXPECT_EQ (out->channels, in.channels);

        if (! editorCase.windowGoesFirst)
            probe.destroyWindow (clientWindow);
    }
}

INSTANTIATE_TEST_SUITE_P (Editors, RelayboxEmbeddedEditor,
                          ::testing::Values (EmbeddedEditorCase { "Vst3WindowGoesFirst", VARNIBOX_ARTEFACT_VbxTestGain_VST3, true, true },
                                             EmbeddedEditorCase { "Vst2WindowGoesFirst", VARNIBOX_ARTEFACT_VbxTestGain_VST, true, true },
                                             EmbeddedEditorCase { "Vst2AskingForNoSize", VARNIBOX_SCAN_FIXTURE_EmptySizeEditor, false, false }),
                          [] (const auto& info) { return std::string (info.param.name); });

// A client that leaves while its VST3 plug-in's editor is open: the bridge closes the editor
// and ends the plug-in on one turn of its message loop. The test plug-in's editor has the
// loop watch a descriptor that is always ready, so that turn has gathered a callback for it
// already; with the last VST3 plug-in gone, that callback must not run into freed memory.
// A VST2 session keeps the program running, and its audio passes after each round.
TEST (Relaybox, AClientLeavingWhileItsVst3EditorIsOpenLeavesTheProgramServing)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";

    [[maybe_unused]] const test::LeakCheckOff xLibrariesNotOurs;
    test::XWindowProbe probe;
    ASSERT_TRUE (probe.isOpen());

    const auto pipeDir = usePrivateRuntimeDir();
    BridgeProcess bridge;
    ASSERT_TRUE (bridge.waitUntilListening());
    Bridged stays;
    ASSERT_TRUE (stays.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestGain_VST));

    for (int round = 1; round <= 3; ++round)
    {
        const auto clientWindow = probe.makeWindowInside (probe.rootWindow(), { 100, 100, 400, 300 });
        ASSERT_NE (clientWindow, 0u);
        juce::String gone;

        {
            Bridged leaves;
            ASSERT_TRUE (leaves.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestReadyFd_VST3)) << "round " << round;
            gone = AudioPipe::pipeName (leaves.handshake->getIntAttribute ("pluginIndex"));
            ASSERT_TRUE (leaves.client.send (message ("createEditor")));
            ASSERT_TRUE (leaves.client.send (message ("transmitWindowHandle",
                                                      { { "windowHandle", juce::String::toHexString ((juce::int64) clientWindow) } })));
            const auto size = leaves.client.request (message ("getEditorSize"));
            ASSERT_NE (size, nullptr) << "round " << round;
            ASSERT_GT (size->getIntAttribute ("width"), 0) << "round " << round;
            ASSERT_TRUE (test::pumpUntil ([&]
            {
                for (const auto& w : probe.descendantsOf (clientWindow))
                    if (w.viewable)
                        return true;
                return false;
            }, 5000)) << "round " << round;

            leaves.client.disconnect();
        }

        // The session is gone once its FIFOs are.
        EXPECT_TRUE (test::pumpUntil ([&] { return bridge.hasExited (0) || ! fifosIn (pipeDir).contains (gone + "_in"); }, 10000));
        probe.destroyWindow (clientWindow);
        test::pumpMessages (200);

        if (bridge.hasExited (0))
            FAIL() << "round " << round << ": the bridge ended with status " << *bridge.exitCode;

        const auto in = rampBlock (2, 64);
        const auto out = roundTrip (stays.pipe, in, 64);
        ASSERT_TRUE (out.has_value()) << "round " << round;
        EXPECT_EQ (out->channels, in.channels);
    }
}

TEST (Relaybox, QuitsAfterItsIdleTimeAndOnStopSignalsLeavingNoFifos)
{
    const auto pipeDir = usePrivateRuntimeDir();

    {
        BridgeProcess idle (300);
        ASSERT_TRUE (idle.waitUntilListening());
        {
            Bridged client;
            ASSERT_TRUE (client.load (idle.port, VARNIBOX_ARTEFACT_VbxTestGain_VST3));
            juce::Thread::sleep (600);   // longer than the idle time: a connected client keeps it running
            EXPECT_FALSE (idle.hasExited (0));
        }
        ASSERT_TRUE (idle.hasExited (15000));
        EXPECT_EQ (idle.exitCode, 0);
        EXPECT_TRUE (fifosIn (pipeDir).isEmpty()) << fifosIn (pipeDir).joinIntoString (" ");
    }

    {
        BridgeProcess stopped (60000);
        ASSERT_TRUE (stopped.waitUntilListening());
        Bridged client;
        ASSERT_TRUE (client.load (stopped.port, VARNIBOX_ARTEFACT_VbxTestGain_VST3));
        EXPECT_FALSE (fifosIn (pipeDir).isEmpty());

        ASSERT_EQ (::kill (stopped.pid, SIGTERM), 0);
        ASSERT_TRUE (stopped.hasExited (15000));
        EXPECT_EQ (stopped.exitCode, 0) << "an orderly stop";
        EXPECT_TRUE (fifosIn (pipeDir).isEmpty()) << fifosIn (pipeDir).joinIntoString (" ");
    }

    // With nothing to unload the program ends right after the signal, while the thread that
    // took the signal may still be in the message loop's stop.
    for (int round = 0; round < 3; ++round)
    {
        BridgeProcess unused (60000);
        ASSERT_TRUE (unused.waitUntilListening());
        {
            RawClient client;     // served: the program is up and its message loop runs
            ASSERT_TRUE (client.connectToSocket ("127.0.0.1", unused.port, 2000));
            ASSERT_NE (client.request (message ("getNumParameters")), nullptr);
        }
        ASSERT_EQ (::kill (unused.pid, SIGTERM), 0);
        ASSERT_TRUE (unused.hasExited (15000));
        EXPECT_EQ (unused.exitCode, 0) << "round " << round;
    }
}

TEST (Relaybox, AStartingBridgeRemovesOnlyThePipesOfBridgesThatAreGone)
{
    const auto pipeDir = usePrivateRuntimeDir();

    // A bridge killed with its plug-in loaded cannot remove its pipes.
    juce::StringArray leftBehind;
    {
        BridgeProcess killed (60000);
        ASSERT_TRUE (killed.waitUntilListening());
        Bridged client;
        ASSERT_TRUE (client.load (killed.port, VARNIBOX_ARTEFACT_VbxTestGain_VST3));
        leftBehind = fifosIn (pipeDir);
        ASSERT_EQ (leftBehind.size(), 2);
        ::kill (killed.pid, SIGKILL);
        ASSERT_TRUE (killed.hasExited (5000));
    }
    EXPECT_EQ (fifosIn (pipeDir), leftBehind);

    // A live bridge's pipes, and what is not a pipe of ours (a link named like one, pointing
    // at a file that must survive; a regular file), stay whatever their name says.
    BridgeProcess live (60000);
    ASSERT_TRUE (live.waitUntilListening());
    Bridged kept;
    ASSERT_TRUE (kept.load (live.port, VARNIBOX_ARTEFACT_VbxTestGain_VST3));
    const auto keptIn = AudioPipe::pipeName (kept.handshake->getIntAttribute ("pluginIndex")) + "_in";

    const auto goneIndex = leftBehind[0].fromFirstOccurrenceOf ("AudioPipe", false, false).getIntValue();
    const auto target = test::testHome().getChildFile ("precious.txt");
    ASSERT_TRUE (target.replaceWithText ("keep"));
    const auto link = pipeDir.getChildFile (AudioPipe::pipeName (goneIndex + 1) + "_in");
    ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    const auto plainFile = pipeDir.getChildFile (AudioPipe::pipeName (goneIndex + 2) + "_out");
    ASSERT_TRUE (plainFile.replaceWithText ("x"));

    BridgeProcess next (60000);
    ASSERT_TRUE (next.waitUntilListening());

    const auto now = fifosIn (pipeDir);
    for (const auto& gone : leftBehind)
        EXPECT_FALSE (now.contains (gone)) << gone;
    EXPECT_TRUE (now.contains (keptIn));
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_EQ (target.loadFileAsString(), "keep");
    EXPECT_TRUE (plainFile.existsAsFile());

    const auto in = rampBlock (2, 64);
    const auto out = roundTrip (kept.pipe, in, 64);
    ASSERT_TRUE (out.has_value());
    EXPECT_EQ (out->channels, in.channels);
}

TEST (Relaybox, ASecondBridgeOnATakenPortExitsAtOnce)
{
    usePrivateRuntimeDir();
    BridgeProcess first;
    ASSERT_TRUE (first.waitUntilListening());

    BridgeProcess second (5000, first.port);
    ASSERT_TRUE (second.hasExited (10000));
    EXPECT_NE (second.exitCode, 0);

    EXPECT_FALSE (first.hasExited (0));
    Bridged client;
    EXPECT_TRUE (client.load (first.port, VARNIBOX_ARTEFACT_VbxTestGain_VST3));
}

TEST (Relaybox, RefusesConnectionsFromAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";

    usePrivateRuntimeDir();
    BridgeProcess bridge (60000);
    ASSERT_TRUE (bridge.waitUntilListening());

    // Connects, then reads: 1 from read means end-of-file (refused), above 128 a time-out (kept).
    auto connectAs = [&] (bool asNobody, int readTimeoutSeconds)
    {
        const auto script = "exec 3<>/dev/tcp/127.0.0.1/" + juce::String (bridge.port) + " || exit 3; read -t "
                          + juce::String (readTimeoutSeconds) + " -u 3 line; exit $?";
        juce::StringArray args;
        if (asNobody)
            args.addArray ({ "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups" });
        args.addArray ({ "bash", "-c", script });
        juce::ChildProcess child;
        if (! child.start (args, 0))
            return -1;
        child.waitForProcessToFinish (30000);
        return (int) child.getExitCode();
    };

    EXPECT_EQ (connectAs (true, 20), 1);
    EXPECT_GT (connectAs (false, 1), 128);

    Bridged client;
    EXPECT_TRUE (client.load (bridge.port, VARNIBOX_ARTEFACT_VbxTestGain_VST3));
}

} // namespace
} // namespace varnibox
