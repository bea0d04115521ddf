// Steady-state rendering must not allocate, whatever block lengths the host sends.

#include "tests/engine/GraphTestProcessors.h"

#include "tests/support/AllocationCounter.h"

namespace varnibox::test
{
namespace
{

// Builds one graph that combines gains, a latency-compensated parallel path, send amounts with and
// without latency, a node with a play head and input latency, MIDI through a node and a
// single-precision node. It renders a fixed list of block lengths once to warm up, then three more
// times while an AllocationCounter is live, and expects no allocation. T selects the buffer type;
// for double, the graph is also switched to double precision before it is prepared.
template <typename T>
void expectNoAllocationWhileRendering()
{
    GraphRig rig (true);
    MyAudioPlayHead host;
    host.setPosition ([]
    {
        juce::AudioPlayHead::PositionInfo p;
        p.setBpm (120.0);
        p.setPpqPosition (4.0);
        p.setTimeInSamples (48000);
        p.setIsPlaying (true);
        p.setIsLooping (true);
        p.setLoopPoints (juce::AudioPlayHead::LoopPoints { 4.0, 8.0 });
        return p;
    }());

    // Gains, a compensated parallel path, send amounts with and without latency, a node with
    // input latency and a play head, MIDI through a node, and a single-precision node.
    TestProcessorOptions midiNode;
    midiNode.acceptsMidi = midiNode.producesMidi = true;
    TestProcessorOptions singleOnly;
    singleOnly.doublePrecision = false;

    NodeID a, d, n, r, s;
    rig.add ({}, &a);
    // Positional options: 2 ins, 2 outs, no MIDI, latency 32. The direct In -> n path, with gain
    // -1, therefore has to be delayed by 32 to meet d's output.
    rig.add ({ 2, 2, false, false, 32 }, &d);
    rig.add ({}, &n);
    rig.add (midiNode, &r).setPlayHead (&host);
    rig.add (singleOnly, &s);
    const juce::Identifier sendAmountId ("sendAmount");
    rig.graph.getNodeForId (d)->properties.set (sendAmountId, 0.5);
    rig.graph.getNodeForId (n)->properties.set (sendAmountId, 0.25);

    for (int ch = 0; ch < 2; ++ch)
    {
        rig.connect (rig.audioIn, ch, a, ch, 0.5f);
        rig.connect (a, ch, d, ch);
        rig.connect (d, ch, n, ch);
        rig.connect (rig.audioIn, ch, n, ch, -1.0f);
        rig.connect (n, ch, r, ch);
        rig.connect (r, ch, s, ch);
        rig.connect (s, ch, rig.audioOut, ch);
    }
    rig.connect (rig.midiIn, Graph::midiChannelIndex, r, Graph::midiChannelIndex);
    rig.connect (r, Graph::midiChannelIndex, rig.midiOut, Graph::midiChannelIndex);

    if constexpr (std::is_same_v<T, double>)
        rig.graph.setProcessingPrecision (juce::AudioProcessor::doublePrecision);
    rig.prepare (48000.0, 512);

    // Sized to 1024, the longest entry in sizes. Each block below is a view over these channel
    // pointers rather than a buffer that owns new samples.
    juce::AudioBuffer<T> storage (2, 1024);
    juce::MidiBuffer midi;
    // Reserves room so that adding two events per block does not grow the MIDI buffer during the
    // counted passes.
    midi.ensureSize (4096);
    // Covers a zero-length block, a single sample, and 1024, which is twice the 512 passed to
    // prepare. Steady state has to hold for all of these lengths.
    const int sizes[] { 512, 100, 7, 1, 0, 512, 1024, 333, 64 };

    const auto renderAll = [&]
    {
        for (int n : sizes)
        {
            juce::AudioBuffer<T> block (storage.getArrayOfWritePointers(), 2, n);
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (block.getWritePointer (ch), (T) 0.25, n);
            midi.clear();
            // A zero-length block gets no events. Otherwise the note-off goes on the last sample,
            // n - 1, so each event stays inside the block.
            if (n > 0)
            {
                midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);
                midi.addEvent (juce::MidiMessage::noteOff (1, 60), n - 1);
            }
            rig.graph.processBlock (block, midi);
        }
    };

    renderAll();    // warm-up: the first pass may still size what nothing sized before

    // Counts allocations made on this thread from construction onward, as the next test shows by
    // expecting exactly one for a make_unique.
    AllocationCounter counter;
    for (int pass = 0; pass < 3; ++pass)
        renderAll();

    EXPECT_EQ (counter.count(), 0u);
    // After the final pass, storage holds the last block, which is 64 samples long. A nonzero peak
    // there shows the graph produced output instead of skipping work.
    EXPECT_GT (storage.getMagnitude (0, 0, 64), (T) 0);     // it did render
}

TEST (GraphAllocation, CounterSeesAllocationsOnItsThread)
{
    AllocationCounter counter;
    auto p = std::make_unique<int> (1);
    EXPECT_EQ (counter.count(), 1u);
}

TEST (GraphAllocation, SteadyStateFloatRenderingDoesNotAllocate)  { expectNoAllocationWhileRendering<float>(); }
TEST (GraphAllocation, SteadyStateDoubleRenderingDoesNotAllocate) { expectNoAllocationWhileRendering<double>(); }

} // namespace
} // namespace varnibox::test
