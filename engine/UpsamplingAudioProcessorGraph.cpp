/*
 * Runs the processing graph at a power-of-two multiple of the host rate. prepareToPlay picks the
 * real-time or offline factor and filter kind, builds one oversampler set per sample type, rounds
 * their latency up to whole host samples with a padding delay, and prepares the graph at the high
 * rate and block size while reporting the host's figures. Each block goes through process, which
 * publishes the scaled tempo and splits the block into pieces no longer than the prepared block
 * size. processChunk up-samples a piece, pads it, renders it with its MIDI rescaled, and
 * down-samples it in reverse stage order.
 */
#include "engine/UpsamplingAudioProcessorGraph.h"

#include <cmath>

namespace varnibox
{
namespace
{

// The number of 2x stages for a factor is the smallest n with 2^n >= factor, so 1 gives 0, 16
// gives 4 and 64 gives 6. Stored factors are already powers of two, so the result is exact.
int stagesFor (int factor) noexcept
{
    int stages = 0;
    while ((1 << stages) < factor)
        ++stages;
    return stages;
}

// Room for the MIDI of one oversampled block; a busy block may still grow it.
constexpr size_t midiBytesToReserve = 16384;

} // namespace

UpsamplingAudioProcessorGraph::UpsamplingAudioProcessorGraph (const BusesProperties& ioLayouts)
    : AudioProcessorGraph (ioLayouts),
      tempoPlayHead (std::make_unique<TempoPlayHead>())
{
}

UpsamplingAudioProcessorGraph::~UpsamplingAudioProcessorGraph() = default;

//==============================================================================
int UpsamplingAudioProcessorGraph::sanitiseFactor (int factor, int maxFactor) noexcept
{
    if (factor <= 1)
        return 1;

    // Doubles while the next power stays within both the request and the limit: 12 with a limit of
    // 16 stops at 8, and 100 with a limit of 64 stops at 64.
    int legal = 1;
    while (legal * 2 <= factor && legal * 2 <= maxFactor)
        legal *= 2;

    return legal;
}

float UpsamplingAudioProcessorGraph::sanitiseTempoRatio (double ratio) noexcept
{
    // NaN, infinities, zero, negatives and ratios above the limit all fall back to the neutral 1.
    if (! std::isfinite (ratio) || ratio <= 0.0 || ratio > (double) maxTempoRatio)
        return 1.0f;

    const auto asFloat = (float) ratio;
    return asFloat > 0.0f ? asFloat : 1.0f;     // a tiny ratio must not round to 0
}

//==============================================================================
template <typename FloatType>
void UpsamplingAudioProcessorGraph::buildSet (OversamplerSet<FloatType>& set, int numChannels, int numStages,
                                              bool useFIR, int hostBlockSize)
{
    using Oversampling = juce::dsp::Oversampling<FloatType>;
    const auto type = useFIR ? Oversampling::filterHalfBandFIREquiripple
                             : Oversampling::filterHalfBandPolyphaseIIR;

    // The first oversampler takes at most four stages, up to 16x, and works on host-sized blocks.
    set.first = std::make_unique<Oversampling> ((size_t) numChannels, (size_t) juce::jmin (numStages, 4), type, true);
    // Integer latency keeps each oversampler's delay a whole number of samples at its own input
    // rate.
    set.first->setUsingIntegerLatency (true);
    set.first->initProcessing ((size_t) hostBlockSize);

    if (numStages > 4)
    {
        // The second oversampler runs on the first's output, so it gets the remaining stages and a
        // block 16 times the host's.
        set.second = std::make_unique<Oversampling> ((size_t) numChannels, (size_t) (numStages - 4), type, true);
        set.second->setUsingIntegerLatency (true);
        set.second->initProcessing ((size_t) hostBlockSize * 16);
    }
    else
    {
        // Dropped when not needed, so a set built earlier for a higher factor is not left chained
        // behind the first.
        set.second.reset();
    }
}

void UpsamplingAudioProcessorGraph::prepareToPlay (double hostSampleRate, int hostBlockSize)
{
    // Every preparation runs whole under the callback lock: the audio thread's
    // real-time/offline switch and the message thread's setters can't interleave.
    const juce::ScopedLock sl (getCallbackLock());

    hostBlockSize = juce::jmax (1, hostBlockSize);
    preparedSampleRate = hostSampleRate;
    preparedBlockSize = hostBlockSize;

    // The channel count is kept between one and the eight pointer slots of a set.
    const int numChannels = juce::jlimit (1, (int) stagesDouble.channelPointers.size(),
                                          juce::jmax (getTotalNumInputChannels(), getTotalNumOutputChannels()));

    const bool offline = isNonRealtime();

    if (offline)
        sendChangeMessage();

    const int factor = offline ? offlineOversampling.load() : realtimeOversampling.load();
    const bool useFIR = offline ? useOfflineFIROversampling.load() : useRealtimeFIROversampling.load();
    const int numStages = stagesFor (factor);

    oversamplingFactor = factor;

    buildSet (stagesDouble, numChannels, numStages, useFIR, hostBlockSize);
    buildSet (stagesFloat,  numChannels, numStages, useFIR, hostBlockSize);

    // The first oversampler's latency is in host samples. The second's is at the first's output
    // rate, 16 times the host's, hence the division.
    auto latency = (double) stagesDouble.first->getLatencyInSamples();

    if (stagesDouble.second != nullptr)
        latency += (double) stagesDouble.second->getLatencyInSamples() / 16.0;

    // The delay then matches the whole number of host samples reported, at every factor.
    const auto wholeLatency = (int) std::ceil (latency - 1.0e-9);
    // The epsilon keeps an exact whole latency from rounding up on float noise. For example, 3.25
    // host samples at 64x report 4, with 0.75 x 64 = 48 padding samples at the network's rate.
    const auto paddingSamples = juce::roundToInt ((wholeLatency - latency) * factor);

    // Both sample types get the same padding, cleared and rewound so a new preparation starts from
    // silence.
    stagesDouble.padding.setSize (numChannels, paddingSamples);
    stagesFloat.padding.setSize (numChannels, paddingSamples);
    stagesDouble.padding.clear();
    stagesFloat.padding.clear();
    stagesDouble.paddingPosition = stagesFloat.paddingPosition = 0;

    // Given at the network's rate: 4 host samples at 64x become 256.
    setOutputNodeLatency (wholeLatency * factor);

    AudioProcessorGraph::prepareToPlay (hostSampleRate * factor, hostBlockSize * factor);

    // The host sees this processor at its own rate, whatever the network runs at.
    setRateAndBufferSizeDetails (hostSampleRate, hostBlockSize);

    keyboardState.reset();

    // Reserved here, off the audio thread, so ordinary blocks don't allocate MIDI storage.
    oversampledMidi.ensureSize (midiBytesToReserve);
    returnedMidi.ensureSize (midiBytesToReserve);
}

void UpsamplingAudioProcessorGraph::setOutputNodeLatency (int samples)
{
    // Found by kind, not by channel shape: a hosted analyser with inputs and no outputs
    // keeps the latency it reports.
    for (auto* node : getNodes())
        if (auto* io = dynamic_cast<AudioGraphIOProcessor*> (node->getProcessor()))
            if (io->getType() == AudioGraphIOProcessor::audioOutputNode)
                io->setLatencySamples (samples);     // tells its listeners only on a change
}

//==============================================================================
void UpsamplingAudioProcessorGraph::setNonRealtime (bool isNonRealtime) noexcept
{
    // Returns before locking when the flag is unchanged, the usual case since hosts call this
    // before every block.
    if (isNonRealtime == AudioProcessor::isNonRealtime())
        return;

    const juce::ScopedLock sl (getCallbackLock());
    AudioProcessor::setNonRealtime (isNonRealtime);
    prepareToPlay (preparedSampleRate, preparedBlockSize);
}

void UpsamplingAudioProcessorGraph::setPlayHead (juce::AudioPlayHead* hostPlayHead)
{
    AudioProcessor::setPlayHead (hostPlayHead);
}

void UpsamplingAudioProcessorGraph::setRealtimeOversampling (int factor)
{
    // Sanitised before the comparison, so a request that maps to the current factor (12 while at
    // 8) changes nothing.
    factor = sanitiseFactor (factor, maxRealtimeFactor);

    if (factor == realtimeOversampling.load())
        return;

    const juce::ScopedLock sl (getCallbackLock());
    suspendProcessing (true);
    realtimeOversampling = factor;
    // prepareToPlay uses this factor only in real-time mode. While offline, it waits for the next
    // real-time preparation.
    prepareToPlay (preparedSampleRate, preparedBlockSize);
    suspendProcessing (false);
}

void UpsamplingAudioProcessorGraph::setUseRealtimeFIROversampling (bool useFIR)
{
    if (useFIR == useRealtimeFIROversampling.load())
        return;

    const juce::ScopedLock sl (getCallbackLock());
    useRealtimeFIROversampling = useFIR;
    suspendProcessing (true);
    releaseResources();
    prepareToPlay (preparedSampleRate, preparedBlockSize);
    suspendProcessing (false);
}

void UpsamplingAudioProcessorGraph::setOfflineOversampling (int factor) noexcept
{
    // Only stored: nothing is prepared here.
    offlineOversampling = sanitiseFactor (factor, maxOfflineFactor);
}

//==============================================================================
void UpsamplingAudioProcessorGraph::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    process (buffer, midi, stagesFloat);
}

void UpsamplingAudioProcessorGraph::processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi)
{
    process (buffer, midi, stagesDouble);
}

template <typename FloatType>
void UpsamplingAudioProcessorGraph::process (juce::AudioBuffer<FloatType>& buffer, juce::MidiBuffer& midi,
                                             OversamplerSet<FloatType>& set)
{
    // While suspended, the buffer is handed back untouched.
    if (isSuspended())
        return;

    const int numSamples = buffer.getNumSamples();

    if (wrapperType == wrapperType_Standalone)
        keyboardState.processNextMidiBuffer (midi, 0, numSamples, true);

    if (auto* host = getPlayHead())
        tempoPlayHead->publish (*host, bpmratio.load());

    const int factor = oversamplingFactor.load();

    // Factor 1, a missing oversampler or an empty block renders directly at the host rate with the
    // host's MIDI.
    if (factor <= 1 || set.first == nullptr || numSamples == 0)
    {
        AudioProcessorGraph::processBlock (buffer, midi);
        return;
    }

    // The oversamplers hold buffers for preparedBlockSize host samples: longer blocks go
    // through in pieces.
    returnedMidi.clear();

    // For example, 5000 samples with a prepared size of 2048 go through as 2048, 2048 and 904.
    for (int start = 0; start < numSamples; start += preparedBlockSize)
        processChunk (buffer, start, juce::jmin (preparedBlockSize, numSamples - start), midi, set, factor);

    // returnedMidi collects every piece's events at host positions and replaces the host's buffer
    // in one swap.
    midi.swapWith (returnedMidi);
}

template <typename FloatType>
void UpsamplingAudioProcessorGraph::processChunk (juce::AudioBuffer<FloatType>& buffer, int start, int numSamples,
                                                  juce::MidiBuffer& hostMidi, OversamplerSet<FloatType>& set, int factor)
{
    const auto numChannels = juce::jmin ((size_t) buffer.getNumChannels(), set.channelPointers.size(),
                                         set.first->numChannels);

    juce::dsp::AudioBlock<FloatType> hostBlock (buffer.getArrayOfWritePointers(), numChannels,
                                                (size_t) start, (size_t) numSamples);

    auto firstUp = set.first->processSamplesUp (hostBlock);
    // Above 16x the second oversampler raises the first's output further. Otherwise the first's
    // output is the graph block.
    auto graphBlock = set.second != nullptr ? set.second->processSamplesUp (firstUp) : firstUp;
    applyPadding (set, graphBlock);

    for (size_t ch = 0; ch < numChannels; ++ch)
        set.channelPointers[ch] = graphBlock.getChannelPointer (ch);

    // A view onto the oversampler's own memory: nothing is copied.
    juce::AudioBuffer<FloatType> view (set.channelPointers.data(), (int) numChannels, (int) graphBlock.getNumSamples());

    // Event positions move with the rate, so events keep their time within the block.
    oversampledMidi.clear();
    // Only this piece's events are taken, relative to its start. At 4x, an event at host sample
    // 2100 in the piece from 2048 lands at (2100 - 2048) x 4 = 208.
    for (const auto metadata : hostMidi)
        if (metadata.samplePosition >= start && metadata.samplePosition < start + numSamples)
            oversampledMidi.addEvent (metadata.data, metadata.numBytes, (metadata.samplePosition - start) * factor);

    AudioProcessorGraph::processBlock (view, oversampledMidi);

    // Back to host samples by integer division, so events at 208 to 211 all return to 2100.
    for (const auto metadata : oversampledMidi)
        returnedMidi.addEvent (metadata.data, metadata.numBytes, start + metadata.samplePosition / factor);

    // The stages are undone in reverse: the second writes into the first's oversampled buffer,
    // which the first then reduces into the host's channels.
    if (set.second != nullptr)
        set.second->processSamplesDown (firstUp);

    set.first->processSamplesDown (hostBlock);
}

template <typename FloatType>
void UpsamplingAudioProcessorGraph::applyPadding (OversamplerSet<FloatType>& set, juce::dsp::AudioBlock<FloatType>& block) noexcept
{
    // Length 0, the case whenever the latency is already whole, means no padding.
    const int length = set.padding.getNumSamples();

    if (length == 0)
        return;

    const auto numChannels = juce::jmin ((int) block.getNumChannels(), set.padding.getNumChannels());
    const auto numSamples = (int) block.getNumSamples();
    int position = set.paddingPosition;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        auto* samples = block.getChannelPointer ((size_t) ch);
        auto* ring = set.padding.getWritePointer (ch);
        // Every channel starts from the same stored position and advances by the same count, so
        // one position serves them all.
        position = set.paddingPosition;

        for (int i = 0; i < numSamples; ++i)
        {
            // Swapping each sample with its ring slot delays the signal by exactly length samples
            // and keeps the newest ones for the next block.
            std::swap (samples[i], ring[position]);
            if (++position == length)
                position = 0;
        }
    }

    set.paddingPosition = position;
}

} // namespace varnibox
