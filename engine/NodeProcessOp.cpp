/*
 * Runs one graph node inside a render sequence, and moves a host position back by that node's
 * input latency. shiftPositionByInputLatency moves samples, seconds and quarter notes back, and
 * wraps into the loop's end when the moved beat falls before the loop start. NodeProcessOp binds a
 * node to its buffer slots and keeps one dry delay line per channel, registered with the
 * sequence's delay registry. perform takes the dry input and calls the processor, lending it a
 * shifted play head when the node has input latency. It then mixes the wet output with the delayed
 * dry signal by the send amount. prepare must run before perform, since it readies the delays and,
 * in the double sequence, the float scratch buffer.
 */
#include "engine/NodeProcessOp.h"

#include <cmath>

namespace varnibox
{

bool shiftPositionByInputLatency (juce::AudioPlayHead::PositionInfo& position,
                                  int inputLatency, double nodeSampleRate, int oversamplingFactor) noexcept
{
    // Returns false and leaves the position alone when there is no latency or the rate is zero,
    // negative, NaN or infinite; NaN fails the greater-than test.
    if (inputLatency <= 0 || ! (nodeSampleRate > 0.0) || ! std::isfinite (nodeSampleRate))
        return false;

    const auto factor = juce::jmax (1, oversamplingFactor);
    const auto seconds = inputLatency / nodeSampleRate;
    // The latency counts node samples, which run at the oversampled rate: 96 samples at 96000 Hz
    // with factor 2 give 0.001 s and 48 host samples at a host rate of 48000.
    const auto hostRate = nodeSampleRate / factor;   // the position counts host samples

    if (const auto samples = position.getTimeInSamples())
        position.setTimeInSamples (*samples - (juce::int64) std::llround ((double) inputLatency / factor));

    if (const auto time = position.getTimeInSeconds())
        position.setTimeInSeconds (*time - seconds);

    const auto bpm = position.getBpm();
    const auto ppq = position.getPpqPosition();

    // Without a tempo there are no quarter notes to move, and no loop to wrap around.
    if (! bpm || ! ppq || ! (*bpm > 0.0) || ! std::isfinite (*bpm))
        return true;

    // Quarter notes move back by seconds times beats per second: 0.001 s at 120 bpm is 0.002 ppq.
    auto newPpq = *ppq - seconds * *bpm / 60.0;

    if (position.getIsPlaying() && position.getIsLooping())
    {
        // A position wraps only when it lands before the loop start. With ppqStart 4, ppqEnd 8 and
        // newPpq 3.9, it becomes 7.9, and the time moves forward by 2 s at 120 bpm, which is 96000
        // samples at 48000.
        if (const auto loop = position.getLoopPoints(); loop && loop->ppqStart > newPpq)
        {
            // The input we are rendering was played before the host jumped back to the
            // loop start: it belongs to the end of the loop.
            const auto loopLength = loop->ppqEnd - loop->ppqStart;
            const auto loopSeconds = loopLength * 60.0 / *bpm;
            newPpq += loopLength;

            if (const auto samples = position.getTimeInSamples())
                position.setTimeInSamples (*samples + (juce::int64) (loopSeconds * hostRate + 0.5));

            if (const auto time = position.getTimeInSeconds())
                position.setTimeInSeconds (*time + loopSeconds);
        }
    }

    position.setPpqPosition (newPpq);
    // True tells the caller that the position was changed and is worth lending to the processor.
    return true;
}

//==============================================================================
template <typename FloatType>
NodeProcessOp<FloatType>::NodeProcessOp (const RenderStep& step, DelayLineRegistry<FloatType>& registry)
    : node (step.node),
      processor (*step.node->getProcessor()),
      audioChannelsToUse (step.channels),
      totalChans (juce::jmax (1, step.totalChans)),
      numOuts (step.numOuts),
      numDryChannels (juce::jmax (0, juce::jmin (step.numIns, step.numOuts))),
      midiBufferToUse (step.midiBuffer),
      sendAmount (step.sendAmount),
      latency (juce::jmax (0, step.latencySamples)),
      inputLatency (step.inputLatency),
      oversamplingFactor (juce::jmax (1, step.oversamplingFactor))
{
    // Pads the channel map with slot 0 and the pointer list with nulls, so totalChans entries
    // always exist; totalChans is at least 1.
    audioChannelsToUse.resize ((size_t) totalChans, 0);
    audioChannels.resize ((size_t) totalChans, nullptr);

    if (latency > 0)
    {
        // Kept running even at a send amount of 1, so that a later send amount below 1
        // finds the dry path already filled.
        dryDelays.reserve ((size_t) numDryChannels);
        for (int k = 0; k < numDryChannels; ++k)
            dryDelays.emplace_back (latency);

        // Each dry line is registered under the node's uid, its channel index and the dry-path
        // kind, together with the latency, so the registry can find it by that key.
        for (int k = 0; k < numDryChannels; ++k)
            registry.add ({ node->nodeID.uid, k, 0, DelayLineKey::dryPath, latency }, dryDelays[(size_t) k]);
    }
}

template <typename FloatType>
void NodeProcessOp<FloatType>::prepare (int maxBlockSize)
{
    for (auto& d : dryDelays)
        d.prepare();

    // Only the double sequence needs the float scratch buffer, and only for processors that run in
    // single precision; it is sized here for the largest block.
    if constexpr (std::is_same_v<FloatType, double>)
        tempBufferFloat.setSize (totalChans, juce::jmax (1, maxBlockSize));
}

template <typename FloatType>
void NodeProcessOp<FloatType>::reset()
{
    for (auto& d : dryDelays)
        d.reset();
}

template <typename FloatType>
void NodeProcessOp<FloatType>::callProcessor (juce::AudioBuffer<FloatType>& block, juce::MidiBuffer& midi)
{
    const bool bypassed = node->isBypassed();

    if constexpr (std::is_same_v<FloatType, float>)
    {
        if (bypassed)
            processor.processBlockBypassed (block, midi);
        else
            processor.processBlock (block, midi);
    }
    else
    {
        if (processor.getProcessingPrecision() == juce::AudioProcessor::doublePrecision)
        {
            if (bypassed)
                processor.processBlockBypassed (block, midi);
            else
                processor.processBlock (block, midi);
            return;
        }

        // A single-precision processor inside the double-precision sequence.
        const int n = block.getNumSamples();
        // With avoidReallocating set, this reuses the memory sized in prepare whenever n fits.
        tempBufferFloat.setSize (totalChans, n, false, false, true);

        for (int k = 0; k < totalChans; ++k)
        {
            auto* dst = tempBufferFloat.getWritePointer (k);
            const auto* src = block.getReadPointer (k);
            for (int i = 0; i < n; ++i)
                dst[i] = (float) src[i];
        }

        if (bypassed)
            processor.processBlockBypassed (tempBufferFloat, midi);
        else
            processor.processBlock (tempBufferFloat, midi);

        for (int k = 0; k < totalChans; ++k)
        {
            auto* dst = block.getWritePointer (k);
            const auto* src = tempBufferFloat.getReadPointer (k);
            for (int i = 0; i < n; ++i)
                dst[i] = (double) src[i];
        }
    }
}

template <typename FloatType>
void NodeProcessOp<FloatType>::perform (const RenderContext<FloatType>& c)
{
    using FVO = juce::FloatVectorOperations;
    const int n = c.numSamples;

    // Channel pointers are looked up again every block, because the context hands over its buffers
    // by slot index.
    for (int k = 0; k < totalChans; ++k)
        audioChannels[(size_t) k] = c.audioBuffers[audioChannelsToUse[(size_t) k]];

    // The dry input, taken before the processor overwrites it and delayed to line up with
    // the processor's output.
    if (sendAmount < 1.0f)
    {
        // Only the first numDryChannels channels, the smaller of inputs and outputs, have a dry
        // part; with latency, each passes through its delay to line up with the output.
        for (int k = 0; k < numDryChannels; ++k)
        {
            FVO::copy (dryScratch[k], audioChannels[(size_t) k], n);

            if (latency > 0)
                dryDelays[(size_t) k].process (dryScratch[k], n);
        }
    }
    else if (latency > 0)
    {
        // At full send the dry signal is never mixed in, but it is still written so the line stays
        // filled.
        for (int k = 0; k < numDryChannels; ++k)
            dryDelays[(size_t) k].write (audioChannels[(size_t) k], n);
    }

    // A suspended processor yields silence on its outputs, and no dry signal is mixed in, because
    // this returns before the mix.
    if (processor.isSuspended())
    {
        for (int k = 0; k < numOuts && k < totalChans; ++k)
            FVO::clear (audioChannels[(size_t) k], n);
        return;
    }

    juce::AudioPlayHead* ownPlayHead = nullptr;
    bool lent = false;

    // Only a node with input latency gets a shifted play head; its own play head is kept so it can
    // be restored afterwards.
    if (inputLatency > 0)
    {
        ownPlayHead = processor.getPlayHead();

        if (ownPlayHead != nullptr)
        {
            if (auto position = ownPlayHead->getPosition())
            {
                if (shiftPositionByInputLatency (*position, inputLatency, processor.getSampleRate(), oversamplingFactor))
                {
                    shiftedPlayHead.setPosition (*position);
                    processor.setPlayHead (&shiftedPlayHead);
                    lent = true;
                }
            }
        }
    }

    juce::AudioBuffer<FloatType> block (audioChannels.data(), totalChans, n);
    callProcessor (block, c.midiBuffers[midiBufferToUse]);

    // Puts the node's own play head back, so shiftedPlayHead is lent only for this one call.
    if (lent)
        processor.setPlayHead (ownPlayHead);

    if (sendAmount < 1.0f)
    {
        const auto wet = (FloatType) sendAmount;
        const auto dry = (FloatType) 1 - (FloatType) sendAmount;

        for (int k = 0; k < numOuts && k < totalChans; ++k)
        {
            auto* out = audioChannels[(size_t) k];

            // Clearing, rather than multiplying by zero, also removes NaN or infinite samples from
            // a fully dry output.
            if (wet == FloatType())
                FVO::clear (out, n);
            else
                FVO::multiply (out, wet, n);

            if (k >= numDryChannels)
                continue;   // an output without an input has no dry part

            // At a send amount of 0.25, each output becomes 0.25 times the wet signal plus 0.75
            // times the delayed dry signal.
            FVO::addWithMultiply (out, dryScratch[k], dry, n);
        }
    }
}

template class NodeProcessOp<float>;
template class NodeProcessOp<double>;

} // namespace varnibox
