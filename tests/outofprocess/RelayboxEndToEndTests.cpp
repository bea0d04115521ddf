// The bridged client against our real bridge program, started by the client itself on a
// test port: a bridged node in a matrix cell sounds exactly like the same plug-in in
// process, MIDI goes through and back, parameters travel both ways, the state round-trips,
// and a bridge killed mid-playback leaves the host running with the node passing through.

#include "base/ProcessStores.h"
#include "processor/MappedAudioParameterFloat.h"
#include "processor/QuadrixFilter.h"
#include "graph/FilterGraph.h"
#include "graph/ScopedSigPipeBlock.h"
#include "outofprocess/bridge/AudioPipeBlock.h"
#include "outofprocess/bridge/BridgeLauncher.h"
#include "outofprocess/bridge/BridgePluginInstance.h"
#include "outofprocess/bridge/BridgedPluginFormat.h"
#include "tests/outofprocess/BridgeClientTestRig.h"
#include "tests/outofprocess/PluginThreadLog.h"
#include "tests/support/PluginHosting.h"
#include "tests/support/TestArtefacts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <csignal>
#include <algorithm>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace varnibox::test
{
namespace
{

using Clock = std::chrono::steady_clock;
// Every render and prepareToPlay here uses this rate, and makeInput's sine frequencies are
// computed against it.
constexpr double sampleRateHz = 48000.0;

juce::PluginDescription inProcessDescription (const char* path)
{
    // The first type the ordinary VST3 format finds in the file, or an empty description, which
    // callers detect by its empty name.
    juce::VST3PluginFormat vst3;
    juce::OwnedArray<juce::PluginDescription> types;
    const ScopedSigPipeBlock noSigPipe;
    vst3.findAllTypesForFile (types, path);
    return types.isEmpty() ? juce::PluginDescription() : *types.getFirst();
}

juce::PluginDescription bridged (juce::PluginDescription d)
{
    // Only the format name changes; the matrix tests expect such a description to yield a
    // BridgePluginInstance.
    d.pluginFormatName = "BridgedVST3";
    return d;
}

juce::AudioBuffer<float> makeInput (int numSamples)
{
    juce::AudioBuffer<float> b (2, numSamples);

    for (int i = 0; i < numSamples; ++i)
    {
        // Channel 0 is a 220 Hz sine at 0.4, channel 1 a 660 Hz sine at 0.3 with phase 0.5; at 48
        // kHz a 220 Hz period is about 218 samples.
        b.setSample (0, i, 0.4f * (float) std::sin (juce::MathConstants<double>::twoPi * 220.0 * i / sampleRateHz));
        b.setSample (1, i, 0.3f * (float) std::sin (juce::MathConstants<double>::twoPi * 660.0 * i / sampleRateHz + 0.5));
    }

    return b;
}

juce::AudioBuffer<float> renderNetwork (QuadrixFilter& filter, const juce::AudioBuffer<float>& input, int blockSize)
{
    filter.prepareToPlay (sampleRateHz, blockSize);
    pumpMessages (30);

    auto out = input;
    juce::MidiBuffer midi;

    for (int start = 0; start + blockSize <= out.getNumSamples(); start += blockSize)
    {
        // The block views out's own memory, so processBlock renders in place; samples past the
        // last whole block keep their input values.
        juce::AudioBuffer<float> block (out.getArrayOfWritePointers(), 2, start, blockSize);
        filter.processBlock (block, midi);
        // Cleared so MIDI the network put out is not fed back in with the next block.
        midi.clear();
    }

    filter.releaseResources();
    return out;
}

class RelayboxEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        keepAudioPipesInTestHome();
        // Each test installs the companion program and gets its own free loopback port, which
        // overridePortForTests makes the port the client uses.
        program = installCompanion (VARNIBOX_COMPANION_Relaybox, "Relaybox");
        ASSERT_TRUE (program.existsAsFile());
        port = freeLoopbackPort();
        ASSERT_NE (port, 0);
        ::setenv ("VARNIBOX_RELAYBOX_IDLE_MS", "1000", 1);
        BridgeClientOptions::overridePortForTests (port);
    }

    void TearDown() override
    {
        // Bridges are ended before the port override and the stores are reset.
        killOurBridges();
        BridgeClientOptions::overridePortForTests (0);
        ProcessStores::resetForTests();
    }

    static void killOurBridges()
    {
        // Asked first, so that each bridge removes its own pipes; forced if it hangs.
        for (auto pid : BridgeLauncher::runningChildren())
        {
            ::kill (pid, SIGTERM);
            // SIGTERM first, then up to 3 s of polling every 10 ms before SIGKILL.
            const auto deadline = Clock::now() + std::chrono::seconds (3);

            while (BridgeLauncher::isRunning (pid) && Clock::now() < deadline)
                std::this_thread::sleep_for (std::chrono::milliseconds (10));

            if (BridgeLauncher::isRunning (pid))
            {
                ::kill (pid, SIGKILL);
                // waitpid blocks until the killed child has ended and collects it.
                int status = 0;
                ::waitpid (pid, &status, 0);
            }
        }
    }

    BridgeClientOptions options() const
    {
        auto o = BridgeClientOptions::forPort (port);
        // Replies may take up to 15 s here, for a bridge that is still starting on a loaded
        // machine.
        o.timeouts.replyWaitMs = 15000;
        return o;
    }

    std::unique_ptr<BridgePluginInstance> bridgedInstance (const char* path)
    {
        // An empty description; the path passed beside it names the plug-in to load.
        juce::PluginDescription d;
        return std::make_unique<BridgePluginInstance> (d, juce::String (path), options());
    }

    juce::File program;
    int port = 0;
};

//==============================================================================
class RelayboxInMatrixCell : public RelayboxEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P (RelayboxInMatrixCell, SoundsExactlyLikeTheSamePluginInProcess)
{
    // The block size is 64 or 512; the input is exactly 16 blocks long, so every sample is
    // rendered.
    const int blockSize = GetParam();
    const auto gainDescription = inProcessDescription (VARNIBOX_ARTEFACT_VbxTestGain_VST3);
    ASSERT_FALSE (gainDescription.name.isEmpty());
    const auto input = makeInput (blockSize * 16);

    auto renderWith = [&] (const juce::PluginDescription& d, bool expectBridged)
    {
        // A fresh matrix for each render, with the plug-in in cell (2, 5) both times, so the two
        // outputs are comparable.
        QuadrixFilter filter (Edition::effect());
        auto node = filter.getFilterGraph().addPluginToCell (d, 2, 5);
        EXPECT_NE (node, nullptr);

        if (node == nullptr)
            return juce::AudioBuffer<float>();

        // Makes sure the plain description loads in process and the bridged one goes through the
        // bridge.
        EXPECT_EQ (dynamic_cast<BridgePluginInstance*> (node->getProcessor()) != nullptr, expectBridged);
        auto* gain = findParameter (*node->getProcessor(), "Gain");
        EXPECT_NE (gain, nullptr);

        if (gain != nullptr)
            gain->setValueNotifyingHost (0.3f);    // x0.6 on the plug-in's 0..2 range

        if (auto* b = dynamic_cast<BridgePluginInstance*> (node->getProcessor()))
        {
            // Rendering starts only once the bridge holds 0.3, so both renders run with the same
            // gain from the first block.
            EXPECT_TRUE (pumpUntil ([b] { return b->requestParameter (0) == 0.3f; }, 3000)) << "the bridge took the value";
        }

        return renderNetwork (filter, input, blockSize);
    };

    const auto inProcess = renderWith (gainDescription, false);
    const auto viaBridge = renderWith (bridged (gainDescription), true);

    ASSERT_EQ (viaBridge.getNumSamples(), inProcess.getNumSamples());
    double energy = 0.0;

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < inProcess.getNumSamples(); ++i)
        {
            // Exact equality: the bridged node must give bit-identical samples, not merely close
            // ones.
            ASSERT_EQ (viaBridge.getSample (ch, i), inProcess.getSample (ch, i)) << "channel " << ch << " sample " << i;
            // Summed so that a silent network, which would also match exactly, fails the test.
            energy += std::abs (inProcess.getSample (ch, i));
        }

    EXPECT_GT (energy, 100.0) << "the network really carried the signal";
}

// Each block size runs the whole test separately.
INSTANTIATE_TEST_SUITE_P (BlockSizes, RelayboxInMatrixCell, ::testing::Values (64, 512));

//==============================================================================
TEST_F (RelayboxEndToEnd, MidiGoesThroughTheBridgedPluginAndComesBackTransposed)
{
    auto remote = bridgedInstance (VARNIBOX_ARTEFACT_VbxTestMidiTranspose_VST3);
    ASSERT_TRUE (remote->isCreated());
    EXPECT_TRUE (remote->acceptsMidi());
    EXPECT_TRUE (remote->producesMidi());
    remote->prepareToPlay (sampleRateHz, 256);

    const juce::uint8 sysex[] = { 0xf0, 0x7d, 0x01, 0x02, 0x03, 0xf7 };
    juce::MidiBuffer sent, expected;
    sent.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    sent.addEvent (sysex, 6, 17);
    sent.addEvent (juce::MidiMessage::noteOff (3, 72), 255);
    expected.addEvent (juce::MidiMessage::noteOn (1, 72, (juce::uint8) 100), 0);    // +12 semitones
    expected.addEvent (sysex, 6, 17);
    expected.addEvent (juce::MidiMessage::noteOff (3, 84), 255);

    // MIDI goes in only in round 1; rounds 0 and 2 must come back empty, so nothing lingers from
    // or leaks into neighbouring blocks.
    for (int round = 0; round < 3; ++round)
    {
        // At least one channel, so the audio buffer is never empty whatever output count the
        // plug-in reports.
        juce::AudioBuffer<float> audio (juce::jmax (1, remote->getTotalNumOutputChannels()), 256);
        audio.clear();
        auto midi = round == 1 ? sent : juce::MidiBuffer();
        remote->processBlock (audio, midi);

        EXPECT_FALSE (remote->hasAudioPipeFailed());
        // Notes come back 12 semitones up on their channels, the SysEx unchanged, and every event
        // at its own position, 0, 17 and 255.
        EXPECT_EQ (midi.data, round == 1 ? expected.data : juce::MidiBuffer().data) << "round " << round;
    }
}

TEST_F (RelayboxEndToEnd, AnOverLongMidiBlockLosesEventsButNeitherTheAudioNorLaterMidi)
{
    switchBridgeLogOn();
    // Each SysEx of manySysEx takes sysExRecordBytes in the pipe's MIDI block: sent is how many
    // make 1.5 MiB, kept how many fit in maxMidiBytes.
    constexpr int blockSize = 256, sent = 1536 * 1024 / sysExRecordBytes, kept = AudioPipeBlock::maxMidiBytes / sysExRecordBytes;

    // What is checked is what arrives, not how fast: a loaded test machine gets time.
    auto o = options();
    o.timeouts.pipeIoMs = 5000;
    auto bridgedInstance = [&o] (const char* path)
    {
        juce::PluginDescription d;
        return std::make_unique<BridgePluginInstance> (d, juce::String (path), o);
    };

    auto gain = bridgedInstance (VARNIBOX_ARTEFACT_VbxTestGain_VST3);
    ASSERT_TRUE (gain->isCreated());
    // The normalised 0.25 is the 0.5 that each output sample is checked against below.
    gain->getParameters()[0]->setValue (0.25f);    // x0.5 on the plug-in's 0..2 range
    ASSERT_TRUE (pumpUntil ([&] { return gain->requestParameter (0) == 0.25f; }, 3000));
    gain->prepareToPlay (sampleRateHz, blockSize);

    // Round 0 carries the over-long MIDI, round 1 none; audio must be exact in both, so dropping
    // MIDI did not break the block or the next one.
    for (int round = 0; round < 2; ++round)
    {
        const auto input = makeInput (blockSize);
        auto audio = input;
        auto midi = round == 0 ? manySysEx (sent, blockSize) : juce::MidiBuffer();
        gain->processBlock (audio, midi);

        ASSERT_FALSE (gain->hasAudioPipeFailed()) << "round " << round;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                ASSERT_EQ (audio.getSample (ch, i), 0.5f * input.getSample (ch, i)) << "round " << round << " sample " << i;
    }

    // The bridge must have logged that it dropped events.
    EXPECT_TRUE (pumpUntil ([] { return bridgeLogTexts().joinIntoString ("\n").contains ("MIDI events over the audio pipe's limit"); }, 3000));

    auto transpose = bridgedInstance (VARNIBOX_ARTEFACT_VbxTestMidiTranspose_VST3);
    ASSERT_TRUE (transpose->isCreated());
    transpose->prepareToPlay (sampleRateHz, blockSize);

    for (int round = 0; round < 2; ++round)
    {
        juce::AudioBuffer<float> audio (juce::jmax (1, transpose->getTotalNumOutputChannels()), blockSize);
        audio.clear();
        juce::MidiBuffer note, transposed;
        note.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 9);
        transposed.addEvent (juce::MidiMessage::noteOn (1, 72, (juce::uint8) 100), 9);

        // Round 0 must come back as the first kept SysEx of the burst; round 1's single note must
        // still come back transposed.
        auto midi = round == 0 ? manySysEx (sent, blockSize) : note;
        transpose->processBlock (audio, midi);

        ASSERT_FALSE (transpose->hasAudioPipeFailed()) << "round " << round;
        const auto expected = round == 0 ? manySysEx (sent, blockSize, kept) : transposed;
        EXPECT_TRUE (midi.data == expected.data) << "round " << round << ": " << midi.data.size() << " bytes";
    }
}

/** A block of SysEx of 2 KiB each with note-offs inside and behind it, which the test
    transposer sends back an octave up, each SysEx the given number of times: the burst is
    too long either on its way to the bridge (from the host) or on its way back. */
struct SysExBurstCase
{
    const char* name;
    int numSysEx, sysExCopies, numNoteOffs;
};

void PrintTo (const SysExBurstCase& c, std::ostream* os) { *os << c.name; }

class RelayboxSysExBurst : public RelayboxEndToEnd, public ::testing::WithParamInterface<SysExBurstCase> {};

TEST_P (RelayboxSysExBurst, EveryNoteOffBehindItArrivesAndTheRestOfTheRoomCarriesSysEx)
{
    const auto c = GetParam();
    constexpr int blockSize = 256;
    auto o = options();
    o.timeouts.pipeIoMs = 5000;     // a loaded test machine gets time
    juce::PluginDescription d;
    auto transpose = std::make_unique<BridgePluginInstance> (d, juce::String (VARNIBOX_ARTEFACT_VbxTestMidiTranspose_VST3), o);
    ASSERT_TRUE (transpose->isCreated());
    ASSERT_GE (transpose->getParameters().size(), 2);

    if (c.sysExCopies > 1)
    {
        // Maps 1..5 copies onto the parameter's 0..1: 2 copies give 0.25, 5 copies give 1.0.
        const auto copies = (float) (c.sysExCopies - 1) / 4.0f;     // 1..5
        transpose->getParameters()[1]->setValue (copies);
        ASSERT_TRUE (pumpUntil ([&] { return transpose->requestParameter (1) == copies; }, 3000));
    }

    transpose->prepareToPlay (sampleRateHz, blockSize);

    // SysEx fills the block first; the note-offs are added to the same buffer afterwards.
    auto midi = manySysEx (c.numSysEx, blockSize - c.numNoteOffs);
    juce::MidiBuffer expectedOffs;

    for (int i = 0; i < c.numNoteOffs; ++i)
    {
        // The first half sit every 25 samples, the rest at the block's end: with 8 note-offs, at
        // 0, 25, 50, 75 and 252..255.
        const int position = i < c.numNoteOffs / 2 ? i * 25 : blockSize - c.numNoteOffs + i;
        // Sent on channels 1..16 in turn as notes 48 + i, expected back as 60 + i.
        midi.addEvent (juce::MidiMessage::noteOff (1 + i % 16, 48 + i), position);
        expectedOffs.addEvent (juce::MidiMessage::noteOff (1 + i % 16, 60 + i), position);
    }

    juce::AudioBuffer<float> audio (juce::jmax (1, transpose->getTotalNumOutputChannels()), blockSize);
    audio.clear();
    transpose->processBlock (audio, midi);
    ASSERT_FALSE (transpose->hasAudioPipeFailed());

    juce::MidiBuffer arrivedOffs;
    int arrivedSysEx = 0;

    for (const auto m : midi)
    {
        // Only SysEx events exactly as long as the burst's own are counted, so other SysEx is not
        // mistaken for them.
        if (m.getMessage().isNoteOff())
            arrivedOffs.addEvent (m.data, m.numBytes, m.samplePosition);
        else if (m.getMessage().isSysEx() && m.numBytes == sysExRecordBytes - 6)
            ++arrivedSysEx;
    }

    EXPECT_TRUE (arrivedOffs.data == expectedOffs.data) << arrivedOffs.getNumEvents() << " of " << c.numNoteOffs << " note-offs came back";
    // All copies when they fit, else as many as the room left after the note-offs allows, at 9
    // bytes each: with 8 note-offs, (maxMidiBytes - 72) / sysExRecordBytes.
    EXPECT_EQ (arrivedSysEx, juce::jmin (c.numSysEx * c.sysExCopies,
                                         (AudioPipeBlock::maxMidiBytes - c.numNoteOffs * 9) / sysExRecordBytes));
}

// FromTheHost overfills the block on its way in with one copy each; FromThePlugin sends 100 SysEx
// that the plug-in doubles on the way back.
INSTANTIATE_TEST_SUITE_P (Cases, RelayboxSysExBurst, ::testing::Values (
    SysExBurstCase { "FromTheHost",   1536 * 1024 / sysExRecordBytes, 1, 8 },
    SysExBurstCase { "FromThePlugin", 100,                            2, 16 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (RelayboxEndToEnd, ParametersTravelBothWaysAndStateRoundTripsBetweenInstances)
{
    auto first = bridgedInstance (VARNIBOX_ARTEFACT_VbxTestGain_VST3);
    ASSERT_TRUE (first->isCreated());
    ASSERT_EQ (first->getName(), "VbxTestGain");

    // What the bridge reports is what the same plug-in says in process.
    auto local = loadPlugin ("VST3", VARNIBOX_ARTEFACT_VbxTestGain_VST3, sampleRateHz, 256);
    ASSERT_NE (local, nullptr);
    ASSERT_EQ (first->getParameters().size(), local->getParameters().size());
    ASSERT_GE (first->getParameters().size(), 2);
    EXPECT_EQ (first->getParameters()[0]->getName (64), "Gain");
    EXPECT_EQ (first->getParameters()[0]->getValue(), local->getParameters()[0]->getValue());
    // 0.5 on the normalised range is gain 1.0 on the plug-in's 0..2.
    EXPECT_EQ (first->getParameters()[0]->getValue(), 0.5f) << "gain 1.0 on 0..2";
    EXPECT_EQ (first->getNumPrograms(), local->getNumPrograms());
    EXPECT_EQ (first->getProgramName (0), local->getProgramName (0));
    EXPECT_EQ (first->getCurrentProgram(), local->getCurrentProgram());

    // Host to bridge.
    first->getParameters()[0]->setValue (0.25f);
    EXPECT_TRUE (pumpUntil ([&] { return first->requestParameter (0) == 0.25f; }, 3000));
    // 0.25 normalised reads as gain 0.5 in the plug-in's own text.
    EXPECT_EQ (first->requestParameterText (0).getFloatValue(), 0.5f);

    juce::MemoryBlock state;
    first->getStateInformation (state);
    ASSERT_GT (state.getSize(), 8u);

    // Bridge to host: the second instance's plug-in takes the state and reports its gain.
    auto second = bridgedInstance (VARNIBOX_ARTEFACT_VbxTestGain_VST3);
    ASSERT_TRUE (second->isCreated());
    // Passes either when the log shows the running bridge was reused or when logging is off.
    EXPECT_TRUE (bridgeLogHas ("Could reuse running Relaybox, connected") || ! isBridgeLogEnabled());
    // Two instances on one bridge must have distinct plug-in indices.
    EXPECT_NE (second->getPluginIndex(), first->getPluginIndex());

    struct Seen final : public juce::AudioProcessorParameter::Listener
    {
        // -1 until the parameter reports a change, so the wait below needs a real notification.
        std::atomic<float> value { -1.0f };
        void parameterValueChanged (int, float v) override { value = v; }
        void parameterGestureChanged (int, bool) override {}
    } seen;

    second->getParameters()[0]->addListener (&seen);
    second->setStateInformation (state.getData(), (int) state.getSize());
    // The state sent to the second plug-in must come back to the host as a parameter change.
    EXPECT_TRUE (pumpUntil ([&] { return seen.value.load() == 0.25f; }, 3000));
    EXPECT_EQ (second->getParameters()[0]->getValue(), 0.25f);
    second->getParameters()[0]->removeListener (&seen);

    juce::MemoryBlock again;
    second->getStateInformation (again);
    // The state read back must equal, byte for byte, the one taken from the first instance.
    EXPECT_EQ (again, state);
}

TEST_F (RelayboxEndToEnd, ABridgedVst3PluginIsCalledOnTheBridgesMessageThreadForStateProgramsAndTexts)
{
    pluginThreadLogFile().deleteFile();
    auto remote = bridgedInstance (VARNIBOX_ARTEFACT_VbxTestThreadLog_VST3);
    ASSERT_TRUE (remote->isCreated());

    juce::MemoryBlock state;
    remote->getStateInformation (state);
    ASSERT_GT (state.getSize(), 8u);
    remote->getParameters()[0]->setValue (0.25f);
    // The text comes from the plug-in itself, so it proves the value arrived there.
    EXPECT_TRUE (pumpUntil ([&] { return remote->requestParameterText (0) == "25 %"; }, 5000));
    remote->setStateInformation (state.getData(), (int) state.getSize());
    // The state was taken before the change, so restoring it brings back 50 %.
    EXPECT_TRUE (pumpUntil ([&] { return remote->requestParameterText (0) == "50 %"; }, 5000));
    remote->setCurrentProgram (2);
    EXPECT_TRUE (pumpUntil ([&] { return remote->getCurrentProgram() == 2; }, 5000));
    EXPECT_EQ (remote->getProgramName (1), "Second");
    EXPECT_EQ (remote->getTailLengthSeconds(), 0.25);

    // Each of these reached the plug-in, and on the bridge's message thread.
    for (const char* call : { "getStateInformation", "setValue", "getText", "setStateInformation", "setCurrentProgram",
                              "getTailLengthSeconds" })
        EXPECT_TRUE (pumpUntil ([call] { return pluginCallLoggedSince (0, call); }, 5000)) << call;

    // Any logged line whose second word is not "main" fails the test.
    const auto offMain = pluginCallsOffTheMainThread();
    EXPECT_TRUE (offMain.isEmpty()) << offMain.joinIntoString ("\n");
}

TEST_F (RelayboxEndToEnd, AKilledBridgeLeavesTheHostRunningAndTheNodePassingThrough)
{
    switchBridgeLogOn();
    const auto gainDescription = inProcessDescription (VARNIBOX_ARTEFACT_VbxTestGain_VST3);
    QuadrixFilter filter (Edition::effect());
    auto node = filter.getFilterGraph().addPluginToCell (bridged (gainDescription), 2, 5);
    ASSERT_NE (node, nullptr);
    auto* instance = dynamic_cast<BridgePluginInstance*> (node->getProcessor());
    ASSERT_NE (instance, nullptr);
    // Gain 0, so the node is silent while the bridge works and plainly loud once it passes the dry
    // signal through.
    instance->getParameters()[0]->setValue (0.0f);   // silence while the bridge works
    ASSERT_TRUE (pumpUntil ([&] { return instance->requestParameter (0) == 0.0f; }, 3000));

    constexpr int blockSize = 128;
    filter.prepareToPlay (sampleRateHz, blockSize);
    pumpMessages (30);

    auto runBlock = [&]
    {
        auto block = makeInput (blockSize);
        juce::MidiBuffer midi;
        filter.processBlock (block, midi);
        return block;
    };

    // Warm-up blocks, so the connection and pipe are in use before the kill.
    for (int i = 0; i < 20; ++i)
        runBlock();

    EXPECT_LT (runBlock().getMagnitude (0, blockSize), 1.0e-3f) << "muted by the bridged gain";

    const auto bridges = BridgeLauncher::runningChildren();
    // Exactly one bridge, so the killed process is the one serving this node.
    ASSERT_EQ (bridges.size(), 1);
    ::kill (bridges[0], SIGKILL);

    // Every block returns within the pipe's deadline, and soon the dry signal passes.
    bool passing = false;

    for (int i = 0; i < 50 && ! passing; ++i)
    {
        const auto started = Clock::now();
        const auto out = runBlock();
        // Each block must return within 1500 ms even though the bridge no longer answers.
        EXPECT_LT (std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - started).count(), 1500);
        // The input peaks at 0.4 on channel 0, so more than 0.1 means the dry signal passes.
        passing = out.getMagnitude (0, blockSize) > 0.1f;
    }

    EXPECT_TRUE (passing);
    EXPECT_TRUE (instance->hasAudioPipeFailed());
    EXPECT_TRUE (pumpUntil ([&] { return ! instance->isBridgeConnected(); }, 3000));
    EXPECT_EQ (instance->getStatusText(), "Lost bridged connection...");
    filter.releaseResources();

    // A new node starts a fresh bridge, once the killed one has ended: a killed process lets
    // go of its port only as it ends, which on a busy machine (a sanitizer build unmapping its
    // shadow memory) came after the new bridge tried the port and left.
    ASSERT_TRUE (pumpUntil ([&] { return ! BridgeLauncher::isRunning (bridges[0]); }, 10000));
    auto fresh = filter.getFilterGraph().addPluginToCell (bridged (gainDescription), 1, 3);
    ASSERT_NE (fresh, nullptr);
    const auto now = BridgeLauncher::runningChildren();
    ASSERT_EQ (now.size(), 1);
    // A new process, not the killed one; the log must show two starts in all.
    EXPECT_NE (now[0], bridges[0]);
    const auto texts = bridgeLogTexts();
    EXPECT_EQ (std::count (texts.begin(), texts.end(), juce::String ("New Relaybox started")), 2);
}

/** Bridges started by this process that have ended but were never reaped (other children,
    such as the desktop-settings helpers JUCE runs, are not ours to count). */
int zombieBridges()
{
    // Counts only bridges of this process, so zombies of other parents do not fail the test.
    int zombies = 0;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        // "pid (name) state ppid ...", the name may hold blanks.
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        // The fields after the last ')' are state then parent pid; entries of /proc that are not
        // processes give no stat, hence no fields, and are skipped.
        auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");
        fields.removeEmptyStrings();

        // Counted only when the state is Z, the parent is this process and the name between the
        // parentheses is exactly Relaybox.
        if (fields.size() >= 2 && fields[0] == "Z" && fields[1].getIntValue() == (int) ::getpid()
            && stat.fromFirstOccurrenceOf ("(", false, false).upToLastOccurrenceOf (")", false, false) == "Relaybox")
            ++zombies;
    }

    return zombies;
}

TEST_F (RelayboxEndToEnd, ABridgeThatEndsIsReapedAtOnce)
{
    ::setenv ("VARNIBOX_RELAYBOX_IDLE_MS", "200", 1);
    auto instance = bridgedInstance (VARNIBOX_ARTEFACT_VbxTestGain_VST3);
    ASSERT_TRUE (instance->isCreated());
    const auto bridges = BridgeLauncher::runningChildren();
    ASSERT_EQ (bridges.size(), 1);
    const auto processEntry = juce::File ("/proc").getChildFile (juce::String (bridges[0]));

    // The bridge quits after its idle time, when no instance is left to collect it.
    instance.reset();
    // Still present just after the reset, so the check below sees the process go rather than a
    // process that was never there.
    EXPECT_TRUE (processEntry.exists());
    // A zombie keeps its /proc entry, so the entry vanishes only once the bridge is both ended and
    // collected.
    EXPECT_TRUE (pumpUntil ([&] { return ! processEntry.exists(); }, 15000)) << "left as a zombie";
    EXPECT_EQ (zombieBridges(), 0);
}

//==============================================================================
/** The matrix's latency with the test gain in cell (0,0), its latency parameter at 240
    samples: after a host's two preparations (the second one, with a new block size, on the
    thread that has rendered meanwhile), and after the plug-in changed it to 100 while it
    plays. The host's work runs on the message thread or on a thread of its own. */
struct MatrixLatencies
{
    int afterPreparing = -1, afterChange = -1;
};

enum class HostThread { message, own };

MatrixLatencies matrixLatencies (const juce::PluginDescription& d, HostThread where, MatrixLatencies expected = {})
{
    // One worker thread, used only to ask the bridge, never to render.
    juce::ThreadPool asker (1);
    QuadrixFilter filter (Edition::effect());
    auto node = filter.getFilterGraph().addPluginToCell (d, 0, 0);

    // Without a node or a Latency parameter, both fields stay -1, which the test's assertions then
    // reject.
    if (node == nullptr)
        return {};

    auto* bridgedNode = dynamic_cast<BridgePluginInstance*> (node->getProcessor());
    auto* latency = findParameter (*node->getProcessor(), "Latency");

    if (latency == nullptr)
        return {};

    auto setLatency = [&] (int samples)
    {
        // Samples over 8192 on the normalised range: 240 gives 0.029296875, 100 gives about
        // 0.0122.
        const auto value = (float) samples / 8192.0f;
        latency->setValueNotifyingHost (value);

        // Asked on a thread that never renders: the rendering thread does not wait for the bridge.
        auto bridgeHasIt = [&]
        {
            std::atomic<float> there { -1.0f };
            juce::WaitableEvent answered;
            // The worker asks and signals; this thread blocks until the answer arrives, then
            // compares within 1e-5.
            asker.addJob ([&] { there = bridgedNode->requestParameter (1); answered.signal(); });
            answered.wait (-1);
            return std::abs (there.load() - value) < 1.0e-5f;
        };

        // Only the bridged node needs the wait; in process the value is set at once.
        if (bridgedNode != nullptr)
            EXPECT_TRUE (pumpUntil (bridgeHasIt, 3000));
    };

    auto host = [where] (const std::function<void()>& work)
    {
        // On the message thread the work runs right here.
        if (where == HostThread::message)
            return work();

        std::atomic<bool> done { false };
        std::thread own ([&] { work(); done = true; });
        // On its own thread the work runs while this thread keeps pumping messages, for up to 30
        // s.
        EXPECT_TRUE (pumpUntil ([&] { return done.load(); }, 30000));
        own.join();
    };

    auto render = [&filter] (int blockSize)
    {
        // Eight blocks on whichever thread calls it, so the plug-in has processed before latency
        // is read.
        for (int i = 0; i < 8; ++i)
        {
            auto block = makeInput (blockSize);
            juce::MidiBuffer midi;
            filter.processBlock (block, midi);
        }
    };

    auto settle = [&filter] (int expectedLatency)
    {
        // Without an expectation, a fixed 300 pumps; with one, up to 5 s until the latency
        // matches, and either way the actual value is returned.
        if (expectedLatency < 0)
            pumpMessages (300);
        else
            pumpUntil ([&] { return filter.getLatencySamples() == expectedLatency; }, 5000);

        return filter.getLatencySamples();
    };

    MatrixLatencies seen;
    setLatency (240);
    // Two preparations with a rendering between them on the same host thread, the second with a
    // block size of 128.
    host ([&] { filter.prepareToPlay (sampleRateHz, 256); render (256); filter.prepareToPlay (sampleRateHz, 128); });
    seen.afterPreparing = settle (expected.afterPreparing);

    setLatency (100);
    host ([&] { render (128); });
    seen.afterChange = settle (expected.afterChange);

    host ([&] { filter.releaseResources(); });
    return seen;
}

class RelayboxLatency : public RelayboxEndToEnd, public ::testing::WithParamInterface<HostThread> {};

TEST_P (RelayboxLatency, TheMatrixReportsTheBridgedPluginsLatencyLikeTheSamePluginInProcess)
{
    const auto gainDescription = inProcessDescription (VARNIBOX_ARTEFACT_VbxTestGain_VST3);
    ASSERT_FALSE (gainDescription.name.isEmpty());

    const auto inProcess = matrixLatencies (gainDescription, GetParam());
    // At least 240, since the matrix may add latency of its own around the plug-in.
    ASSERT_GE (inProcess.afterPreparing, 240);
    // Lowering the plug-in from 240 to 100 samples must lower the matrix by exactly 140.
    ASSERT_EQ (inProcess.afterPreparing - inProcess.afterChange, 140);

    // The in-process values become the expectations, so the bridged run waits for them instead of
    // a fixed time.
    const auto viaBridge = matrixLatencies (bridged (gainDescription), GetParam(), inProcess);
    EXPECT_EQ (viaBridge.afterPreparing, inProcess.afterPreparing);
    EXPECT_EQ (viaBridge.afterChange, inProcess.afterChange);
}

INSTANTIATE_TEST_SUITE_P (Threads, RelayboxLatency, ::testing::Values (HostThread::message, HostThread::own),
                          [] (const auto& info) { return std::string (info.param == HostThread::message ? "MessageThread" : "OwnThread"); });

// A VST2 plug-in in the bridge program that tells its latency only from inside its first
// process call: the bridge passes it on, and the network counts it.
TEST_F (RelayboxEndToEnd, ALatencyABridgedVst2PluginTellsWhileProcessingIsCounted)
{
    QuadrixFilter filter (Edition::effect());
    // Described by the in-process VST format, then handed to the bridged VST format under the same
    // description.
    auto description = describePlugin (filter.getFormatManager(), "VST", VARNIBOX_SCAN_FIXTURE_LateLatency);
    ASSERT_EQ (description.name, "LateLatency");
    description.pluginFormatName = "BridgedVST";

    auto node = filter.getFilterGraph().addPluginToCell (description, 0, 0);
    ASSERT_NE (node, nullptr);
    ASSERT_NE (dynamic_cast<BridgePluginInstance*> (node->getProcessor()), nullptr);

    filter.prepareToPlay (sampleRateHz, 256);
    // Before any block the plug-in has told no latency.
    EXPECT_EQ (filter.getLatencySamples(), 0) << "nothing told before the first block";

    // Each poll renders one block, until the network reports 240 or 10 s have passed.
    const bool counted = pumpUntil ([&]
    {
        auto block = makeInput (256);
        juce::MidiBuffer midi;
        filter.processBlock (block, midi);
        return filter.getLatencySamples() == 240;
    }, 10000);

    EXPECT_TRUE (counted) << "the network reports " << filter.getLatencySamples();
    filter.releaseResources();
}

TEST_F (RelayboxEndToEnd, AMappedHostParameterShowsTheBridgedPluginsOwnText)
{
    const auto gainDescription = inProcessDescription (VARNIBOX_ARTEFACT_VbxTestGain_VST3);
    ASSERT_FALSE (gainDescription.name.isEmpty());
    QuadrixFilter filter (Edition::effect());
    auto node = filter.getFilterGraph().addPluginToCell (bridged (gainDescription), 0, 0);
    ASSERT_NE (node, nullptr);
    auto* latency = findParameter (*node->getProcessor(), "Latency");
    ASSERT_NE (latency, nullptr);

    filter.setParameterMapping (0, filter.getNodes().indexOf (node.get()) + 1, 2, true);
    auto& hostParameter = *filter.getHostParameter (0);
    // The host parameter's text for the latency's current normalised value.
    auto shown = [&] { return hostParameter.getText (latency->getValue(), 16); };

    // Values the host sets.
    latency->setValueNotifyingHost (512.0f / 8192.0f);
    EXPECT_TRUE (pumpUntil ([&] { return shown() == "512"; }, 3000)) << shown();
    juce::MemoryBlock state;
    // The state is taken while the latency is 512.
    node->getProcessor()->getStateInformation (state);

    latency->setValueNotifyingHost (240.0f / 8192.0f);
    EXPECT_TRUE (pumpUntil ([&] { return shown() == "240"; }, 3000)) << shown();

    // A value the plug-in reports itself, here from a state.
    node->getProcessor()->setStateInformation (state.getData(), (int) state.getSize());
    // Restoring that state must bring the plug-in's own text "512" back to the host parameter.
    EXPECT_TRUE (pumpUntil ([&] { return shown() == "512"; }, 3000)) << shown();

    // Another value than the plug-in's own has no text of the plug-in's yet.
    EXPECT_EQ (hostParameter.getText (0.5f, 16), "0.500");
}

struct LogSwitchCase
{
    const char* name;
    bool on;
};

class RelayboxLogSwitch : public RelayboxEndToEnd, public ::testing::WithParamInterface<LogSwitchCase> {};

TEST_P (RelayboxLogSwitch, LinesAppearOnlyWhileTheStoreSwitchesThemOn)
{
    // On or off for the store before the bridge starts.
    switchBridgeLogOn (GetParam().on);
    auto instance = bridgedInstance (VARNIBOX_ARTEFACT_VbxTestGain_VST3);
    ASSERT_TRUE (instance->isCreated());
    instance.reset();

    // The log file must exist exactly when logging was switched on.
    EXPECT_EQ (bridgeLogFile().existsAsFile(), GetParam().on);

    if (GetParam().on)
    {
        const auto texts = bridgeLogTexts();
        EXPECT_TRUE (texts.contains ("New Relaybox started"));
        EXPECT_TRUE (texts.contains ("send plugin name: " + juce::String (VARNIBOX_ARTEFACT_VbxTestGain_VST3)));
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, RelayboxLogSwitch, ::testing::Values (LogSwitchCase { "Off", false }, LogSwitchCase { "On", true }),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
/** An inner format that loads nothing here but believes every file is its kind: what a
    plug-in of the other bitness looks like to the bridged formats. */
class NothingLoadsHere final : public juce::VST3PluginFormat
{
public:
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
    bool fileMightContainThisPluginType (const juce::String&) override { return true; }
};

/** The test gain plug-in under another name, in this test's HOME: a VST3 bundle (with
    its library renamed to match, as the format looks for it) or a VST2 library. */
juce::File copyOfTestGain (const juce::String& fileName)
{
    // A fresh directory for each copy, so the same name can be copied more than once without
    // collision.
    const auto dir = testHome().getChildFile ("renamed").getNonexistentChildFile ("copy", {});
    dir.createDirectory();
    const auto target = dir.getChildFile (fileName);

    if (target.hasFileExtension ("vst3"))
    {
        juce::File (VARNIBOX_ARTEFACT_VbxTestGain_VST3).copyDirectoryTo (target);
        const auto binaries = target.getChildFile ("Contents/x86_64-linux");
        // The library inside Contents/x86_64-linux takes the bundle's name, e.g. Varnibox.vst3
        // holds Varnibox.so.
        binaries.getChildFile ("VbxTestGain.so").moveFileTo (binaries.getChildFile (target.getFileNameWithoutExtension() + ".so"));
    }
    else
    {
        juce::File (VARNIBOX_ARTEFACT_VbxTestGain_VST).copyFileTo (target);
    }

    return target;
}

TEST_F (RelayboxEndToEnd, TheBridgedFormatFindsOnlyWhatCannotLoadInProcess)
{
    switchBridgeLogOn();

    {
        auto format = makeBridgedVST3PluginFormat (options());
        juce::OwnedArray<juce::PluginDescription> found;
        // The real bridged format finds nothing for a plug-in that loads in process.
        format->findAllTypesForFile (found, VARNIBOX_ARTEFACT_VbxTestGain_VST3);
        EXPECT_TRUE (found.isEmpty()) << "the ordinary format serves it";

        format->findAllTypesForFile (found, "/somewhere/QuadrixThing.vst3");
        EXPECT_TRUE (found.isEmpty());
        EXPECT_TRUE (bridgeLogHas ("checking /somewhere/QuadrixThing.vst3 forBridgedVST3"));
        EXPECT_TRUE (BridgeLauncher::runningChildren().isEmpty()) << "no bridge was needed";
    }

    // With an inner format that loads nothing, every file looks as if only the bridge can load it.
    BridgedPluginFormat format ("BridgedVST3", std::make_unique<NothingLoadsHere>(), options());
    juce::OwnedArray<juce::PluginDescription> found;

    // Real plug-in files named like our own deliverables are never bridged, whatever the case.
    for (const auto& own : { copyOfTestGain ("Varnibox.vst3"), copyOfTestGain ("VARNIBOXSYNTH.vst3"),
                             copyOfTestGain ("VarniboxSynth.so"),
                             copyOfTestGain ("Varnibox.vst3").getChildFile ("Contents/x86_64-linux/Varnibox.so") })
    {
        ASSERT_TRUE (own.exists()) << own.getFullPathName();
        format.findAllTypesForFile (found, own.getFullPathName());
        EXPECT_TRUE (found.isEmpty()) << own.getFullPathName();
    }

    EXPECT_TRUE (BridgeLauncher::runningChildren().isEmpty()) << "no bridge was asked";

    // A name that only contains a product name is someone else's plug-in.
    format.findAllTypesForFile (found, copyOfTestGain ("VarniboxDelay.vst3").getFullPathName());
    ASSERT_EQ (found.size(), 1);
    EXPECT_EQ (found[0]->name, "VbxTestGain");
    found.clear();

    format.findAllTypesForFile (found, VARNIBOX_ARTEFACT_VbxTestGain_VST3);
    ASSERT_EQ (found.size(), 1);
    EXPECT_EQ (found[0]->pluginFormatName, "BridgedVST3");
    EXPECT_EQ (found[0]->name, "VbxTestGain");
    EXPECT_TRUE (bridgeLogHas ("successfully added BridgedVST3 VbxTestGain"));

    format.findAllTypesForFile (found, "/no/such/plugin.vst3");
    // found still holds the previous entry, so a size of 1 means the missing file added nothing.
    EXPECT_EQ (found.size(), 1);
    EXPECT_TRUE (bridgeLogHas ("not added"));

    // Creating from a description the bridge cannot load reports no instance, before returning.
    juce::PluginDescription missing;
    missing.pluginFormatName = "BridgedVST3";
    missing.fileOrIdentifier = "/no/such/plugin.vst3";
    juce::AudioPluginFormatManager manager;
    manager.addFormat (makeBridgedVST3PluginFormat (options()).release());
    // Set beforehand; only the null result is checked.
    juce::String error = "unset";
    auto created = manager.createPluginInstance (missing, sampleRateHz, 256, error);
    EXPECT_EQ (created, nullptr);
}

TEST_F (RelayboxEndToEnd, OurOwnPluginNamedByAListOrASavedNetworkIsNotBridged)
{
    // Described as bridged, as a list or a network saved before the scan refused it does.
    const auto own = copyOfTestGain ("Varnibox.vst3");
    // Scanned in process from the own-named copy, then marked as bridged.
    auto description = bridged (inProcessDescription (own.getFullPathName().toRawUTF8()));
    ASSERT_EQ (description.fileOrIdentifier, own.getFullPathName());

    QuadrixFilter filter (Edition::effect());
    auto& graph = filter.getFilterGraph();
    juce::StringArray errors;
    graph.setErrorReporter ([&errors] (const juce::String& title, const juce::String&) { errors.add (title); });

    // Refused when the cell is filled, with one error of the given title.
    EXPECT_TRUE (graph.addPluginToCell (description, 2, 5) == nullptr);
    EXPECT_EQ (errors.joinIntoString ("|"), "Couldn't create plugin");

    juce::XmlElement network ("FILTERGRAPH");
    auto* node = network.createNewChildElement ("FILTER");
    node->setAttribute ("uid", 40);
    node->addChildElement (description.createXml().release());
    // A saved network with one FILTER holding the description; restoring it must create no node.
    graph.restoreFromXml (network);
    EXPECT_TRUE (graph.findNodeByName (description.name) == nullptr);

    EXPECT_TRUE (BridgeLauncher::runningChildren().isEmpty()) << "no bridge was asked";
}

} // namespace
} // namespace varnibox::test
