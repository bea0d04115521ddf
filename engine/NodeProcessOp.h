#pragma once

#include "engine/MyAudioPlayHead.h"
#include "engine/RenderingOps.h"

namespace varnibox
{

/** Moves a position back by a node's input latency, so that a node whose input arrives
    late (because of latency compensation) sees the musical position of that input.

    inputLatency and nodeSampleRate are in the node's own (oversampled) samples; the
    position's sample count stays in host samples, so it moves by
    inputLatency / oversamplingFactor. Fields the host left unset stay unset; the loop
    correction applies only when playing, looping and loop points are known.
    Returns false (and leaves the position alone) without a usable rate. */
bool shiftPositionByInputLatency (juce::AudioPlayHead::PositionInfo& position,
                                  int inputLatency, double nodeSampleRate, int oversamplingFactor) noexcept;

/** Runs one node's processor on its channels of the pool.

    Around the processor call it mixes the processed (wet) signal with the node's dry input
    delayed by the processor's latency, by the node's send amount, and lends the processor
    a play head moved back by the node's input latency. Mixing only touches the node's
    output channels, and a channel without input has no dry part. With a send amount of 1
    and no input latency nothing but the processor call happens. */
template <typename FloatType>
class NodeProcessOp : public RenderingOp<FloatType>
{
public:
    NodeProcessOp (const RenderStep& step, DelayLineRegistry<FloatType>& registry);

    /** The sequence's shared dry buffer, used only with a send amount below 1; it must have
        at least min (numIns, numOuts) channels of the block size. */
    void setDryScratch (FloatType* const* scratchChannels) noexcept { dryScratch = scratchChannels; }
    bool needsDryScratch() const noexcept   { return sendAmount < 1.0f && numDryChannels > 0; }
    int getNumDryChannels() const noexcept  { return numDryChannels; }

    void prepare (int maxBlockSize) override;
    void perform (const RenderContext<FloatType>&) override;
    void reset() override;

private:
    void callProcessor (juce::AudioBuffer<FloatType>&, juce::MidiBuffer&);

    const AudioProcessorGraph::Node::Ptr node;
    juce::AudioProcessor& processor;
    std::vector<int> audioChannelsToUse;
    std::vector<FloatType*> audioChannels;
    const int totalChans, numOuts, numDryChannels, midiBufferToUse;
    const float sendAmount;
    const int latency, inputLatency, oversamplingFactor;

    std::vector<DelayLine<FloatType>> dryDelays;
    FloatType* const* dryScratch = nullptr;
    juce::AudioBuffer<float> tempBufferFloat;
    MyAudioPlayHead shiftedPlayHead;

    JUCE_DECLARE_NON_COPYABLE (NodeProcessOp)
};

} // namespace varnibox
