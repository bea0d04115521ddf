// The node process operation: send mixing with the latency-aligned dry signal, the play
// head moved back by the input latency, bypass and suspension.

#include "tests/engine/GraphTestProcessors.h"

#include "engine/NodeProcessOp.h"

#include <cmath>

namespace varnibox::test
{
namespace
{

// The node property key through which the graph reads a node's send amount.
const juce::Identifier sendAmountId ("sendAmount");

// Values are (i % 512 + 1) / 8, from 0.125 to 64. These and the scaled sums the tests compare are
// exact in float.
double eighths (int, int i) { return (double) ((i % 512) + 1) / 8.0; }

/** In -> P -> Out on both channels, P = a delay of `latency` times 2. */
struct SendRig : GraphRig
{
    // P doubles its input and delays it by latency. A void sendAmount leaves the property unset.
    SendRig (int latency, juce::var sendAmount)
    {
        TestProcessorOptions o;
        o.latency = latency;
        o.gain = 2.0f;
        auto& p = add (o, &node);
        processor = &p;
        if (! sendAmount.isVoid())
            graph.getNodeForId (node)->properties.set (sendAmountId, sendAmount);

        for (int ch = 0; ch < 2; ++ch)
        {
            connect (audioIn, ch, node, ch);
            connect (node, ch, audioOut, ch);
        }
    }

    NodeID node;
    TestProcessor* processor = nullptr;
};

//==============================================================================
struct SendCase
{
    const char* name;
    juce::var sendAmount;   // void: no property
    int latency, blockSize;
    double wetShare;        // the expected output is (1 + wetShare) * x[n - latency]
};

class NodeProcessOpSend : public ::testing::TestWithParam<SendCase> {};

// With send amount s, the output is s * 2x[n - latency] + (1 - s) * x[n - latency], which equals
// (1 + s) * x[n - latency]. For s = 0.25, that is 0.5x + 0.75x = 1.25x. A missing property behaves
// like s = 1.
TEST_P (NodeProcessOpSend, MixesWetAndLatencyAlignedDry)
{
    const auto& tc = GetParam();
    SendRig rig (tc.latency, tc.sendAmount);
    rig.prepare (48000.0, tc.blockSize);

    const auto in = makeSignal (2, 512, eighths);
    const auto out = rig.render (in, tc.blockSize);

    for (int i = 0; i < 512; ++i)
    {
        const auto x = i >= tc.latency ? eighths (0, i - tc.latency) : 0.0;
        ASSERT_EQ (out.getSample (0, i), (float) ((1.0 + tc.wetShare) * x)) << "sample " << i;
        ASSERT_EQ (out.getSample (1, i), out.getSample (0, i)) << "sample " << i;
    }

    // The processor is called once per block, even when a send amount of 0 makes its output
    // unused.
    EXPECT_EQ ((int) rig.processor->calls.size(), 512 / tc.blockSize);   // the processor always runs
}

INSTANTIATE_TEST_SUITE_P (Table, NodeProcessOpSend, ::testing::Values (
    SendCase { "absent",            juce::var(), 16, 64, 1.0 },
    SendCase { "one",               1.0,         16, 64, 1.0 },
    SendCase { "zeroGivesDelayedDry", 0.0,       64, 64, 0.0 },
    SendCase { "quarterNoLatency",  0.25,         0, 64, 0.25 },
    SendCase { "halfAcrossBlocks",  0.5,         64, 32, 0.5 }),
    [] (const auto& info) { return std::string (info.param.name); });

// The send amount drops from 1 to 0.5 before the block at sample 256, so the gain changes from 2
// to 1.5 exactly there. The dry path, unused while the node was fully wet, must already hold the
// last 64 input samples at that point. Otherwise samples 256 to 319 would lack their dry half.
TEST (NodeProcessOpSend, NewSendAmountTakesEffectWithoutAGap)
{
    SendRig rig (64, 1.0);
    rig.prepare (48000.0, 32);

    const auto in = makeSignal (2, 512, eighths);
    juce::AudioBuffer<float> out (2, 512);
    juce::MidiBuffer midi;

    for (int start = 0; start < 512; start += 32)
    {
        if (start == 256)
        {
            rig.graph.getNodeForId (rig.node)->properties.set (sendAmountId, 0.5);
            rig.graph.triggerAsyncUpdate();
            rig.rebuild();
        }

        juce::AudioBuffer<float> block (2, 32);
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom (ch, 0, in, ch, start, 32);
        rig.graph.processBlock (block, midi);
        for (int ch = 0; ch < 2; ++ch)
            out.copyFrom (ch, start, block, ch, 0, 32);
    }

    for (int i = 64; i < 512; ++i)
        ASSERT_EQ (out.getSample (0, i), (float) ((i < 256 ? 2.0 : 1.5) * eighths (0, i - 64))) << i;
}

TEST (NodeProcessOpSend, RebuildKeepsLatencyCompensationRunning)
{
    // In -> D(100) -> N and In -> N; an unrelated edit rebuilds while the impulse is
    // still inside the compensating delay line.
    GraphRig rig;
    NodeID d, n, spare;
    // D delays by 100, so N's direct input from In has to be delayed by 100 as well. The impulse
    // at 70 reaches N at 170 on both paths, and the two copies sum to 2.
    rig.add ({ 2, 2, false, false, 100 }, &d);
    rig.add ({ 2, 2 }, &n);
    rig.connect (rig.audioIn, 0, d, 0);
    rig.connect (d, 0, n, 0);
    rig.connect (rig.audioIn, 0, n, 0);
    rig.connect (n, 0, rig.audioOut, 0);
    rig.prepare (48000.0, 64);

    const auto in = makeSignal (2, 320, [] (int, int i) { return i == 70 ? 1.0 : 0.0; });
    juce::AudioBuffer<float> out (2, 320);
    juce::MidiBuffer midi;

    for (int start = 0; start < 320; start += 64)
    {
        if (start == 128)
        {
            // At sample 128 the impulse has entered the compensation line but not yet left it. The
            // rebuild must carry the line's contents into the new graph, or the direct-path copy
            // at 170 would be lost.
            rig.add ({ 2, 2 }, &spare);
            rig.rebuild();
        }

        juce::AudioBuffer<float> block (2, 64);
        block.copyFrom (0, 0, in, 0, start, 64);
        block.clear (1, 0, 64);
        rig.graph.processBlock (block, midi);
        out.copyFrom (0, start, block, 0, 0, 64);
    }

    for (int i = 0; i < 320; ++i)
        ASSERT_EQ (out.getSample (0, i), i == 170 ? 2.0f : 0.0f) << i;
}

TEST (NodeProcessOpSend, OutputsWithoutInputHaveNoDryPart)
{
    // The filler leaves 1000s in buffers that the instrument's outputs reuse.
    GraphRig rig;
    NodeID filler, instrument;
    // Filler has no inputs, two outputs and a constant 1000, and is connected to nothing.
    // Instrument outputs 0.25 with a send amount of 0.5. Since instrument has no inputs, the
    // expected 0.125 is 0.5 * 0.25 with no dry term. Any leftover 1000s in a reused buffer would
    // show up in the output.
    rig.add ({ 0, 2, false, false, 0, 1.0f, 1000.0f }, &filler);
    rig.add ({ 0, 2, false, false, 0, 1.0f, 0.25f }, &instrument);
    rig.graph.getNodeForId (instrument)->properties.set (sendAmountId, 0.5);
    rig.connect (instrument, 0, rig.audioOut, 0);
    rig.connect (instrument, 1, rig.audioOut, 1);
    rig.prepare();

    const auto out = rig.render (makeSignal (2, 128, ramp), 64);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ (out.getSample (ch, i), 0.125f) << ch << " " << i;
}

TEST (NodeProcessOpSend, MixingLeavesInputOnlyChannelsAlone)
{
    // N's input-only channel 2 is the source's own buffer, which M reads afterwards.
    GraphRig rig;
    NodeID n, m;
    // N has four inputs and two outputs, so its channels 2 and 3 are input-only. Input 0 feeds
    // both N's channel 2 and M. Output 0 therefore checks that N's mixing left that shared signal
    // untouched before M read it.
    rig.add ({ 4, 2 }, &n);
    rig.add ({ 1, 1 }, &m);
    rig.graph.getNodeForId (n)->properties.set (sendAmountId, 0.5);
    rig.connect (rig.audioIn, 0, n, 2);
    rig.connect (rig.audioIn, 1, n, 0);
    rig.connect (rig.audioIn, 0, m, 0);
    rig.connect (m, 0, rig.audioOut, 0);
    rig.connect (n, 0, rig.audioOut, 1);
    rig.prepare();

    const auto in = makeSignal (2, 128, ramp);
    const auto out = rig.render (in, 64);
    for (int i = 0; i < 128; ++i)
    {
        ASSERT_EQ (out.getSample (0, i), in.getSample (0, i)) << i;
        ASSERT_EQ (out.getSample (1, i), in.getSample (1, i)) << i;     // 0.5 wet + 0.5 dry of a pass-through
    }
}

//==============================================================================
juce::AudioPlayHead::PositionInfo hostPosition (double ppq, bool playing, bool looping)
{
    // At 120 bpm and 48 kHz, one beat lasts 24000 samples, and the loop runs from beat 4 to beat
    // 8.
    juce::AudioPlayHead::PositionInfo p;
    p.setBpm (120.0);
    p.setPpqPosition (ppq);
    p.setTimeInSamples (1'000'000);
    p.setTimeInSeconds (1'000'000 / 48000.0);
    p.setIsPlaying (playing);
    p.setIsLooping (looping);
    p.setLoopPoints (juce::AudioPlayHead::LoopPoints { 4.0, 8.0 });
    return p;
}

struct ShiftCase
{
    const char* name;
    juce::AudioPlayHead::PositionInfo position;
    int inputLatency;
    double nodeRate;
    int factor;
    double ppq;
    juce::int64 samples;
    double seconds;
};

class NodeProcessOpPlayHeadShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P (NodeProcessOpPlayHeadShift, MovesThePositionBackByTheInputLatency)
{
    const auto& tc = GetParam();
    auto p = tc.position;
    // Worked cases: 480 samples at 48 kHz is 0.01 s, or 0.02 beats, so 4.01 becomes 3.99. At 192
    // kHz with factor 4, the same 480 samples become 120 host samples, 0.0025 s and 0.005 beats.
    // When playing and looping, a result before the loop start moves forward by the 4-beat loop,
    // so 3.99 becomes 7.99, plus 96000 samples and 2 s. A rate of 0 leaves the position unchanged.
    shiftPositionByInputLatency (p, tc.inputLatency, tc.nodeRate, tc.factor);

    EXPECT_NEAR (*p.getPpqPosition(), tc.ppq, 1.0e-9);
    EXPECT_EQ (*p.getTimeInSamples(), tc.samples);
    EXPECT_NEAR (*p.getTimeInSeconds(), tc.seconds, 1.0e-9);
    EXPECT_EQ (*p.getBpm(), 120.0);     // everything else as the host said
    EXPECT_EQ (p.getIsPlaying(), tc.position.getIsPlaying());
}

const double hostSeconds = 1'000'000 / 48000.0;

INSTANTIATE_TEST_SUITE_P (Table, NodeProcessOpPlayHeadShift, ::testing::Values (
    ShiftCase { "basic",       hostPosition (4.01, true,  false), 480, 48000.0, 1, 3.99, 1'000'000 - 480, hostSeconds - 0.01 },
    ShiftCase { "loopWraps",   hostPosition (4.01, true,  true),  480, 48000.0, 1, 7.99, 1'000'000 - 480 + 96000, hostSeconds - 0.01 + 2.0 },
    ShiftCase { "notLooping",  hostPosition (4.01, true,  false), 480, 48000.0, 1, 3.99, 1'000'000 - 480, hostSeconds - 0.01 },
    ShiftCase { "notPlaying",  hostPosition (4.01, false, true),  480, 48000.0, 1, 3.99, 1'000'000 - 480, hostSeconds - 0.01 },
    ShiftCase { "insideLoop",  hostPosition (5.00, true,  true),  480, 48000.0, 1, 4.98, 1'000'000 - 480, hostSeconds - 0.01 },
    ShiftCase { "oversampled", hostPosition (4.01, true,  true),  480, 192000.0, 4, 4.005, 1'000'000 - 120, hostSeconds - 0.0025 },
    ShiftCase { "oversampledWrap", hostPosition (4.001, true, true), 480, 192000.0, 4, 7.996, 1'000'000 - 120 + 96000, hostSeconds - 0.0025 + 2.0 },
    ShiftCase { "noRate",      hostPosition (4.01, true,  true),  480, 0.0, 1, 4.01, 1'000'000, hostSeconds }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (NodeProcessOpPlayHeadShift, UnsetFieldsStayUnset)
{
    juce::AudioPlayHead::PositionInfo p;
    p.setTimeInSamples (1000);
    // Only the sample time is set, so it alone is shifted, 1000 - 480 = 520. The call reports that
    // it applied a shift.
    EXPECT_TRUE (shiftPositionByInputLatency (p, 480, 48000.0, 1));
    EXPECT_EQ (*p.getTimeInSamples(), 520);
    EXPECT_FALSE (p.getPpqPosition().hasValue());
    EXPECT_FALSE (p.getTimeInSeconds().hasValue());
}

/** In -> D(latency) -> R -> Out, R with its own play head. */
struct PlayHeadRig : GraphRig
{
    explicit PlayHeadRig (int latency)
    {
        NodeID d;
        add ({ 2, 2, false, false, latency }, &d);
        recorder = &add ({}, &r);
        connect (audioIn, 0, d, 0);
        connect (d, 0, r, 0);
        connect (r, 0, audioOut, 0);
    }

    TestProcessor* recorder = nullptr;
    NodeID r;
};

// During the call, the recorder sees a lent play head whose position is 480 samples earlier. After
// the call, its own head is restored. The graph also records the node's input latency of 480 as a
// node property.
TEST (NodeProcessOpPlayHead, NodeSeesAShiftedHeadDuringTheCallAndItsOwnAfter)
{
    MyAudioPlayHead host;
    host.setPosition (hostPosition (4.01, true, false));

    PlayHeadRig rig (480);
    rig.recorder->setPlayHead (&host);
    rig.prepare (48000.0, 64);
    rig.render (makeSignal (2, 64, ramp), 64);

    ASSERT_EQ (rig.recorder->calls.size(), 1u);
    const auto& call = rig.recorder->calls[0];
    EXPECT_NE (call.playHead, &host);
    ASSERT_TRUE (call.position.hasValue());
    EXPECT_NEAR (*call.position->getPpqPosition(), 3.99, 1.0e-9);
    EXPECT_EQ (*call.position->getTimeInSamples(), 1'000'000 - 480);
    EXPECT_EQ (rig.recorder->getPlayHead(), &host);
    EXPECT_EQ ((int) rig.graph.getNodeForId (rig.r)->properties["inputLatency"], 480);
}

// With no input latency, the node keeps the host head. With no head set at all, nothing is lent
// and the head stays null.
TEST (NodeProcessOpPlayHead, WithoutInputLatencyOrPlayHeadNothingIsLent)
{
    MyAudioPlayHead host;
    {
        PlayHeadRig rig (0);
        rig.recorder->setPlayHead (&host);
        rig.prepare();
        rig.render (makeSignal (2, 64, ramp), 64);
        EXPECT_EQ (rig.recorder->calls.at (0).playHead, &host);
    }
    {
        PlayHeadRig rig (480);
        rig.prepare();
        rig.render (makeSignal (2, 64, ramp), 64);
        EXPECT_EQ (rig.recorder->calls.at (0).playHead, nullptr);
        EXPECT_EQ (rig.recorder->getPlayHead(), nullptr);
    }
}

// A suspended node is not called and contributes no dry part even with a send amount of 0.5, so
// the output is silent. Its own play head is left unchanged.
TEST (NodeProcessOpPlayHead, SuspendedNodeIsSilentNotCalledAndKeepsItsHead)
{
    MyAudioPlayHead host;
    PlayHeadRig rig (480);
    rig.recorder->setPlayHead (&host);
    rig.graph.getNodeForId (rig.r)->properties.set (sendAmountId, 0.5);
    rig.prepare();
    rig.recorder->suspendProcessing (true);

    const auto out = rig.render (makeSignal (2, 1024, ramp), 64);
    EXPECT_EQ (out.getMagnitude (0, 0, 1024), 0.0f);
    EXPECT_TRUE (rig.recorder->calls.empty());
    EXPECT_EQ (rig.recorder->getPlayHead(), &host);
}

//==============================================================================
struct BypassCallCase
{
    const char* name;
    bool hasParameter;
    float parameterValue;
    bool flag;
    bool expectBypassedCall;
};

class NodeProcessOpBypass : public ::testing::TestWithParam<BypassCallCase> {};

TEST_P (NodeProcessOpBypass, CallsTheBypassedVariantWhenTheNodeIsBypassed)
{
    const auto& tc = GetParam();
    GraphRig rig;
    TestProcessorOptions o;
    o.bypassParameter = tc.hasParameter;
    NodeID id;
    auto& p = rig.add (o, &id);
    rig.connect (rig.audioIn, 0, id, 0);
    rig.connect (id, 0, rig.audioOut, 0);
    // The cases show the rule: when the processor has a bypass parameter, the parameter's value
    // decides, so 0.5 bypasses even with the flag clear and 0 does not bypass even with the flag
    // set. Without a parameter, the flag decides.
    rig.graph.getNodeForId (id)->setBypassed (tc.flag);
    if (tc.hasParameter)
        p.bypass->setValueNotifyingHost (tc.parameterValue);

    rig.prepare();
    rig.render (makeSignal (2, 128, ramp), 64);

    // 128 samples in blocks of 64 gives exactly two calls.
    ASSERT_EQ (p.calls.size(), 2u);
    for (const auto& c : p.calls)
        EXPECT_EQ (c.bypassed, tc.expectBypassedCall);
}

INSTANTIATE_TEST_SUITE_P (Table, NodeProcessOpBypass, ::testing::Values (
    BypassCallCase { "flagWithoutParameter", false, 0.0f, true,  true  },
    BypassCallCase { "parameterHalf",        true,  0.5f, false, true  },
    BypassCallCase { "parameterZero",        true,  0.0f, true,  false },
    BypassCallCase { "neither",              false, 0.0f, false, false }),
    [] (const auto& info) { return std::string (info.param.name); });

} // namespace
} // namespace varnibox::test
