/*
 * Turns a RenderPlan into a flat list of operation objects for one sample type and runs them over
 * a pool of channel buffers. The constructor makes one op per plan step and registers every
 * latency-compensation delay line under its key. prepareBuffers() must size the pool, the MIDI
 * buffers and the shared dry buffer before perform() renders anything, and releaseBuffers() makes
 * perform() output silence again. perform() runs the ops in plan order on a context that indexes
 * the pool by the plan's buffer numbers, with the current input and output buffers set only while
 * they run. Two sequences built from related plans can share or hand over delay-line contents by
 * matching keys.
 */
#include "engine/RenderSequence.h"

#include "engine/NodeProcessOp.h"

#include <algorithm>

namespace varnibox
{
namespace
{
using FVO = juce::FloatVectorOperations;

template <typename FloatType>
struct ClearChannelOp final : RenderingOp<FloatType>
{
    explicit ClearChannelOp (int ch) : channel (ch) {}
    void perform (const RenderContext<FloatType>& c) override { FVO::clear (c.audioBuffers[channel], c.numSamples); }
    const int channel;
};

template <typename FloatType>
struct CopyChannelOp final : RenderingOp<FloatType>
{
    CopyChannelOp (int src, int dst) : source (src), dest (dst) {}
    void perform (const RenderContext<FloatType>& c) override { FVO::copy (c.audioBuffers[dest], c.audioBuffers[source], c.numSamples); }
    const int source, dest;
};

template <typename FloatType>
struct AddChannelOp final : RenderingOp<FloatType>
{
    AddChannelOp (int src, int dst) : source (src), dest (dst) {}
    void perform (const RenderContext<FloatType>& c) override { FVO::add (c.audioBuffers[dest], c.audioBuffers[source], c.numSamples); }
    const int source, dest;
};

template <typename FloatType>
struct ClearMidiOp final : RenderingOp<FloatType>
{
    explicit ClearMidiOp (int b) : buffer (b) {}
    void perform (const RenderContext<FloatType>& c) override { c.midiBuffers[buffer].clear(); }
    const int buffer;
};

template <typename FloatType>
struct CopyMidiOp final : RenderingOp<FloatType>
{
    CopyMidiOp (int src, int dst) : source (src), dest (dst) {}
    void perform (const RenderContext<FloatType>& c) override
    {
        // Copying a buffer onto itself would clear its only copy of the events before reading
        // them.
        if (source == dest)
            return;
        // MidiBuffer's copy assignment re-allocates; clearing and adding keeps the reserve.
        auto& d = c.midiBuffers[dest];
        d.clear();
        // A length of -1 takes every event in the source, not only those inside the block.
        d.addEvents (c.midiBuffers[source], 0, -1, 0);
    }
    const int source, dest;
};

template <typename FloatType>
struct AddMidiOp final : RenderingOp<FloatType>
{
    AddMidiOp (int src, int dst) : source (src), dest (dst) {}
    void perform (const RenderContext<FloatType>& c) override
    {
        // Unlike the copy, only events at positions 0 to numSamples - 1 are added, so an event
        // outside the block is not carried into dest.
        c.midiBuffers[dest].addEvents (c.midiBuffers[source], 0, c.numSamples, 0);
    }
    const int source, dest;
};

template <typename FloatType>
struct DelayChannelOp final : RenderingOp<FloatType>
{
    // The delay length is fixed at construction; the block size passed to prepare() is not used.
    DelayChannelOp (int ch, int delay) : channel (ch), line (delay) {}
    void prepare (int) override                                { line.prepare(); }
    void perform (const RenderContext<FloatType>& c) override  { line.process (c.audioBuffers[channel], c.numSamples); }
    void reset() override                                      { line.reset(); }
    const int channel;
    DelayLine<FloatType> line;
};

template <typename FloatType>
struct GainChannelOp final : RenderingOp<FloatType>
{
    GainChannelOp (int ch, float g) : channel (ch), gain (g) {}
    void perform (const RenderContext<FloatType>& c) override
    {
        if (gain != 1.0f)   // unity gain leaves the samples exactly as they are
            FVO::multiply (c.audioBuffers[channel], (FloatType) gain, c.numSamples);
    }
    const int channel;
    const float gain;
};
} // namespace

//==============================================================================
template <typename FloatType>
GraphRenderSequence<FloatType>::GraphRenderSequence (const RenderPlan& plan)
    : numBuffersNeeded (juce::jmax (1, plan.numBuffersNeeded)),
      numMidiBuffersNeeded (juce::jmax (1, plan.numMidiBuffersNeeded))
{
    // The jmax calls above keep at least one audio and one MIDI buffer, the silent buffer 0 that
    // steps read as silence.
    renderOps.reserve (plan.steps.size());

    for (const auto& step : plan.steps)
    {
        using Kind = RenderStep::Kind;

        switch (step.kind)
        {
            case Kind::clearChannel:  renderOps.push_back (std::make_unique<ClearChannelOp<FloatType>> (step.dest)); break;
            case Kind::copyChannel:   renderOps.push_back (std::make_unique<CopyChannelOp<FloatType>> (step.source, step.dest)); break;
            case Kind::addChannel:    renderOps.push_back (std::make_unique<AddChannelOp<FloatType>> (step.source, step.dest)); break;
            case Kind::clearMidi:     renderOps.push_back (std::make_unique<ClearMidiOp<FloatType>> (step.dest)); break;
            case Kind::copyMidi:      renderOps.push_back (std::make_unique<CopyMidiOp<FloatType>> (step.source, step.dest)); break;
            case Kind::addMidi:       renderOps.push_back (std::make_unique<AddMidiOp<FloatType>> (step.source, step.dest)); break;
            case Kind::gainChannel:   renderOps.push_back (std::make_unique<GainChannelOp<FloatType>> (step.dest, step.gain)); break;

            case Kind::delayChannel:
            {
                auto op = std::make_unique<DelayChannelOp<FloatType>> (step.dest, step.delaySamples);
                // The registry keeps the line's address: the op lives on the heap, so moving its
                // unique_ptr into renderOps leaves that address valid.
                delayLines.add (step.key, op->line);
                renderOps.push_back (std::move (op));
                break;
            }

            case Kind::process:
                nodes.push_back (step.node);
                // NodeProcessOp is handed the registry too, so a node's dry-path delay lines are
                // matched by key like the compensation lines.
                renderOps.push_back (std::make_unique<NodeProcessOp<FloatType>> (step, delayLines));
                break;
        }
    }

    // Sorted once all steps are in, because forEachLineAlsoIn() walks two sequences' lists
    // together and needs both in key order; plan order is not key order.
    std::sort (delayLines.lines.begin(), delayLines.lines.end(),
               [] (const auto& a, const auto& b) { return a.first < b.first; });
}

template <typename FloatType>
GraphRenderSequence<FloatType>::~GraphRenderSequence() = default;

template <typename FloatType>
void GraphRenderSequence<FloatType>::prepareBuffers (int blockSize, int numChannels)
{
    // Zero or negative sizes are raised to 1, so a prepared sequence always has preparedBlockSize
    // > 0 and perform() renders.
    preparedBlockSize = juce::jmax (1, blockSize);
    preparedChannels = juce::jmax (1, numChannels);

    // One channel per pool entry plus one more, each preparedBlockSize long; the context's
    // pointers index this buffer by the plan's buffer numbers.
    renderingBuffer.setSize (numBuffersNeeded + 1, preparedBlockSize);
    renderingBuffer.clear();

    currentAudioOutputBuffer.setSize (preparedChannels, preparedBlockSize);
    currentAudioOutputBuffer.clear();

    midiBuffers.clear();
    // Cleared and then resized so every MIDI buffer starts empty with 512 bytes reserved, so
    // adding events up to that size does not allocate.
    midiBuffers.resize ((size_t) numMidiBuffersNeeded);
    for (auto& m : midiBuffers)
        m.ensureSize (512);

    midiChunk.ensureSize (512);
    midiChunkOutput.ensureSize (512);
    currentMidiOutputBuffer.ensureSize (512);

    // One dry buffer shared by every node that mixes without latency: the nodes run one
    // after the other, so none needs its own.
    int dryChannels = 0;
    // The widest need decides the size: nodes needing 2 and 6 dry channels give a 6-channel buffer
    // that both use in turn.
    for (auto& op : renderOps)
        if (auto* p = dynamic_cast<NodeProcessOp<FloatType>*> (op.get()); p != nullptr && p->needsDryScratch())
            dryChannels = juce::jmax (dryChannels, p->getNumDryChannels());

    // With no node mixing dry, the buffer has no channels or samples and every node is given
    // nullptr.
    dryScratch.setSize (dryChannels, dryChannels > 0 ? preparedBlockSize : 0);

    for (auto& op : renderOps)
    {
        // Pointers are set again on every prepare, since resizing dryScratch can move its
        // channels.
        op->prepare (preparedBlockSize);

        if (auto* p = dynamic_cast<NodeProcessOp<FloatType>*> (op.get()))
            p->setDryScratch (dryChannels > 0 ? dryScratch.getArrayOfWritePointers() : nullptr);
    }
}

template <typename FloatType>
void GraphRenderSequence<FloatType>::releaseBuffers()
{
    // A zero block size makes perform() clear the block and return until prepareBuffers() is
    // called again.
    preparedBlockSize = 0;
    renderingBuffer.setSize (1, 1);
    currentAudioOutputBuffer.setSize (1, 1);
    dryScratch.setSize (0, 0);

    for (auto& m : midiBuffers)
        m.clear();

    currentMidiOutputBuffer.clear();
}

template <typename FloatType>
void GraphRenderSequence<FloatType>::reset()
{
    for (auto& op : renderOps)
        op->reset();
}

template <typename FloatType>
template <typename Fn>
void GraphRenderSequence<FloatType>::forEachLineAlsoIn (const GraphRenderSequence& previous, Fn&& fn)
{
    // Both lists are sorted by key: walk them together.
    auto theirs = previous.delayLines.lines.begin();
    const auto theirsEnd = previous.delayLines.lines.end();

    for (auto& [key, line] : delayLines.lines)
    {
        // Each list is walked once: the other cursor only moves forward past smaller keys, e.g.
        // keys {1,3} against {2,3} match only 3. If this list holds one key twice, both lines meet
        // the same line of previous.
        while (theirs != theirsEnd && theirs->first < key)
            ++theirs;

        if (theirs != theirsEnd && theirs->first == key)
            fn (*line, *theirs->second);
    }
}

template <typename FloatType>
void GraphRenderSequence<FloatType>::shareDelayStatesWith (const GraphRenderSequence& running)
{
    // Only this sequence's line is changed; the other sequence's line is read through a const
    // reference.
    forEachLineAlsoIn (running, [] (DelayLine<FloatType>& mine, const DelayLine<FloatType>& theirs)
    {
        mine.shareStateWith (theirs);
    });
}

template <typename FloatType>
void GraphRenderSequence<FloatType>::adoptDelayStatesFrom (const GraphRenderSequence& previous)
{
    forEachLineAlsoIn (previous, [] (DelayLine<FloatType>& mine, const DelayLine<FloatType>& theirs)
    {
        mine.adoptStateFrom (theirs);
    });
}

template <typename FloatType>
void GraphRenderSequence<FloatType>::perform (juce::AudioBuffer<FloatType>& buffer, juce::MidiBuffer& midiMessages,
                                              juce::AudioPlayHead* audioPlayHead)
{
    const int numSamples = buffer.getNumSamples();

    // Unprepared or released: the block is silenced and no op runs, so no op ever sees a pool
    // shorter than numSamples.
    if (preparedBlockSize <= 0)
    {
        buffer.clear();
        midiMessages.clear();
        return;
    }

    if (numSamples <= preparedBlockSize)
    {
        performChunk (buffer, midiMessages, audioPlayHead);
        return;
    }

    // Longer than the pool: render consecutive chunks of the pool's length, each with its
    // MIDI moved to start at 0, and gather the MIDI that comes out.
    midiChunkOutput.clear();

    // E.g. 1000 samples with a prepared size of 512 render as samples 0 to 511 and 512 to 999; the
    // second chunk's MIDI is shifted by -512 going in and by +512 coming out.
    for (int start = 0; start < numSamples; start += preparedBlockSize)
    {
        const int length = juce::jmin (preparedBlockSize, numSamples - start);
        // The chunk refers to the caller's samples from start onward, so each chunk renders in
        // place in buffer.
        juce::AudioBuffer<FloatType> chunk (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, length);

        midiChunk.clear();
        midiChunk.addEvents (midiMessages, start, length, -start);
        performChunk (chunk, midiChunk, audioPlayHead);
        // Only events within the chunk's own length are kept from its output.
        midiChunkOutput.addEvents (midiChunk, 0, length, start);
    }

    midiMessages.clear();
    midiMessages.addEvents (midiChunkOutput, 0, -1, 0);
}

template <typename FloatType>
void GraphRenderSequence<FloatType>::performChunk (juce::AudioBuffer<FloatType>& buffer, juce::MidiBuffer& midiMessages,
                                                   juce::AudioPlayHead* audioPlayHead)
{
    const int numSamples = buffer.getNumSamples();

    currentAudioInputBuffer = &buffer;
    // avoidReallocating keeps the storage sized by prepareBuffers(), so the call does not allocate
    // while the channel count stays within the prepared count; a buffer without channels still
    // gets 1.
    currentAudioOutputBuffer.setSize (juce::jmax (1, buffer.getNumChannels()), numSamples, false, false, true);
    // Cleared for every chunk so samples from the previous chunk never reach the caller through
    // channels no op writes.
    currentAudioOutputBuffer.clear();
    currentMidiInputBuffer = &midiMessages;
    currentMidiOutputBuffer.clear();

    // Every op gets the same context: the pool's channel pointers, the MIDI buffers in plan order,
    // the caller's play head and this chunk's length.
    const Context context { renderingBuffer.getArrayOfWritePointers(), midiBuffers.data(), audioPlayHead, numSamples };

    for (auto& op : renderOps)
        op->perform (context);

    // The output replaces the caller's samples channel by channel; the caller's input was
    // reachable through currentAudioInputBuffer while the ops ran.
    for (int i = 0; i < buffer.getNumChannels(); ++i)
        buffer.copyFrom (i, 0, currentAudioOutputBuffer, i, 0, numSamples);

    midiMessages.clear();
    midiMessages.addEvents (currentMidiOutputBuffer, 0, numSamples, 0);

    // Cleared so that no pointer to the caller's buffers outlives the call.
    currentAudioInputBuffer = nullptr;
    currentMidiInputBuffer = nullptr;
}

// The member templates are defined only in this file, so float and double are the only sample
// types that link.
template class GraphRenderSequence<float>;
template class GraphRenderSequence<double>;

} // namespace varnibox
