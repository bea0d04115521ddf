// The bridged instance's block exchange against a fake bridge that serves (or breaks)
// the audio pipe: processed audio and MIDI come back exactly, and any broken transfer
// leaves the block as it came in, for good, within the deadline, with its reason logged.

#include "outofprocess/bridge/AudioPipeBlock.h"
#include "outofprocess/bridge/BridgePluginInstance.h"
#include "tests/outofprocess/BridgeClientTestRig.h"
#include "tests/outofprocess/FakeBridge.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace varnibox
{
namespace
{

using Clock = std::chrono::steady_clock;
using test::FakeBridge;

// Channel c gets frequency factor c + 1 and sample i uses i + 1, so no channel starts at zero and
// every channel differs from the others; a swapped or shifted channel fails the exact comparison.
juce::AudioBuffer<float> sine (int channels, int samples, float amplitude)
{
    juce::AudioBuffer<float> b (channels, samples);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            b.setSample (c, i, amplitude * std::sin (0.05f * (float) (i + 1) * (float) (c + 1)));

    return b;
}

// Compares exactly, not within a tolerance, and walks only a's channels and samples, so b must be
// at least as large. Multiplying by a power-of-two scale such as 0.5 or 2 is exact in float, which
// lets exact equality hold after a gain.
bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, float scale = 1.0f)
{
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (a.getSample (c, i) != b.getSample (c, i) * scale)
                return false;
    return true;
}

// Uses an empty description and the fake's client options, then prepares at 48 kHz with blockSize
// as the largest block the pipe is set up for.
std::unique_ptr<BridgePluginInstance> prepared (FakeBridge& fake, int blockSize)
{
    juce::PluginDescription d;
    auto instance = std::make_unique<BridgePluginInstance> (d, "/fake/FakePlug", fake.clientOptions());
    instance->prepareToPlay (48000.0, blockSize);
    return instance;
}

TEST (BridgeAudioPipe, AudioAndMidiComeBackExactlyAsTheBridgeMadeThem)
{
    FakeBridge fake;
    fake.gain = 0.5f;
    auto instance = prepared (fake, 64);
    // After prepare, the pipe must be open before any block is sent.
    ASSERT_FALSE (instance->hasAudioPipeFailed());

    for (int block = 0; block < 4; ++block)
    {
        const auto input = sine (2, 64, 0.8f);
        auto buffer = input;
        juce::MidiBuffer midi;

        // Only block 1 carries MIDI: a note-on at 3, a 6-byte SysEx at 10 and a note-off at 63,
        // the block's last sample. The other blocks check that empty MIDI also survives.
        if (block == 1)
        {
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
            const juce::uint8 sysex[] = { 0xf0, 0x7d, 1, 2, 3, 0xf7 };
            midi.addEvent (sysex, 6, 10);
            midi.addEvent (juce::MidiMessage::noteOff (2, 61), 63);
        }

        // Keeps the raw storage, so the check after the block covers positions, sizes and bytes
        // all at once.
        const auto sent = midi.data;
        instance->processBlock (buffer, midi);

        EXPECT_TRUE (sameSamples (buffer, input, 0.5f)) << "block " << block;
        EXPECT_EQ (midi.data, sent) << "the fake returns the MIDI storage as it came";
    }

    // Each of the four blocks went over the pipe exactly once.
    EXPECT_EQ (fake.blocksServed.load(), 4);
}

TEST (BridgeAudioPipe, EveryNoteOffBehindAnOverLongSysExBurstArrives)
{
    test::switchBridgeLogOn();
    FakeBridge fake;
    // With 2054-byte records, sent = 1572864 / 2054 = 765 SysEx events, about 1.5 MiB, spread over
    // the first 496 samples.
    constexpr int blockSize = 512, sent = 1536 * 1024 / test::sysExRecordBytes;
    auto instance = prepared (fake, blockSize);

    // Notes end all through the block and after the burst, one by a note-on of velocity 0.
    auto midi = test::manySysEx (sent, blockSize - 16);
    juce::MidiBuffer noteOffs;

    for (int i = 0; i < 16; ++i)
    {
        // Channels run through 1 to 16. The sixth message is a note-on of velocity 0 and must be
        // kept like any note-off.
        const auto off = i == 5 ? juce::MidiMessage::noteOn (1, 40 + i, (juce::uint8) 0) : juce::MidiMessage::noteOff (1 + i % 16, 40 + i);
        // The first eight land at 0, 60, ..., 420, inside the burst. The rest land at 504 to 511,
        // after the burst's last position, which is below 496.
        const int position = i < 8 ? i * 60 : blockSize - 16 + i;
        midi.addEvent (off, position);
        noteOffs.addEvent (off, position);
    }

    auto buffer = sine (2, blockSize, 0.5f);
    instance->processBlock (buffer, midi);
    ASSERT_FALSE (instance->hasAudioPipeFailed());

    // The fake returns what it got: everything that arrived, in time order.
    juce::MidiBuffer arrivedOffs;
    int arrivedSysEx = 0, lastPosition = 0;

    for (const auto m : midi)
    {
        EXPECT_GE (m.samplePosition, lastPosition);
        lastPosition = m.samplePosition;

        // Tells the 2048-byte SysEx messages from the 3-byte note messages.
        if (m.numBytes > 3)
            ++arrivedSysEx;
        else
            arrivedOffs.addEvent (m.data, m.numBytes, m.samplePosition);
    }

    // Compares the storage byte for byte, so each note message must keep its content and its
    // sample position.
    EXPECT_TRUE (arrivedOffs.data == noteOffs.data) << "every note-off, none moved";
    // Each note record takes 9 bytes (4 for position, 2 for size, 3 of data), so the 16 of them
    // reserve 144 bytes. Whole SysEx records then fill what is left of the limit.
    const int keptSysEx = (AudioPipeBlock::maxMidiBytes - 16 * 9) / test::sysExRecordBytes;
    EXPECT_EQ (arrivedSysEx, keptSysEx);
    // The drop count is the sent events minus those kept. The line is written off the audio
    // thread, so the test pumps for up to 3 s.
    EXPECT_TRUE (test::pumpUntil ([&] { return test::bridgeLogHas ("dropped " + juce::String (sent - keptSysEx) + " MIDI events over the audio pipe's limit"); }, 3000))
        << test::bridgeLogTexts().joinIntoString ("\n");
}

// A double-precision block must not reach the fake: the sample stays 0.25 and no block is served.
TEST (BridgeAudioPipe, DoublePrecisionBlocksAreLeftAlone)
{
    FakeBridge fake;
    auto instance = prepared (fake, 64);
    juce::AudioBuffer<double> buffer (2, 64);
    buffer.clear();
    buffer.setSample (0, 5, 0.25);
    juce::MidiBuffer midi;
    instance->processBlock (buffer, midi);
    EXPECT_EQ (buffer.getSample (0, 5), 0.25);
    EXPECT_EQ (fake.blocksServed.load(), 0);
}

// One fault the fake injects into the pipe, with the log line the instance must write for it. The
// name becomes the test's name.
struct PipeFaultCase
{
    const char* name;
    FakeBridge::PipeMode mode;
    const char* logLine;
    bool midiUntouched;       // false: the block's MIDI is not checked
};

class BridgeAudioPipeFault : public ::testing::TestWithParam<PipeFaultCase> {};

TEST_P (BridgeAudioPipeFault, PassesTheBlockThroughForGoodWithinTheDeadline)
{
    test::switchBridgeLogOn();
    FakeBridge fake;
    // The fake is set 1500 ms late, more than the 1200 ms bound checked below. A block held up by
    // it therefore fails only if a single deadline covers the whole transfer.
    fake.pipeMode = GetParam().mode;
    fake.lateByMs = 1500;
    auto instance = prepared (fake, 64);

    const auto input = sine (2, 64, 0.6f);
    juce::MidiBuffer midiIn;
    midiIn.addEvent (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 90), 7);

    auto buffer = input;
    auto midi = midiIn;
    const auto started = Clock::now();
    instance->processBlock (buffer, midi);
    // Times the whole processBlock call, from the first write to the last read.
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - started).count();

    EXPECT_TRUE (instance->hasAudioPipeFailed());
    // The scale is 1, so the buffer must equal the input exactly, with no gain and no partial
    // output.
    EXPECT_TRUE (sameSamples (buffer, input)) << "never what half a transfer left behind";
    EXPECT_LT (tookMs, 1200) << "one deadline, not one per field";

    // Every case listed sets this flag; it lets a case leave the returned MIDI unchecked.
    if (GetParam().midiUntouched)
    {
        EXPECT_EQ (midi.data, midiIn.data);
    }

    // Later blocks pass through at once and touch the pipe no more.
    const int served = fake.blocksServed.load();
    // After a failure, each block must come back unchanged within 5 ms. The served count staying
    // the same shows the pipe is no longer used.
    for (int i = 0; i < 3; ++i)
    {
        auto again = input;
        auto againMidi = midiIn;
        const auto t = Clock::now();
        instance->processBlock (again, againMidi);
        EXPECT_LT (std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - t).count(), 5);
        EXPECT_TRUE (sameSamples (again, input));
        EXPECT_EQ (againMidi.data, midiIn.data);
    }
    EXPECT_EQ (fake.blocksServed.load(), served);

    // The line comes from the instance's sender thread, not the audio thread.
    EXPECT_TRUE (test::pumpUntil ([&] { return test::bridgeLogHas (GetParam().logLine); }, 2000))
        << test::bridgeLogTexts().joinIntoString ("\n");
    // A broken pipe shows the same status text as a lost connection.
    EXPECT_EQ (instance->getStatusText(), "Lost bridged connection...");
}

// Both write-side faults expect the same channel-0 write line. The name lambda turns each case's
// name into its test name.
INSTANTIATE_TEST_SUITE_P (Faults, BridgeAudioPipeFault, ::testing::Values (
    PipeFaultCase { "BridgeGoneBeforeTheBlock", FakeBridge::PipeMode::closeBeforeBlock, "couldn't write audio data for chan 0", true },
    PipeFaultCase { "BridgeStallsAfterChannel0", FakeBridge::PipeMode::stallAfterFirstChannel, "couldn't write audio data for chan 0", true },
    PipeFaultCase { "OutputLate", FakeBridge::PipeMode::lateOutput, "failure to read channel 0", true },
    PipeFaultCase { "HugeMidiCount", FakeBridge::PipeMode::hugeMidiCount, "failure to read midi size", true },
    PipeFaultCase { "MalformedMidi", FakeBridge::PipeMode::malformedMidi, "failure to read midi data", true }),
    [] (const auto& info) { return std::string (info.param.name); });

// With noPipe, the instance is created but its pipe already counts as failed after prepare. The
// block and its note-on pass through untouched.
TEST (BridgeAudioPipe, APipeThatNeverOpenedIsNeverTouched)
{
    FakeBridge fake;
    fake.pipeMode = FakeBridge::PipeMode::noPipe;
    auto instance = prepared (fake, 64);
    ASSERT_TRUE (instance->isCreated());
    ASSERT_TRUE (instance->hasAudioPipeFailed());

    const auto input = sine (2, 64, 0.3f);
    auto buffer = input;
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 1), 0);
    const auto midiBefore = midi.data;
    instance->processBlock (buffer, midi);
    EXPECT_TRUE (sameSamples (buffer, input));
    EXPECT_EQ (midi.data, midiBefore);
}

// A 128-sample block exceeds the prepared 64. It passes through unchanged without failing the
// pipe. The next 64-sample block coming back at gain 2 shows the pipe was left with no half-sent
// transfer.
TEST (BridgeAudioPipe, ABlockLargerThanPreparedPassesThroughAndKeepsThePipeInStep)
{
    FakeBridge fake;
    fake.gain = 2.0f;
    auto instance = prepared (fake, 64);

    const auto big = sine (2, 128, 0.2f);
    auto buffer = big;
    juce::MidiBuffer midi;
    instance->processBlock (buffer, midi);
    EXPECT_TRUE (sameSamples (buffer, big));
    EXPECT_FALSE (instance->hasAudioPipeFailed());

    const auto normal = sine (2, 64, 0.2f);
    buffer = normal;
    instance->processBlock (buffer, midi);
    EXPECT_TRUE (sameSamples (buffer, normal, 2.0f));
}

} // namespace
} // namespace varnibox
