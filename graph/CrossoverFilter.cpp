#include "graph/CrossoverFilter.h"

#include "graph/CheckedXml.h"

#include <cmath>

namespace varnibox
{

namespace
{
    // Parameter values of the default splits: 200 Hz, 50 Hz and 5000 Hz.
    float defaultSplitValue (double frequencyHz)
    {
        return (float) (std::log (frequencyHz / 16.0) / std::log (1375.0));
    }

    // Above half the rate the section's poles leave the unit circle; this keeps the
    // top of the range (22 kHz) as it is at 44.1 kHz and up, and only bites at
    // lower rates.
    constexpr double maxSplitFractionOfRate = 0.499;

    constexpr int splitParameterIndex (int split) { return split; }
}

CrossoverFilter::CrossoverFilter()
    : InternalPlugin (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::discreteChannels (numOutputChannels), true))
{
    const float splitDefaults[numSplits] = { defaultSplitValue (200.0), defaultSplitValue (50.0), defaultSplitValue (5000.0) };

    // AudioPluginInstance hides addParameter in favour of wrappers for a hosted
    // plug-in's parameters; a built-in owns plain parameters of its own.
    for (int split = 0; split < numSplits; ++split)
    {
        const auto id = "crossfreq" + juce::String (split + 1);
        auto p = std::make_unique<juce::AudioParameterFloat> (id, id, 0.0f, 1.0f, splitDefaults[split]);
        crossfreq[(size_t) split] = p.get();
        AudioProcessor::addParameter (p.release());
    }

    for (int band = 0; band < numBands; ++band)
    {
        const auto id = "gain" + juce::String (band + 1);
        auto p = std::make_unique<juce::AudioParameterFloat> (id, id, 0.0f, 1.0f, 0.5f);
        gain[(size_t) band] = p.get();
        AudioProcessor::addParameter (p.release());
    }

    auto b = std::make_unique<juce::AudioParameterBool> ("bypass", "bypass", false);
    bypass = b.get();
    AudioProcessor::addParameter (b.release());

    for (auto* p : crossfreq)
        p->addListener (this);

    for (auto* p : gain)
        p->addListener (this);

    for (int split = 0; split < numSplits; ++split)
        designedFromStored[(size_t) split] = crossfreq[(size_t) split]->get();
}

CrossoverFilter::~CrossoverFilter()
{
    for (auto* p : crossfreq)
        p->removeListener (this);

    for (auto* p : gain)
        p->removeListener (this);
}

bool CrossoverFilter::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    // Processing indexes eight output channels, so no other layout may be restored.
    return layouts.inputBuses.size() == 1 && layouts.outputBuses.size() == 1
        && layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo()
        && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::discreteChannels (numOutputChannels);
}

//==============================================================================
float CrossoverFilter::frequencyForValue (float value) noexcept
{
    return 16.0f * std::pow (1375.0f, value);
}

CrossoverFilter::BiquadCoefficients CrossoverFilter::designBiquad (float frequencyHz, float sampleRateHz) noexcept
{
    const double fs = (double) sampleRateHz;
    const double f = juce::jmin ((double) frequencyHz, maxSplitFractionOfRate * fs);

    const double w0 = 6.283185307179586 * f / fs;
    const double s = std::sin (w0);
    const double c = std::cos (w0);
    const double alpha = s;                // s / (2 Q) with Q = 0.5
    const double a0 = 1.0 + alpha;

    BiquadCoefficients k;
    k.b0 = (1.0 - c) * 0.5 / a0;
    k.b1 = (1.0 - c) / a0;
    k.b2 = (1.0 - c) * 0.5 / a0;
    k.a1 = -2.0 * c / a0;
    k.a2 = (1.0 - alpha) / a0;
    return k;
}

CrossoverFilter::BiquadCoefficients CrossoverFilter::getSectionCoefficients (int channel, int split) const noexcept
{
    jassert (juce::isPositiveAndBelow (channel, 2) && juce::isPositiveAndBelow (split, numSplits));
    return sections[(size_t) channel][(size_t) split].c;
}

void CrossoverFilter::designSplit (int split, float value) noexcept
{
    const auto k = designBiquad (frequencyForValue (value), sampleRateHz);

    for (auto& channel : sections)
        channel[(size_t) split].c = k;     // only the coefficients: the history carries on
}

void CrossoverFilter::applyRequestedDesigns() noexcept
{
    for (int split = 0; split < numSplits; ++split)
    {
        const auto i = (size_t) split;
        auto& request = requests[i];

        if (request.pending.exchange (false, std::memory_order_acquire))
        {
            designSplit (split, request.value.load (std::memory_order_relaxed));
            designedFromStored[i] = request.storedValue.load (std::memory_order_relaxed);
        }

        // A stored value that differs from the one the design came from was set without
        // a listener call (or after the request): it is the newest word on the split.
        const float stored = crossfreq[i]->get();

        if (stored != designedFromStored[i])
        {
            designSplit (split, stored);
            designedFromStored[i] = stored;
        }
    }
}

void CrossoverFilter::parameterValueChanged (int parameterIndex, float newValue)
{
    // The value passed here, not the snapped stored one, sets the frequency.
    for (int split = 0; split < numSplits; ++split)
    {
        if (parameterIndex == splitParameterIndex (split))
        {
            auto& request = requests[(size_t) split];
            request.value.store (newValue, std::memory_order_relaxed);
            request.storedValue.store (crossfreq[(size_t) split]->get(), std::memory_order_relaxed);
            request.pending.store (true, std::memory_order_release);
        }
    }
}

//==============================================================================
void CrossoverFilter::prepareToPlay (double sampleRate, int)
{
    if (sampleRate > 0.0)
        sampleRateHz = (float) sampleRate;

    for (int split = 0; split < numSplits; ++split)
    {
        const auto i = (size_t) split;
        requests[i].pending.store (false);
        designedFromStored[i] = crossfreq[i]->get();
        designSplit (split, designedFromStored[i]);
    }
}

void CrossoverFilter::releaseResources()
{
    for (auto& channel : sections)
        for (auto& section : channel)
            section = Section {};

    for (int split = 0; split < numSplits; ++split)
    {
        requests[(size_t) split].pending.store (false);
        designedFromStored[(size_t) split] = crossfreq[(size_t) split]->get();
    }
}

//==============================================================================
template <typename Sample>
void CrossoverFilter::processSplit (juce::AudioBuffer<Sample>& buffer, const std::array<Sample, numBands>& gains) noexcept
{
    const int numSamples = buffer.getNumSamples();

    // Left and right share their coefficients, so each section runs both channels at once
    // in the two lanes of one vector: per lane the same operations in the same order as a
    // single channel's section, so each channel's result is exactly the scalar one.
    StereoSection s1 (sections[0][0], sections[1][0]);
    StereoSection s2 (sections[0][1], sections[1][1]);
    StereoSection s3 (sections[0][2], sections[1][2]);

    // The left's outputs never include the right's input (channel 1), and both inputs of a
    // sample are read before any of its outputs is written.
    Sample* const outL[numBands] = { buffer.getWritePointer (0), buffer.getWritePointer (2),
                                     buffer.getWritePointer (4), buffer.getWritePointer (6) };
    Sample* const outR[numBands] = { buffer.getWritePointer (1), buffer.getWritePointer (3),
                                     buffer.getWritePointer (5), buffer.getWritePointer (7) };

    using Pair = StereoSection::Pair;

    for (int i = 0; i < numSamples; ++i)
    {
        // In single precision every low-pass output is rounded before it is used
        // further, so a float block equals the same steps done in float.
        const Sample xl = outL[0][i], xr = outR[0][i];

        const auto lowPair = s1.process (Pair { (double) xl, (double) xr });
        const Sample lowL = (Sample) lowPair[0], lowR = (Sample) lowPair[1];
        const Sample restL = xl - lowL, restR = xr - lowR;

        const auto band1Pair = s2.process (Pair { (double) lowL, (double) lowR });
        const auto band3Pair = s3.process (Pair { (double) restL, (double) restR });
        const Sample band1L = (Sample) band1Pair[0], band1R = (Sample) band1Pair[1];
        const Sample band3L = (Sample) band3Pair[0], band3R = (Sample) band3Pair[1];

        outL[0][i] = band1L * gains[0];
        outL[1][i] = (lowL - band1L) * gains[1];
        outL[2][i] = band3L * gains[2];
        outL[3][i] = (restL - band3L) * gains[3];
        outR[0][i] = band1R * gains[0];
        outR[1][i] = (lowR - band1R) * gains[1];
        outR[2][i] = band3R * gains[2];
        outR[3][i] = (restR - band3R) * gains[3];
    }

    s1.storeInto (sections[0][0], sections[1][0]);
    s2.storeInto (sections[0][1], sections[1][1]);
    s3.storeInto (sections[0][2], sections[1][2]);
}

template <typename Sample>
void CrossoverFilter::processBypassCopy (juce::AudioBuffer<Sample>& buffer) noexcept
{
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    for (int ch = 0; ch < numChannels; ++ch)
        juce::FloatVectorOperations::multiply (buffer.getWritePointer (ch), (Sample) 0.25, numSamples);

    for (int ch = 2; ch < juce::jmin (numChannels, numOutputChannels); ++ch)
        buffer.copyFrom (ch, 0, buffer, ch % 2, 0, numSamples);
}

void CrossoverFilter::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (bypass->get())
    {
        processBypassCopy (buffer);
        return;
    }

    applyRequestedDesigns();

    if (buffer.getNumChannels() < numOutputChannels)
        return;

    std::array<float, numBands> gains {};

    for (size_t b = 0; b < gains.size(); ++b)
    {
        const float v = gain[b]->get();
        gains[b] = std::pow (10.0f, (v - 0.5f) + (v - 0.5f));
    }

    processSplit (buffer, gains);
}

void CrossoverFilter::processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer&)
{
    if (bypass->get())
    {
        processBypassCopy (buffer);
        return;
    }

    applyRequestedDesigns();

    if (buffer.getNumChannels() < numOutputChannels)
        return;

    std::array<double, numBands> gains {};

    for (size_t b = 0; b < gains.size(); ++b)
        gains[b] = std::pow (10.0, ((double) gain[b]->get() - 0.5) * 2.0);

    processSplit (buffer, gains);
}

void CrossoverFilter::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    processBypassCopy (buffer);
}

void CrossoverFilter::processBlockBypassed (juce::AudioBuffer<double>& buffer, juce::MidiBuffer&)
{
    processBypassCopy (buffer);
}

//==============================================================================
void CrossoverFilter::getStateInformation (juce::MemoryBlock& destData)
{
    juce::XmlElement xml ("MYPLUGINSETTINGS");
    xml.setAttribute ("pluginVersion", 1);

    // Exact values, not the grid-snapped getValue(), so untouched defaults survive.
    for (auto* p : crossfreq)
        xml.setAttribute (p->paramID, (double) p->get());

    for (auto* p : gain)
        xml.setAttribute (p->paramID, (double) p->get());

    copyXmlToBinary (xml, destData);
}

void CrossoverFilter::setStateInformation (const void* data, int sizeInBytes)
{
    juce::String ignored;   // a state that is not ours changes nothing
    const auto xml = CheckedXml::parseBinary (data, (size_t) juce::jmax (0, sizeInBytes), ignored);

    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase ("MYPLUGINSETTINGS"))
        return;

    auto restore = [&xml] (juce::AudioParameterFloat& p)
    {
        const float current = p.get();
        const auto value = (float) xml->getDoubleAttribute (p.paramID, (double) current);

        if (value != current)
            p.setValueNotifyingHost (p.getNormalisableRange().convertTo0to1 (value));
    };

    for (auto* p : crossfreq)
        restore (*p);

    for (auto* p : gain)
        restore (*p);

    sendChangeMessage();
}

} // namespace varnibox
