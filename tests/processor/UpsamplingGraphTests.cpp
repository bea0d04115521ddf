// The oversampled network: preparation at 2^n times the host rate, latency, audio through
// the up- and down-sampling, MIDI timing, the tempo play head and checked settings.

#include "tests/processor/EngineTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace varnibox::test
{
namespace
{

// The host's rate; every oversampled expectation is a multiple of it, so at 8x the nodes are
// prepared at 384000.
constexpr double hostRate = 48000.0;
// The host's block; at 16x one host block reaches the nodes as 4096 samples.
constexpr int hostBlock = 256;

// Builds one filter with a probe inserted in its graph. The destructor destroys the filter before
// resetting the stores, the reverse of the order the constructor sets them up.
struct Rig
{
    Rig()
    {
        resetStores();
        filter = std::make_unique<QuadrixFilter> (Edition::effect());
        // The rig does not own the probe. The tests read what it recorded: prepared rate and
        // block, largest block, prepare and release counts, note-on positions and the last play
        // head position.
        probe = insertProbe (*filter);
    }

    ~Rig()
    {
        filter.reset();
        ProcessStores::resetForTests();
    }

    // Offline settings are joined by setNonRealtime (true), while the realtime branch sets only
    // the realtime pair. All settings come before prepareToPlay so the first prepare already uses
    // them, and the message pump lets work queued on the message thread finish.
    void prepare (int factor, bool fir, bool offline)
    {
        if (offline)
        {
            filter->setOfflineOversampling (factor);
            filter->setUseOfflineFIROversampling (fir);
            filter->setNonRealtime (true);
        }
        else
        {
            filter->setRealtimeOversampling (factor);
            filter->setUseRealtimeFIROversampling (fir);
        }
        filter->prepareToPlay (hostRate, hostBlock);
        pumpMessages (20);
    }

    // Processes a copy of the input in place, in consecutive slices of blockSize, with a shorter
    // last slice: 300 samples in blocks of 256 go as 256 then 44. The MIDI buffer is cleared
    // before each slice, so events the filter hands back never reach the next one.
    juce::AudioBuffer<float> render (const juce::AudioBuffer<float>& input, int blockSize)
    {
        juce::AudioBuffer<float> out (input);
        juce::MidiBuffer midi;
        for (int start = 0; start < out.getNumSamples(); start += blockSize)
        {
            // This constructor refers to the channel memory of out at the offset instead of
            // copying it, so processing the slice writes straight into out.
            juce::AudioBuffer<float> block (out.getArrayOfWritePointers(), out.getNumChannels(), start,
                                            juce::jmin (blockSize, out.getNumSamples() - start));
            midi.clear();
            filter->processBlock (block, midi);
        }
        return out;
    }

    // Read at the output node, latency is counted in oversampled samples, which is why the tests
    // compare it with the host figure times the factor.
    int outputNodeLatency()
    {
        return findIONode (*filter, AudioProcessorGraph::AudioGraphIOProcessor::audioOutputNode)->getProcessor()->getLatencySamples();
    }

    std::unique_ptr<QuadrixFilter> filter;
    ProbeProcessor* probe = nullptr;
};

// The amplitude is 0.5, and the + ch inside the sine shifts channel 1 by one radian. At 200 Hz and
// 48 kHz one cycle takes 240 samples.
juce::AudioBuffer<float> makeSine (int samples, double hz)
{
    juce::AudioBuffer<float> b (2, samples);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < samples; ++i)
            b.setSample (ch, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * hz * i / hostRate + ch));
    return b;
}

/** The latency the host sees, in host samples. Up to 16x it is what JUCE 7.0.5's half-band
    oversamplers report when set to whole samples (IIR 4, 6, 6, 6 and FIR 49, 61, 65, 67 for
    one to four stages). Above 16x a second oversampler runs at 16 times the host rate, so its
    own figure (IIR 4 and 6, FIR 49 and 61 for one and two stages) counts a sixteenth, and the
    sum is topped up to the next whole host sample: 6.25, 6.375, 70.06 and 70.81. */
int expectedLatency (int factor, bool fir)
{
    struct Row { int factor, iir, fir; };
    // Worked from the rule above. At 1x nothing is resampled, so the latency is 0. At 32x IIR it
    // is 6 plus 4/16, which is 6.25 and rounds up to 7. At 32x FIR it is 67 plus 49/16, which is
    // 70.06 and rounds up to 71.
    constexpr Row rows[] = { { 1, 0, 0 }, { 2, 4, 49 }, { 4, 6, 61 }, { 8, 6, 65 }, { 16, 6, 67 }, { 32, 7, 71 }, { 64, 7, 71 } };

    for (const auto& r : rows)
        if (r.factor == factor)
            return fir ? r.fir : r.iir;

    // The failure is non-fatal, and -1 matches no real latency, so the comparisons that follow
    // fail visibly as well.
    ADD_FAILURE() << "no expected latency for " << factor << "x";
    return -1;
}

//==============================================================================
struct Setting { int factor; bool fir; bool offline; };

std::string nameOf (const ::testing::TestParamInfo<Setting>& info)
{
    // Gives names such as "16xFIRRealtime". Each Setting in the list below gets a distinct name.
    return std::to_string (info.param.factor) + (info.param.fir ? "xFIR" : "xIIR") + (info.param.offline ? "Offline" : "Realtime");
}

class Oversampled : public ::testing::TestWithParam<Setting> {};

TEST_P (Oversampled, NodesRunAtTheFactorAndTheHostSeesTheOversamplersLatency)
{
    const auto [factor, fir, offline] = GetParam();
    Rig rig;
    rig.prepare (factor, fir, offline);

    EXPECT_DOUBLE_EQ (rig.probe->preparedRate, hostRate * factor);
    EXPECT_EQ (rig.probe->preparedBlock, hostBlock * factor);
    EXPECT_EQ (rig.filter->getSampleRate(), hostRate) << "the host keeps seeing its own rate";

    const int latency = expectedLatency (factor, fir);
    // At 4x FIR, for example, the host sees 61 samples and the output node sees 244.
    EXPECT_EQ (rig.outputNodeLatency(), latency * factor);
    EXPECT_EQ (rig.filter->getLatencySamples(), latency);

    juce::AudioBuffer<float> block (2, hostBlock);
    block.clear();
    juce::MidiBuffer midi;
    rig.filter->processBlock (block, midi);
    // A single host block must reach the nodes whole, scaled by the factor, not split.
    EXPECT_EQ (rig.probe->largestBlock, hostBlock * factor);
}

TEST_P (Oversampled, ASineComesOutDelayedByTheReportedLatency)
{
    const auto [factor, fir, offline] = GetParam();
    Rig rig;
    rig.prepare (factor, fir, offline);

    // The signal runs 24 blocks, 6144 samples, which is 25.6 cycles of the sine.
    const auto input = makeSine (hostBlock * 24, 200.0);
    const auto output = rig.render (input, hostBlock);
    const int latency = rig.filter->getLatencySamples();

    double errorEnergy = 0.0, signalEnergy = 0.0;
    for (int ch = 0; ch < 2; ++ch)
    {
        // Starts after 8 blocks (2048 samples). That is far past the largest latency of 71 and the
        // filters' settling, and it keeps i - latency from going below zero.
        for (int i = hostBlock * 8; i < input.getNumSamples(); ++i)
        {
            const double out = output.getSample (ch, i);
            ASSERT_TRUE (std::isfinite (out)) << "sample " << i;
            const double expected = input.getSample (ch, i - latency);
            errorEnergy += (out - expected) * (out - expected);
            signalEnergy += expected * expected;
        }
    }

    // Both channels are summed. A limit of -40 dB means the error energy stays under a
    // ten-thousandth of the signal energy.
    const double errorDb = 10.0 * std::log10 (errorEnergy / signalEnergy);
    EXPECT_LT (errorDb, -40.0) << "latency " << latency;
}

TEST_P (Oversampled, AnImpulseComesOutOnceAtTheReportedLatency)
{
    const auto [factor, fir, offline] = GetParam();
    Rig rig;
    rig.prepare (factor, fir, offline);

    juce::AudioBuffer<float> input (2, hostBlock * 8);
    input.clear();
    // The impulse lands at 529, in the middle of the third block, away from any block edge.
    const int impulseAt = hostBlock * 2 + 17;
    input.setSample (0, impulseAt, 1.0f);
    input.setSample (1, impulseAt, 1.0f);

    const auto output = rig.render (input, hostBlock);
    const int latency = rig.filter->getLatencySamples();

    // Only channel 0 is searched. The strict > keeps the earliest sample when two peaks are equal.
    int peakAt = 0;
    for (int i = 0; i < output.getNumSamples(); ++i)
        if (std::abs (output.getSample (0, i)) > std::abs (output.getSample (0, peakAt)))
            peakAt = i;

    // The IIR filters' phase is not linear: their impulse response peaks a sample late.
    const int tolerance = fir ? 0 : 1;
    // At 2x IIR, for example, the peak is expected at 529 + 4 = 533, give or take one sample.
    EXPECT_NEAR (peakAt, impulseAt + latency, tolerance);
    EXPECT_GT (std::abs (output.getSample (0, peakAt)), 0.5f);

    // Once: nothing of note far from the peak.
    for (int i = 0; i < output.getNumSamples(); ++i)
    {
        // Anything more than 64 samples from the peak counts as a second arrival or as ringing,
        // and must stay below 0.01.
        if (std::abs (i - peakAt) > 64)
        {
            ASSERT_LT (std::abs (output.getSample (0, i)), 0.01f) << "sample " << i;
        }
    }
}

// Factors above 16 are tried only offline, matching the realtime cap of 16 and the offline cap of
// 64 in the factor table below.
INSTANTIATE_TEST_SUITE_P (Settings, Oversampled, ::testing::Values (
    Setting { 1, false, false },
    Setting { 2, false, false }, Setting { 2, true, false },
    Setting { 4, false, false },
    Setting { 8, false, false },
    Setting { 16, false, false }, Setting { 16, true, false },
    Setting { 32, false, true }, Setting { 32, true, true },
    Setting { 64, false, true }, Setting { 64, true, true }), nameOf);

//==============================================================================
TEST (UpsamplingGraph, ABlockLongerThanPreparedIsRenderedInPieces)
{
    Rig rig;
    // 4x FIR, so the latency is 61 host samples.
    rig.prepare (4, true, false);
    const int latency = rig.filter->getLatencySamples();

    const auto input = makeSine (hostBlock * 16, 200.0);
    // Slices are 512 host samples, twice the prepared block. At 4x that would be 2048 samples at
    // the nodes, but they must never see more than the 1024 they were prepared for.
    const auto output = rig.render (input, hostBlock * 2);

    EXPECT_LE (rig.probe->largestBlock, hostBlock * 4);
    // Starts at 1024 to skip the latency and the settling. The tolerance is absolute, not
    // relative.
    for (int i = hostBlock * 4; i < input.getNumSamples(); ++i)
        ASSERT_NEAR (output.getSample (0, i), input.getSample (0, i - latency), 0.01f) << "sample " << i;
}

TEST (UpsamplingGraph, MidiKeepsItsTimeAtEveryFactor)
{
    Rig rig;
    rig.prepare (8, false, false);

    juce::AudioBuffer<float> block (2, hostBlock);
    block.clear();
    juce::MidiBuffer midi;
    // Host position 200 must reach the nodes at 1600 at 8x, and the event must leave the filter
    // again at 200.
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 200);
    rig.filter->processBlock (block, midi);

    ASSERT_EQ (rig.probe->noteOnPositions.size(), 1u);
    EXPECT_EQ (rig.probe->noteOnPositions[0], 200 * 8);

    ASSERT_EQ (midi.getNumEvents(), 1);
    EXPECT_EQ ((*midi.begin()).samplePosition, 200) << "back at its host position on the way out";
}

//==============================================================================
TEST (UpsamplingGraph, SwitchingToOfflinePreparesWithTheOfflineSettingsAndTellsListeners)
{
    Rig rig;
    rig.prepare (2, false, false);
    rig.filter->setOfflineOversampling (32);

    // Change broadcasts are delivered later on the message thread, which is why the counts are
    // read only after pumping.
    struct Counter : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
        int count = 0;
    } counter;
    rig.filter->addChangeListener (&counter);

    const int preparesBefore = rig.probe->prepareCount;
    rig.filter->setNonRealtime (true);
    pumpMessages (50);
    EXPECT_EQ (counter.count, 1);
    EXPECT_DOUBLE_EQ (rig.probe->preparedRate, hostRate * 32);
    EXPECT_GT (rig.probe->prepareCount, preparesBefore);

    const int preparesOffline = rig.probe->prepareCount;
    rig.filter->setNonRealtime (true);
    // No pumping happens here, so a prepare triggered by the repeated flag would show up in the
    // count straight away.
    EXPECT_EQ (rig.probe->prepareCount, preparesOffline) << "an unchanged flag does nothing";

    counter.count = 0;
    rig.filter->setNonRealtime (false);
    pumpMessages (50);
    EXPECT_EQ (counter.count, 0);
    EXPECT_DOUBLE_EQ (rig.probe->preparedRate, hostRate * 2);

    rig.filter->removeChangeListener (&counter);
}

TEST (UpsamplingGraph, RealtimeSettersPrepareOnlyOnAChange)
{
    Rig rig;
    rig.prepare (2, false, false);

    const int prepares = rig.probe->prepareCount;
    // Both values equal the current settings, so neither setter may prepare.
    rig.filter->setRealtimeOversampling (2);
    rig.filter->setUseRealtimeFIROversampling (false);
    EXPECT_EQ (rig.probe->prepareCount, prepares);

    rig.filter->setRealtimeOversampling (4);
    // The change prepares at once, not suspended and with no pumping, so the new rate of 192000 is
    // checked immediately.
    EXPECT_FALSE (rig.filter->isSuspended());
    EXPECT_DOUBLE_EQ (rig.probe->preparedRate, hostRate * 4);

    const int releases = rig.probe->releaseCount;
    rig.filter->setUseRealtimeFIROversampling (true);
    EXPECT_FALSE (rig.filter->isSuspended());
    // Switching IIR to FIR keeps the factor at 4 but still releases the nodes and prepares them
    // again, and the latency becomes 61.
    EXPECT_GT (rig.probe->releaseCount, releases);
    EXPECT_EQ (rig.filter->getLatencySamples(), expectedLatency (4, true));
}

// The requested factor, then what it must become under the realtime cap (16) and under the offline
// cap (64).
struct FactorCase { int requested; int realtime; int offline; };

class UntrustedFactor : public ::testing::TestWithParam<FactorCase> {};

TEST_P (UntrustedFactor, BecomesALegalPowerOfTwoThatTheNodesRunAt)
{
    const auto c = GetParam();
    // From the table: 0 and -1 give 1, 3 gives 2, 24 gives 16, and 1000 gives 16 or 64 depending
    // on the cap.
    EXPECT_EQ (UpsamplingAudioProcessorGraph::sanitiseFactor (c.requested, 16), c.realtime);
    EXPECT_EQ (UpsamplingAudioProcessorGraph::sanitiseFactor (c.requested, 64), c.offline);

    Rig rig;
    // Prepared before the setter is called, so the setter itself has to prepare, and the rate is
    // checked without pumping.
    rig.filter->prepareToPlay (hostRate, hostBlock);
    rig.filter->setRealtimeOversampling (c.requested);
    EXPECT_EQ (rig.filter->getRealtimeOversampling(), c.realtime);
    EXPECT_DOUBLE_EQ (rig.probe->preparedRate / hostRate, (double) c.realtime);

    rig.filter->setOfflineOversampling (c.requested);
    rig.filter->setNonRealtime (true);      // prepared on the message thread
    EXPECT_EQ (rig.filter->getOfflineOversampling(), c.offline);
    // The offline prepare happens on the message thread, so this pumps until the factor in force
    // matches or the limit runs out. ASSERT stops the test there, before any block is processed.
    ASSERT_TRUE (pumpUntil ([&] { return rig.filter->getFactorInForce() == c.offline; }, 5000));
    EXPECT_DOUBLE_EQ (rig.probe->preparedRate / hostRate, (double) c.offline);

    juce::AudioBuffer<float> block (2, hostBlock);
    block.clear();
    juce::MidiBuffer midi;
    rig.filter->processBlock (block, midi);
    EXPECT_EQ (rig.probe->largestBlock, hostBlock * c.offline);
}

INSTANTIATE_TEST_SUITE_P (Table, UntrustedFactor, ::testing::Values (
    FactorCase { 0, 1, 1 }, FactorCase { -1, 1, 1 }, FactorCase { 3, 2, 2 },
    FactorCase { 24, 16, 16 }, FactorCase { 1000, 16, 64 }));

TEST (UpsamplingGraph, AnUntrustedTempoRatioFallsBackToOne)
{
    // Rejected inputs are NaN, both infinities, a negative, zero, 1e39 (beyond float's range) and
    // 101.
    for (double bad : { std::nan (""), HUGE_VAL, -HUGE_VAL, -1.0, 0.0, 1.0e39, 101.0 })
        EXPECT_EQ (UpsamplingAudioProcessorGraph::sanitiseTempoRatio (bad), 1.0f) << bad;

    EXPECT_EQ (UpsamplingAudioProcessorGraph::sanitiseTempoRatio (1.5), 1.5f);
    EXPECT_EQ (UpsamplingAudioProcessorGraph::sanitiseTempoRatio (0.005), 0.005f);
}

//==============================================================================
class FakeHostPlayHead : public juce::AudioPlayHead
{
public:
    // Returning an empty optional stands for a host that gives no position.
    juce::Optional<PositionInfo> getPosition() const override { return position; }
    juce::Optional<PositionInfo> position;
};

struct TempoCase { const char* name; bool hostGivesPosition; double hostBpm; double ratio; double expectedBpm; };

class TempoRatio : public ::testing::TestWithParam<TempoCase> {};

TEST_P (TempoRatio, ReachesTheNodesThroughTheSharedPlayHead)
{
    const auto c = GetParam();
    Rig rig;
    rig.prepare (2, false, false);

    FakeHostPlayHead host;
    if (c.hostGivesPosition)
    {
        juce::AudioPlayHead::PositionInfo p;
        p.setBpm (c.hostBpm);
        p.setPpqPosition (12.5);
        p.setTimeInSamples (96000);
        p.setIsPlaying (true);
        host.position = p;
    }
    rig.filter->setPlayHead (&host);
    rig.filter->setTempoRatio (c.ratio);

    juce::AudioBuffer<float> block (2, hostBlock);
    block.clear();
    juce::MidiBuffer midi;
    rig.filter->processBlock (block, midi);

    ASSERT_TRUE (rig.probe->lastPosition.hasValue());
    const auto& seen = *rig.probe->lastPosition;
    EXPECT_DOUBLE_EQ (*seen.getBpm(), c.expectedBpm);
    // Numerator 4 is expected even though the fake host never sets a time signature.
    EXPECT_EQ (seen.getTimeSignature()->numerator, 4);

    if (c.hostGivesPosition)
    {
        EXPECT_DOUBLE_EQ (*seen.getPpqPosition(), 12.5);
        EXPECT_EQ (*seen.getTimeInSamples(), 96000);
        EXPECT_TRUE (seen.getIsPlaying());
    }

    rig.filter->setPlayHead (nullptr);
}

// 100 × 1.5 = 150. With ratio 0.005 the 0.5 BPM product is not passed on and the nodes see 120.
// With no host position the ratio scales 120, giving 180.
INSTANTIATE_TEST_SUITE_P (Table, TempoRatio, ::testing::Values (
    TempoCase { "Scaled",             true,  100.0, 1.5,   150.0 },
    TempoCase { "TooSlowGives120",    true,  100.0, 0.005, 120.0 },
    TempoCase { "NoHostPosition",     false, 0.0,   1.5,   180.0 },
    TempoCase { "NoHostPositionOne",  false, 0.0,   1.0,   120.0 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (UpsamplingGraph, NodesSeeTheLastPublishedPositionOnceTheHostPlayHeadIsGone)
{
    Rig rig;
    rig.prepare (1, false, false);

    FakeHostPlayHead host;
    juce::AudioPlayHead::PositionInfo p;
    p.setBpm (90.0);
    p.setTimeInSamples (4800);
    host.position = p;

    juce::AudioBuffer<float> block (2, hostBlock);
    juce::MidiBuffer midi;

    rig.filter->setPlayHead (&host);
    rig.filter->processBlock (block, midi);
    // After the host play head is removed, the second block must still give the nodes 90 BPM and
    // time 4800 from the first block.
    rig.filter->setPlayHead (nullptr);
    rig.filter->processBlock (block, midi);

    ASSERT_TRUE (rig.probe->hadPlayHead);
    EXPECT_DOUBLE_EQ (*rig.probe->lastPosition->getBpm(), 90.0);
    EXPECT_EQ (*rig.probe->lastPosition->getTimeInSamples(), 4800);
}

TEST (UpsamplingGraph, NodesHaveThePlayHeadBeforeTheHostGivesOne)
{
    Rig rig;
    rig.prepare (1, false, false);

    juce::AudioBuffer<float> block (2, hostBlock);
    juce::MidiBuffer midi;
    // No play head has been set, yet the nodes must still receive a position at 120 BPM.
    rig.filter->processBlock (block, midi);

    ASSERT_TRUE (rig.probe->lastPosition.hasValue());
    EXPECT_DOUBLE_EQ (*rig.probe->lastPosition->getBpm(), 120.0);
}

//==============================================================================
class KeyboardMerge : public ::testing::TestWithParam<std::pair<juce::AudioProcessor::WrapperType, bool>> {};

TEST_P (KeyboardMerge, HappensOnlyInTheStandaloneProgram)
{
    const auto [wrapper, expectNote] = GetParam();
    // Only the processor constructed next, the rig's filter, takes this wrapper type. Resetting it
    // straight afterwards keeps later rigs undefined.
    juce::AudioProcessor::setTypeOfNextNewPlugin (wrapper);
    Rig rig;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    rig.prepare (2, false, false);

    // Notes played on keyboardState reach the nodes at processBlock only when the wrapper is
    // Standalone.
    rig.filter->keyboardState.noteOn (1, 60, 1.0f);
    juce::AudioBuffer<float> block (2, hostBlock);
    juce::MidiBuffer midi;
    rig.filter->processBlock (block, midi);

    EXPECT_EQ (rig.probe->noteOnPositions.size(), expectNote ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P (Wrappers, KeyboardMerge, ::testing::Values (
    std::make_pair (juce::AudioProcessor::wrapperType_Standalone, true),
    std::make_pair (juce::AudioProcessor::wrapperType_VST3, false)));

} // namespace
} // namespace varnibox::test
