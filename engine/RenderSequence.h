#pragma once

#include "engine/RenderingOps.h"

#include <memory>

namespace varnibox
{

/** The graph turned into a flat list of operations over a pool of channel buffers, for
    one sample type. The graph keeps one per precision and performs the one that matches
    the block it is given.

    Made from a RenderPlan off the audio thread; prepareBuffers() allocates everything a
    block can need, so perform() does not allocate for any block length or channel count
    up to what was prepared (longer blocks are rendered in chunks of the prepared size).
*/
template <typename FloatType>
class GraphRenderSequence
{
public:
    using Context = RenderContext<FloatType>;

    explicit GraphRenderSequence (const RenderPlan&);
    ~GraphRenderSequence();

    /** Sizes the pool and every operation for blocks of up to blockSize samples and output
        buffers of up to numChannels channels, and clears all of it but the delay rings it
        shares with a running sequence.  [[ not the audio thread ]] */
    void prepareBuffers (int blockSize, int numChannels = 2);

    /** Shrinks the buffers to almost nothing; the sequence then renders silence. */
    void releaseBuffers();

    /** Renders one block in place.  [[ audio_thread, under the graph's callback lock ]] */
    void perform (juce::AudioBuffer<FloatType>& buffer, juce::MidiBuffer& midiMessages,
                  juce::AudioPlayHead* audioPlayHead);

    /** Silences every delay line (latency compensation and dry paths). */
    void reset();

    /** Makes every delay line that carries the same signal with the same delay as one of
        `running` use that line's ring, before prepareBuffers(): the rebuild then allocates
        no ring for it, and the line goes on from whatever `running` wrote last.
        [[ under the callback lock, not the audio thread ]] */
    void shareDelayStatesWith (const GraphRenderSequence& running);

    /** Takes over the content of every delay line of `previous` that carries the same
        signal with the same delay and has a ring of its own, so a rebuild does not restart
        those lines from silence. Both sequences must be prepared.  [[ under the callback lock ]] */
    void adoptDelayStatesFrom (const GraphRenderSequence& previous);

    int getNumBuffersNeeded() const noexcept     { return numBuffersNeeded; }
    int getNumMidiBuffersNeeded() const noexcept { return numMidiBuffersNeeded; }
    int getNumOperations() const noexcept        { return (int) renderOps.size(); }

    /** The nodes this sequence runs (and keeps alive).  [[ not the audio thread ]] */
    const std::vector<AudioProcessorGraph::Node::Ptr>& getNodes() const noexcept { return nodes; }

    // Visible to the I/O nodes while the sequence performs.
    juce::AudioBuffer<FloatType>* currentAudioInputBuffer = nullptr;
    juce::AudioBuffer<FloatType> currentAudioOutputBuffer;
    juce::MidiBuffer* currentMidiInputBuffer = nullptr;
    juce::MidiBuffer currentMidiOutputBuffer;

private:
    template <typename Fn>
    void forEachLineAlsoIn (const GraphRenderSequence& previous, Fn&&);

    void performChunk (juce::AudioBuffer<FloatType>&, juce::MidiBuffer&, juce::AudioPlayHead*);

    const int numBuffersNeeded, numMidiBuffersNeeded;
    int preparedBlockSize = 0;
    int preparedChannels = 0;

    juce::AudioBuffer<FloatType> renderingBuffer;
    std::vector<juce::MidiBuffer> midiBuffers;
    juce::MidiBuffer midiChunk, midiChunkOutput;
    juce::AudioBuffer<FloatType> dryScratch;

    std::vector<std::unique_ptr<RenderingOp<FloatType>>> renderOps;
    std::vector<AudioProcessorGraph::Node::Ptr> nodes;
    DelayLineRegistry<FloatType> delayLines;

    JUCE_DECLARE_NON_COPYABLE (GraphRenderSequence)
};

} // namespace varnibox
