/*
 * Runs the four-band crossover node with seven float parameters and a bypass switch.
 * Split-frequency changes reach parameterValueChanged on any thread, which only fills an atomic
 * request. applyRequestedDesigns, at the start of each non-bypassed block, turns those requests
 * into new coefficients in `sections`, along with any stored value that changed without a listener
 * call. prepareToPlay and releaseResources resynchronise that bookkeeping, and the per-sample work
 * is handed to crossover::split. State is saved as binary XML and restored through CheckedXml and
 * setValueNotifyingHost, so restored splits take the same request path.
 */
#include "graph/CrossoverFilter.h"

#include "base/CheckedXml.h"

#include <cmath>

namespace varnibox
{

namespace
{
    // Parameter values of the default splits: 200 Hz, 50 Hz and 5000 Hz.
    float defaultSplitValue (double frequencyHz)
    {
        // This is the inverse of frequencyForValue. For example, 200 Hz gives ln(12.5)/ln(1375),
        // which is about 0.3495.
        return (float) (std::log (frequencyHz / 16.0) / std::log (1375.0));
    }

    // Above half the rate the section's poles leave the unit circle; this keeps the
    // top of the range (22 kHz) as it is at 44.1 kHz and up, and only bites at
    // lower rates.
    constexpr double maxSplitFractionOfRate = 0.499;

    // This matches the constructor adding the three crossfreq parameters first.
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

    // The constructor's defaults count as already designed, so the first block does not redesign
    // from them.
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
    // 16 * 1375 = 22000, so 0 maps to 16 Hz and 1 maps to 22000 Hz.
    return 16.0f * std::pow (1375.0f, value);
}

CrossoverFilter::BiquadCoefficients CrossoverFilter::designBiquad (float frequencyHz, float sampleRateHz) noexcept
{
    const double fs = (double) sampleRateHz;
    // At 44.1 kHz the cap is 22005.9 Hz, above the 22000 Hz top; at 32 kHz it clamps to 15968 Hz.
    const double f = juce::jmin ((double) frequencyHz, maxSplitFractionOfRate * fs);

    // This is the standard biquad low-pass with alpha = sin(w0)/(2Q). Example: at fs 48000 and f
    // 12000, w0 is pi/2, so b0 = 0.25, b1 = 0.5, b2 = 0.25, a1 = 0 and a2 = 0. The b sum always
    // equals 1 + a1 + a2, which gives unity gain at DC.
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
    // Left and right share one coefficient set, so channel only feeds the assertion.
    return sections.coefficients[split];
}

void CrossoverFilter::designSplit (int split, float value) noexcept
{
    // Only the coefficients: the history carries on.
    sections.coefficients[split] = designBiquad (frequencyForValue (value), sampleRateHz);
}

void CrossoverFilter::applyRequestedDesigns() noexcept
{
    for (int split = 0; split < numSplits; ++split)
    {
        const auto i = (size_t) split;
        auto& request = requests[i];

        // The acquire pairs with the release store in parameterValueChanged, so value and
        // storedValue read afterwards are the ones written before pending was raised.
        if (request.pending.exchange (false, std::memory_order_acquire))
        {
            designSplit (split, request.value.load (std::memory_order_relaxed));
            designedFromStored[i] = request.storedValue.load (std::memory_order_relaxed);
        }

        // A stored value that differs from the one the design came from was set without
        // a listener call (or after the request): it is the newest word on the split.
        const float stored = crossfreq[i]->get();

        // Example: a host's plain setValue moves the stored value with no request. The mismatch
        // here redesigns from it, and from then on the values agree until the next change.
        if (stored != designedFromStored[i])
        {
            designSplit (split, stored);
            designedFromStored[i] = stored;
        }
    }
}

// The range is 0..1, so the normalised newValue is already the parameter value. Gain indices fall
// through, because gains are read fresh each block.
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
    // The first call fills the static answer, so the audio thread never pays for the processor
    // query.
    crossover::usesAvx();    // settled here, not in the first block

    // A non-positive rate keeps the previous one, which is 44100 before any valid prepare.
    if (sampleRate > 0.0)
        sampleRateHz = (float) sampleRate;

    for (int split = 0; split < numSplits; ++split)
    {
        const auto i = (size_t) split;
        // Every split is designed below from its stored value, so an older request is dropped
        // rather than applied on top.
        requests[i].pending.store (false);
        designedFromStored[i] = crossfreq[i]->get();
        designSplit (split, designedFromStored[i]);
    }
}

void CrossoverFilter::releaseResources()
{
    // A default SplitState has b0 = 1 and every other coefficient 0, which passes audio through,
    // and all histories are zero.
    sections = crossover::SplitState {};

    for (int split = 0; split < numSplits; ++split)
    {
        requests[(size_t) split].pending.store (false);
        designedFromStored[(size_t) split] = crossfreq[(size_t) split]->get();
    }
}

//==============================================================================
template <typename Sample>
void CrossoverFilter::processBypassCopy (juce::AudioBuffer<Sample>& buffer) noexcept
{
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    // Scaling comes first, so the copies below are already at quarter level.
    for (int ch = 0; ch < numChannels; ++ch)
        juce::FloatVectorOperations::multiply (buffer.getWritePointer (ch), (Sample) 0.25, numSamples);

    // Channel ch takes the input channel ch % 2; for example, channel 5 gets the right input. A
    // two-channel buffer is only scaled.
    for (int ch = 2; ch < juce::jmin (numChannels, numOutputChannels); ++ch)
        buffer.copyFrom (ch, 0, buffer, ch % 2, 0, numSamples);
}

void CrossoverFilter::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Pending requests stay raised while bypassed and are applied on the first block after bypass
    // turns off.
    if (bypass->get())
    {
        processBypassCopy (buffer);
        return;
    }

    applyRequestedDesigns();

    // Designs are updated before this check, so a narrow buffer still keeps the coefficients
    // current.
    if (buffer.getNumChannels() < numOutputChannels)
        return;

    std::array<float, numBands> gains {};

    for (size_t b = 0; b < gains.size(); ++b)
    {
        const float v = gain[b]->get();
        // 10^(2(v - 0.5)): v = 0 gives 0.1 (-20 dB), v = 0.5 gives 1, and v = 1 gives 10 (+20 dB).
        gains[b] = std::pow (10.0f, (v - 0.5f) + (v - 0.5f));
    }

    crossover::split (sections, buffer.getArrayOfWritePointers(), buffer.getNumSamples(), gains.data());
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

    crossover::split (sections, buffer.getArrayOfWritePointers(), buffer.getNumSamples(), gains.data());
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

    // copyXmlToBinary puts a header before the text, which setStateInformation reads back through
    // CheckedXml::parseBinary.
    copyXmlToBinary (xml, destData);
}

void CrossoverFilter::setStateInformation (const void* data, int sizeInBytes)
{
    juce::String ignored;   // a state that is not ours changes nothing
    // A negative size becomes 0, which parseBinary refuses as too short.
    const auto xml = CheckedXml::parseBinary (data, (size_t) juce::jmax (0, sizeInBytes), ignored);

    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase ("MYPLUGINSETTINGS"))
        return;

    auto restore = [&xml] (juce::AudioParameterFloat& p)
    {
        const float current = p.get();
        // A missing attribute falls back to the current value, so its parameter is left alone.
        const auto value = (float) xml->getDoubleAttribute (p.paramID, (double) current);

        // Notifying goes through parameterValueChanged, so a restored split is queued for the
        // audio thread like any other change.
        if (value != current)
            p.setValueNotifyingHost (p.getNormalisableRange().convertTo0to1 (value));
    };

    for (auto* p : crossfreq)
        restore (*p);

    for (auto* p : gain)
        restore (*p);

    // This is reached only when the element was ours, even if no value changed.
    sendChangeMessage();
}

} // namespace varnibox
