#include "processor/UpsamplingAudioProcessorGraph.h"

#include <cmath>

namespace varnibox
{
namespace
{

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
    oversampledMidi.ensureSize (midiBytesToReserve);
    returnedMidi.ensureSize (midiBytesToReserve);
}

UpsamplingAudioProcessorGraph::~UpsamplingAudioProcessorGraph() = default;

template <>
UpsamplingAudioProcessorGraph::OversamplerSet<double>& UpsamplingAudioProcessorGraph::setFor<double> (Oversamplers& o) noexcept { return o.stagesDouble; }

template <>
UpsamplingAudioProcessorGraph::OversamplerSet<float>& UpsamplingAudioProcessorGraph::setFor<float> (Oversamplers& o) noexcept { return o.stagesFloat; }

//==============================================================================
int UpsamplingAudioProcessorGraph::sanitiseFactor (int factor, int maxFactor) noexcept
{
    if (factor <= 1)
        return 1;

    int legal = 1;
    while (legal * 2 <= factor && legal * 2 <= maxFactor)
        legal *= 2;

    return legal;
}

float UpsamplingAudioProcessorGraph::sanitiseTempoRatio (double ratio) noexcept
{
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

    set.first = std::make_unique<Oversampling> ((size_t) numChannels, (size_t) juce::jmin (numStages, 4), type, true);
    set.first->setUsingIntegerLatency (true);
    set.first->initProcessing ((size_t) hostBlockSize);

    if (numStages > 4)
    {
        set.second = std::make_unique<Oversampling> ((size_t) numChannels, (size_t) (numStages - 4), type, true);
        set.second->setUsingIntegerLatency (true);
        set.second->initProcessing ((size_t) hostBlockSize * 16);
    }
    else
    {
        set.second.reset();
    }
}

std::unique_ptr<UpsamplingAudioProcessorGraph::Oversamplers>
UpsamplingAudioProcessorGraph::makeOversamplers (int numChannels, int factor, bool useFIR, int hostBlockSize)
{
    auto o = std::make_unique<Oversamplers>();
    o->factor = factor;
    o->useFIR = useFIR;
    o->hostBlockSize = hostBlockSize;

    const int numStages = stagesFor (factor);
    buildSet (o->stagesDouble, numChannels, numStages, useFIR, hostBlockSize);
    buildSet (o->stagesFloat,  numChannels, numStages, useFIR, hostBlockSize);

    auto latency = (double) o->stagesDouble.first->getLatencyInSamples();

    if (o->stagesDouble.second != nullptr)
        latency += (double) o->stagesDouble.second->getLatencyInSamples() / 16.0;

    // The delay then matches the whole number of host samples reported, at every factor.
    o->wholeLatency = (int) std::ceil (latency - 1.0e-9);
    const auto paddingSamples = juce::roundToInt ((o->wholeLatency - latency) * factor);

    o->stagesDouble.padding.setSize (numChannels, paddingSamples);
    o->stagesFloat.padding.setSize (numChannels, paddingSamples);
    o->stagesDouble.padding.clear();
    o->stagesFloat.padding.clear();
    return o;
}

void UpsamplingAudioProcessorGraph::prepareToPlay (double hostSampleRate, int hostBlockSize)
{
    // On the host's thread, for the mode the host set last: the sequence is complete when
    // this returns, so no offline block is lost.
    const PreparationScope scope (*this, PreparationScope::Wait::yes);

    // The host sees this processor at its own rate, whatever the network runs at.
    setRateAndBufferSizeDetails (hostSampleRate, juce::jmax (1, hostBlockSize));
    takeHostPrecision();
    prepareForCurrentMode (hostSampleRate, hostBlockSize, false);
}

void UpsamplingAudioProcessorGraph::prepareForCurrentMode (double hostSampleRate, int hostBlockSize, bool forceNodeRelease)
{
    hostBlockSize = juce::jmax (1, hostBlockSize);

    const int numChannels = juce::jlimit (1, (int) OversamplerSet<double>().channelPointers.size(),
                                          juce::jmax (getTotalNumInputChannels(), getTotalNumOutputChannels()));

    const bool offline = isNonRealtime();
    const int factor = offline ? offlineOversampling.load() : realtimeOversampling.load();
    const bool useFIR = offline ? useOfflineFIROversampling.load() : useRealtimeFIROversampling.load();

    // Made here, outside the callback lock; only the pointer swap happens under it.
    auto replaced = makeOversamplers (numChannels, factor, useFIR, hostBlockSize);
    const int wholeLatency = replaced->wholeLatency;

    {
        const juce::ScopedLock sl (getCallbackLock());
        // Silence until the nodes run at the new rate: the old sequence must not meet the
        // new oversamplers' block length.
        stopRenderingWithCallbackLockHeld();
        std::swap (oversamplers, replaced);
        oversamplingFactor = factor;
        factorInForce = factor;
        firInForce = useFIR;
        preparedSampleRate = hostSampleRate;
        preparedBlockSize = hostBlockSize;
    }

    replaced.reset();    // the previous setting, freed off the audio thread

    if (offline)
        sendChangeMessage();

    setOutputNodeLatency (wholeLatency * factor);

    AudioProcessorGraph::prepareWithLockHeld (hostSampleRate * factor, hostBlockSize * factor, forceNodeRelease);

    keyboardState.reset();
}

bool UpsamplingAudioProcessorGraph::currentModeNeedsPreparation() const noexcept
{
    const int inForce = factorInForce.load();

    if (inForce == 0)
        return false;   // never prepared: the host's prepareToPlay comes first

    const bool offline = isNonRealtime();
    const int factor = offline ? offlineOversampling.load() : realtimeOversampling.load();
    const bool useFIR = offline ? useOfflineFIROversampling.load() : useRealtimeFIROversampling.load();
    return factor != inForce || useFIR != firInForce.load();
}

void UpsamplingAudioProcessorGraph::prepareAgainIfNeeded (bool forceNodeRelease)
{
    const PreparationScope scope (*this, PreparationScope::Wait::yes);

    if (currentModeNeedsPreparation())
        prepareForCurrentMode (preparedSampleRate.load(), preparedBlockSize.load(), forceNodeRelease);
}

void UpsamplingAudioProcessorGraph::handleAsyncUpdate()
{
    // A mode switch handed over from the audio thread, or a rebuild; never waits for a
    // preparation on another thread (that one triggers this again when done).
    const PreparationScope scope (*this, PreparationScope::Wait::no);

    if (! scope.owns())
        return;

    if (currentModeNeedsPreparation())
        prepareForCurrentMode (preparedSampleRate.load(), preparedBlockSize.load(), false);
    else
        buildWithLockHeld();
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
    if (isNonRealtime == AudioProcessor::isNonRealtime())
        return;

    // Hosts call this inside a process call: the preparation is handed to the message
    // thread, and a host prepareToPlay() that follows prepares for this mode itself.
    AudioProcessor::setNonRealtime (isNonRealtime);

    if (currentModeNeedsPreparation())
        triggerAsyncUpdate();
}

void UpsamplingAudioProcessorGraph::setPlayHead (juce::AudioPlayHead* hostPlayHead)
{
    AudioProcessor::setPlayHead (hostPlayHead);
}

void UpsamplingAudioProcessorGraph::setRealtimeOversampling (int factor)
{
    factor = sanitiseFactor (factor, maxRealtimeFactor);

    if (factor == realtimeOversampling.load())
        return;

    realtimeOversampling = factor;
    prepareAgainIfNeeded (false);
}

void UpsamplingAudioProcessorGraph::setUseRealtimeFIROversampling (bool useFIR)
{
    if (useFIR == useRealtimeFIROversampling.load())
        return;

    useRealtimeFIROversampling = useFIR;
    prepareAgainIfNeeded (true);
}

void UpsamplingAudioProcessorGraph::setOfflineOversampling (int factor) noexcept
{
    offlineOversampling = sanitiseFactor (factor, maxOfflineFactor);
}

//==============================================================================
void UpsamplingAudioProcessorGraph::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    process (buffer, midi);
}

void UpsamplingAudioProcessorGraph::processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi)
{
    process (buffer, midi);
}

template <typename FloatType>
void UpsamplingAudioProcessorGraph::process (juce::AudioBuffer<FloatType>& buffer, juce::MidiBuffer& midi)
{
    // Usually held already by the host's wrapper; a preparation takes it only for a swap.
    const juce::ScopedLock sl (getCallbackLock());

    if (isSuspended())
        return;

    const int numSamples = buffer.getNumSamples();

    if (wrapperType == wrapperType_Standalone)
        keyboardState.processNextMidiBuffer (midi, 0, numSamples, true);

    if (auto* host = getPlayHead())
        tempoPlayHead->publish (*host, bpmratio.load());

    auto* settings = oversamplers.get();

    if (! isRendering() || settings == nullptr)
    {
        // A preparation is under way (or none was made): silence, never a wait.
        buffer.clear();
        midi.clear();
        return;
    }

    const int factor = settings->factor;

    if (factor <= 1 || numSamples == 0)
    {
        AudioProcessorGraph::processBlock (buffer, midi);
        return;
    }

    // The oversamplers hold buffers for hostBlockSize host samples: longer blocks go
    // through in pieces.
    auto& set = setFor<FloatType> (*settings);
    const int chunk = settings->hostBlockSize;
    returnedMidi.clear();

    for (int start = 0; start < numSamples; start += chunk)
        processChunk (buffer, start, juce::jmin (chunk, numSamples - start), midi, set, factor);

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
    auto graphBlock = set.second != nullptr ? set.second->processSamplesUp (firstUp) : firstUp;
    applyPadding (set, graphBlock);

    for (size_t ch = 0; ch < numChannels; ++ch)
        set.channelPointers[ch] = graphBlock.getChannelPointer (ch);

    // A view onto the oversampler's own memory: nothing is copied.
    juce::AudioBuffer<FloatType> view (set.channelPointers.data(), (int) numChannels, (int) graphBlock.getNumSamples());

    // Event positions move with the rate, so events keep their time within the block.
    oversampledMidi.clear();
    for (const auto metadata : hostMidi)
        if (metadata.samplePosition >= start && metadata.samplePosition < start + numSamples)
            oversampledMidi.addEvent (metadata.data, metadata.numBytes, (metadata.samplePosition - start) * factor);

    AudioProcessorGraph::processBlock (view, oversampledMidi);

    for (const auto metadata : oversampledMidi)
        returnedMidi.addEvent (metadata.data, metadata.numBytes, start + metadata.samplePosition / factor);

    if (set.second != nullptr)
        set.second->processSamplesDown (firstUp);

    set.first->processSamplesDown (hostBlock);
}

template <typename FloatType>
void UpsamplingAudioProcessorGraph::applyPadding (OversamplerSet<FloatType>& set, juce::dsp::AudioBlock<FloatType>& block) noexcept
{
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
        position = set.paddingPosition;

        for (int i = 0; i < numSamples; ++i)
        {
            std::swap (samples[i], ring[position]);
            if (++position == length)
                position = 0;
        }
    }

    set.paddingPosition = position;
}

} // namespace varnibox
