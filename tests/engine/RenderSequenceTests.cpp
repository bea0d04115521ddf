// Rendering: connection gains, latency compensation, the reported latency, long blocks,
// feedback loops and the two sample types.

#include "tests/engine/GraphTestProcessors.h"

#include <cmath>

namespace varnibox::test
{
namespace
{

/** Values with a full mantissa, so that "bit for bit" means something. */
double irregular (int channel, int i) { return std::sin (0.37 * i + 1.3 * channel) * 0.8; }

//==============================================================================
struct GainCase
{
    // Used as the instantiation suffix and, through the name generator lambda, as the reported
    // test name, so it must be a valid gtest name.
    const char* name;
    // Adds nodes and connections to a fresh rig; the test calls it before prepare, so every
    // connection exists when the rig is prepared.
    std::function<void (GraphRig&)> wire;
    // Returns the expected sample for one output channel from input channels 0 and 1 at the same
    // index; gains are applied in float inside it, as in 0.5f * (float) x0, because the comparison
    // is exact and a double product could round differently.
    std::function<double (int channel, double x0, double x1)> expected;
};

class RenderSequenceGains : public ::testing::TestWithParam<GainCase> {};

TEST_P (RenderSequenceGains, OutputIsTheGainWeightedSum)
{
    const auto& tc = GetParam();
    GraphRig rig;
    tc.wire (rig);
    rig.prepare (48000.0, 64);

    // The irregular values give the unity case meaning: any extra multiply or rounding changes low
    // mantissa bits and the exact comparison fails.
    const auto in = makeSignal (2, 200, irregular);
    const auto out = rig.render (in, 64);

    // Both channels are checked at every sample, so a channel that should stay silent must be
    // exactly 0, not merely small.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < in.getNumSamples(); ++i)
            ASSERT_EQ (out.getSample (ch, i), (float) tc.expected (ch, in.getSample (0, i), in.getSample (1, i)))
                << "channel " << ch << " sample " << i;
}

INSTANTIATE_TEST_SUITE_P (Table, RenderSequenceGains, ::testing::Values (
    GainCase { "unityIsBitExact",
               [] (GraphRig& r) { r.connect (r.audioIn, 0, r.audioOut, 0); },
               [] (int ch, double x0, double) { return ch == 0 ? x0 : 0.0; } },
    GainCase { "half",
               [] (GraphRig& r) { r.connect (r.audioIn, 0, r.audioOut, 0, 0.5f); },
               [] (int ch, double x0, double) { return ch == 0 ? (double) (0.5f * (float) x0) : 0.0; } },
    GainCase { "negativeInverts",
               [] (GraphRig& r) { r.connect (r.audioIn, 1, r.audioOut, 1, -1.0f); },
               [] (int ch, double, double x1) { return ch == 1 ? -x1 : 0.0; } },
    GainCase { "twoSourcesHalfAndUnity",
               [] (GraphRig& r) { r.connect (r.audioIn, 0, r.audioOut, 0, 0.5f); r.connect (r.audioIn, 1, r.audioOut, 0, 1.0f); },
               [] (int ch, double x0, double x1) { return ch == 0 ? (double) (0.5f * (float) x0 + (float) x1) : 0.0; } },
    GainCase { "scaledBranchLeavesTheOtherUnscaled",
               [] (GraphRig& r)
               {
                   // Two one-in, one-out nodes take the same source at different gains; the
                   // expectation keeps channel 1 at x0, so a gain on one connection must not scale
                   // the other branch's copy of that signal.
                   NodeID n1, n2;
                   r.add ({ 1, 1 }, &n1);
                   r.add ({ 1, 1 }, &n2);
                   r.connect (r.audioIn, 0, n1, 0, 0.5f);
                   r.connect (r.audioIn, 0, n2, 0, 1.0f);
                   r.connect (n1, 0, r.audioOut, 0);
                   r.connect (n2, 0, r.audioOut, 1);
               },
               [] (int ch, double x0, double) { return ch == 0 ? (double) (0.5f * (float) x0) : x0; } }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
template <typename T>
juce::AudioBuffer<T> renderDiamond (GraphRig& rig, NodeID& n)
{
    // The fifth option is the node's latency: d adds 100 samples and n adds 7, so a unit impulse
    // at sample 10 reaches the output at 10 + 100 + 7 = 117.
    NodeID d;
    rig.add ({ 2, 2, false, false, 100 }, &d);
    rig.add ({ 2, 2, false, false, 7 }, &n);

    // Each channel forms a diamond: the input reaches n both through d and directly, so the direct
    // edge needs 100 samples of compensation for both copies to land on one sample and sum to 2.
    for (int ch = 0; ch < 2; ++ch)
    {
        rig.connect (rig.audioIn, ch, d, ch);
        rig.connect (d, ch, n, ch);
        rig.connect (rig.audioIn, ch, n, ch);
        rig.connect (n, ch, rig.audioOut, ch);
    }

    // Only the double instantiation switches precision, and it does so before prepare, so both
    // renders build the same graph and differ only in sample type.
    if constexpr (std::is_same_v<T, double>)
        rig.graph.setProcessingPrecision (juce::AudioProcessor::doublePrecision);

    rig.prepare (48000.0, 64);
    return rig.render (makeSignal<T> (2, 256, [] (int, int i) { return i == 10 ? 1.0 : 0.0; }), 64);
}

TEST (RenderSequenceLatency, DiamondAlignsBothPathsToOneImpulse)
{
    GraphRig rig;
    NodeID n;
    const auto out = renderDiamond<float> (rig, n);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < out.getNumSamples(); ++i)
            ASSERT_EQ (out.getSample (ch, i), i == 117 ? 2.0f : 0.0f) << "channel " << ch << " sample " << i;

    // inputLatency on n is the delay its inputs are aligned to, the 100-sample path through d; the
    // graph's own report adds n's 7 to give 107.
    EXPECT_EQ ((int) rig.graph.getNodeForId (n)->properties["inputLatency"], 100);
    EXPECT_EQ (rig.graph.getLatencySamples(), 107);
}

TEST (RenderSequenceLatency, DoublePrecisionMatchesSingle)
{
    GraphRig single, twice;
    NodeID n1, n2;
    // Two separate rigs, since precision is set per graph before prepare; the 1e-6 tolerance
    // covers float versus double arithmetic, while an impulse misplaced by one sample would differ
    // by 2.
    const auto a = renderDiamond<float> (single, n1);
    const auto b = renderDiamond<double> (twice, n2);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            ASSERT_NEAR (a.getSample (ch, i), b.getSample (ch, i), 1.0e-6) << i;

    EXPECT_EQ (single.graph.getNodeForId (n1)->properties["inputLatency"],
               twice.graph.getNodeForId (n2)->properties["inputLatency"]);
}

//==============================================================================
struct LatencyReportCase
{
    const char* name;
    // expected is (pathLatency + outputNodeLatency) / factor in integer division, as each table
    // row shows.
    int pathLatency, factor, outputNodeLatency, expected;
};

class RenderSequenceLatencyReport : public ::testing::TestWithParam<LatencyReportCase> {};

TEST_P (RenderSequenceLatencyReport, IsTheOutputLatencyDividedByTheFactor)
{
    const auto& tc = GetParam();
    GraphRig rig (true);
    NodeID d;
    rig.add ({ 2, 2, false, false, tc.pathLatency }, &d);
    rig.connect (rig.audioIn, 0, d, 0);
    rig.connect (d, 0, rig.audioOut, 0);
    // The output node's own latency counts toward the report together with the path's.
    rig.graph.getNodeForId (rig.audioOut)->getProcessor()->setLatencySamples (tc.outputNodeLatency);
    rig.graph.getNodeForId (rig.midiOut)->getProcessor()->setLatencySamples (1000);   // never counts
    rig.graph.oversamplingFactor = tc.factor;
    rig.prepare();
    EXPECT_EQ (rig.graph.getLatencySamples(), tc.expected);
}

// Worked rows: 7 / 4 truncates to 1, and (10 + 40) / 4 = 12.5 truncates to 12.
INSTANTIATE_TEST_SUITE_P (Table, RenderSequenceLatencyReport, ::testing::Values (
    LatencyReportCase { "tenByFour",           10, 4,  0,  2 },
    LatencyReportCase { "tenByOne",            10, 1,  0, 10 },
    LatencyReportCase { "sevenByFourTruncates", 7, 4,  0,  1 },
    LatencyReportCase { "outputNodeOwn",        0, 4, 40, 10 },
    LatencyReportCase { "pathPlusOutputNode",  10, 4, 40, 12 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (RenderSequenceLatency, ListenersHearOfAChangeOnce)
{
    struct Listener : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        // Counts only notifications that flag a latency change; other change details are ignored.
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override { latencyChanges += d.latencyChanged ? 1 : 0; }
        int latencyChanges = 0;
    } listener;

    GraphRig rig;
    NodeID d;
    rig.add ({ 2, 2, false, false, 30 }, &d);
    rig.connect (rig.audioIn, 0, d, 0);
    rig.connect (d, 0, rig.audioOut, 0);
    rig.graph.addListener (&listener);

    // prepare establishes the 30-sample latency, the one change expected; the three rebuilds after
    // it leave 30 in place and must not notify again.
    rig.prepare();
    for (int i = 0; i < 3; ++i)
        rig.graph.buildRenderingSequence();

    EXPECT_EQ (listener.latencyChanges, 1);
    rig.graph.removeListener (&listener);
}

TEST (RenderSequenceLatency, AnInputOnlyNodeAfterTheOutputDoesNotSetTheLatency)
{
    GraphRig rig;
    NodeID d, analyser;
    rig.add ({ 2, 2, false, false, 10 }, &d);
    rig.add ({ 2, 0, false, false, 30 }, &analyser);    // added last, so it runs after the output
    rig.connect (rig.audioIn, 0, d, 0);
    rig.connect (d, 0, rig.audioOut, 0);
    // The analyser shares the input but has no outputs; its 30 samples must not raise the report
    // above d's 10 on the path to the output.
    rig.connect (rig.audioIn, 0, analyser, 0);
    rig.prepare();
    EXPECT_EQ (rig.graph.getLatencySamples(), 10);
}

TEST (RenderSequenceLatency, MonoSpreadIntoASinkIsDelayedOnce)
{
    // Three output channels: channels 0 and 1 both carry input 0, channel 2 a 50-sample
    // path, so both spread channels need the same 50-sample compensation.
    struct ThreeOutGraph : Graph
    {
        // Three discrete output channels let two of them carry the same input channel while the
        // third carries the delayed path.
        ThreeOutGraph() : Graph (BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                                  .withOutput ("Output", juce::AudioChannelSet::discreteChannels (3), true)) {}
    } graph;

    const auto in = graph.addNode (std::make_unique<IO> (IO::audioInputNode))->nodeID;
    const auto out = graph.addNode (std::make_unique<IO> (IO::audioOutputNode))->nodeID;
    const auto d = graph.addNode (std::make_unique<TestProcessor> (TestProcessorOptions { 2, 2, false, false, 50 }))->nodeID;
    ASSERT_TRUE (graph.addConnection ({ { in, 0 }, { out, 0 } }));
    // Input channel 0 feeds output channels 0 and 1; d's 50 samples on channel 2 mean both need
    // compensation taken from the same source.
    ASSERT_TRUE (graph.addConnection ({ { in, 0 }, { out, 1 } }));
    ASSERT_TRUE (graph.addConnection ({ { in, 1 }, { d, 0 } }));
    ASSERT_TRUE (graph.addConnection ({ { d, 0 }, { out, 2 } }));
    // Prepared at 32 samples, so the five 32-sample blocks below give 160 output samples.
    graph.prepareToPlay (48000.0, 32);

    // The impulse is on channel 0 at sample 3 of the first block only; the buffer is cleared after
    // each block, so later blocks feed silence and only delayed samples come out.
    auto buffer = makeSignal (3, 32, [] (int ch, int i) { return ch == 0 && i == 3 ? 1.0 : 0.0; });
    juce::AudioBuffer<float> output (3, 160);
    juce::MidiBuffer midi;

    // processBlock works in place on buffer, so each block's result is copied into output at block
    // * 32 before clearing.
    for (int block = 0; block < 5; ++block)
    {
        graph.processBlock (buffer, midi);
        for (int ch = 0; ch < 3; ++ch)
            output.copyFrom (ch, block * 32, buffer, ch, 0, 32);
        buffer.clear();
    }

    // The impulse must appear once at 3 + 50 = 53 on both channels; compensating the shared source
    // twice would put it at 103, still inside the 160 samples checked.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 160; ++i)
            ASSERT_EQ (output.getSample (ch, i), i == 53 ? 1.0f : 0.0f) << "channel " << ch << " sample " << i;
}

//==============================================================================
TEST (RenderSequenceChunks, LongBlockRunsInPreparedSizedChunksWithMidiMoved)
{
    GraphRig rig (true);
    TestProcessorOptions o;
    o.acceptsMidi = o.producesMidi = true;
    NodeID rec, d;
    // The recorder logs each call's sample count and MIDI, so the chunking can be checked from
    // inside; d behind it adds 100 samples of latency.
    auto& recorder = rig.add (o, &rec);
    rig.add ({ 2, 2, false, false, 100 }, &d);
    rig.connect (rig.midiIn, Graph::midiChannelIndex, rec, Graph::midiChannelIndex);
    rig.connect (rec, Graph::midiChannelIndex, rig.midiOut, Graph::midiChannelIndex);
    rig.connect (rig.audioIn, 0, rec, 0);
    rig.connect (rec, 0, d, 0);
    rig.connect (d, 0, rig.audioOut, 0);
    rig.prepare (48000.0, 64);

    // One 293-sample store holds a ramp of (i + 1) / 8, and two views over it are processed in
    // turn as consecutive blocks of 193 and 100.
    auto block = makeSignal (2, 193 + 100, [] (int, int i) { return (double) (i + 1) / 8.0; });
    auto first = juce::AudioBuffer<float> (block.getArrayOfWritePointers(), 2, 0, 193);
    juce::MidiBuffer midi;
    // Note-ons at 0, 70 and 192 land at a chunk start, inside a chunk and in the last one-sample
    // chunk.
    for (int pos : { 0, 70, 192 })
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), pos);

    rig.graph.processBlock (first, midi);

    std::vector<int> sizes;
    for (const auto& c : recorder.calls)
        sizes.push_back (c.numSamples);
    // With 64 prepared, 193 samples run as 64 + 64 + 64 + 1.
    EXPECT_EQ (sizes, (std::vector<int> { 64, 64, 64, 1 }));

    // Positions become chunk-relative: 70 is 70 - 64 = 6 in chunk 1, and 192 is 192 - 3 * 64 = 0
    // in chunk 3.
    const std::vector<std::pair<int, int>> expectedMidi { { 0, 0 }, { 1, 6 }, { 3, 0 } };   // (chunk, position)
    std::vector<std::pair<int, int>> actualMidi;
    for (size_t chunk = 0; chunk < recorder.calls.size(); ++chunk)
        for (int e = 0; e < recorder.calls[chunk].numMidiEvents; ++e)
            actualMidi.emplace_back ((int) chunk, recorder.midiPositions[(size_t) (recorder.calls[chunk].firstMidiEvent + e)]);
    EXPECT_EQ (actualMidi, expectedMidi);

    // The MIDI that came out of the chunks is handed back at block positions.
    std::vector<int> returned;
    for (const auto meta : midi)
        returned.push_back (meta.samplePosition);
    EXPECT_EQ (returned, (std::vector<int> { 0, 70, 192 }));

    // The delayed ramp runs on across the chunk borders, and into the next block.
    auto second = juce::AudioBuffer<float> (block.getArrayOfWritePointers(), 2, 193, 100);
    // Channel 0 of the second view continues the ramp from index 193.
    for (int i = 0; i < 100; ++i)
        second.setSample (0, i, (float) (193 + i + 1) / 8.0f);
    juce::MidiBuffer none;
    rig.graph.processBlock (second, none);

    // Channel 0 must read the input shifted by 100: sample 100 holds 1/8, and sample 292 holds
    // 193/8, the input of sample 192, which crosses from the first block into the second.
    for (int i = 0; i < 293; ++i)
        ASSERT_EQ (block.getSample (0, i), i < 100 ? 0.0f : (float) (i - 100 + 1) / 8.0f) << i;
}

//==============================================================================
TEST (RenderSequenceRobustness, FeedbackLoopRendersAndTheLateInputIsSilent)
{
    GraphRig rig;
    NodeID a, b;
    // Default options; the checks show a passing input 0 straight through to output 0.
    auto& pa = rig.add ({}, &a);
    rig.add ({}, &b);
    ASSERT_TRUE (rig.connect (rig.audioIn, 0, a, 0));
    ASSERT_TRUE (rig.connect (a, 0, b, 0));
    // b feeds back into a's input 1, closing a loop from a through b back to a.
    ASSERT_TRUE (rig.connect (b, 0, a, 1));
    ASSERT_TRUE (rig.connect (a, 0, rig.audioOut, 0));
    ASSERT_TRUE (rig.connect (a, 1, rig.audioOut, 1));
    rig.prepare();

    const auto in = makeSignal (2, 256, ramp);
    const auto out = rig.render (in, 64);

    // Output channel 1 carries a's channel 1, fed only by the loop, so it must stay exactly 0
    // while channel 0 matches the input.
    for (int i = 0; i < 256; ++i)
    {
        ASSERT_EQ (out.getSample (0, i), in.getSample (0, i)) << i;
        ASSERT_EQ (out.getSample (1, i), 0.0f) << i;
    }

    // Every call sees silence on input 1, so the loop's data never arrives late in a later block
    // either.
    for (const auto& c : pa.calls)
        EXPECT_EQ (c.inputPeak[1], 0.0f);
}

TEST (RenderSequenceRobustness, UnfedInputOfASinkReadsSilence)
{
    GraphRig rig;
    NodeID filler, sink;
    // The 1000 left in the buffers is what an unfed input would read if it were not cleared.
    rig.add ({ 0, 2, false, false, 0, 1.0f, 1000.0f }, &filler);   // leaves 1000s in the pool
    auto& s = rig.add ({ 2, 0 }, &sink);
    rig.connect (filler, 0, rig.audioOut, 0);
    rig.connect (filler, 1, sink, 0);
    rig.prepare();
    rig.render (makeSignal (2, 128, ramp), 64);

    // Without this check an empty call list would let the loop below pass without checking
    // anything.
    ASSERT_FALSE (s.calls.empty());
    for (const auto& c : s.calls)
    {
        // Input 0 is fed from filler's channel 1 and shows 1000; input 1 has no connection and
        // must be exactly 0 despite the leftover 1000s.
        EXPECT_EQ (c.inputPeak[0], 1000.0f);
        EXPECT_EQ (c.inputPeak[1], 0.0f);
    }
}

} // namespace
} // namespace varnibox::test
