#include "graph/VolPanAndMutePlugin.h"

#include "base/CheckedXml.h"

#include <cmath>

namespace varnibox
{

namespace
{
    constexpr double halfPi = juce::MathConstants<double>::halfPi;
    constexpr double quarterPi = juce::MathConstants<double>::pi / 4.0;
}

VolPanAndMutePlugin::VolPanAndMutePlugin()
    : InternalPlugin (BusesProperties()
                          .withInput ("In", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Out", juce::AudioChannelSet::stereo(), true))
{
    const auto halfPiF = (float) halfPi;

    auto v = std::make_unique<juce::AudioParameterFloat> ("volume", "volume", -100.0f, 12.0f, 0.0f);
    auto p = std::make_unique<juce::AudioParameterFloat> ("panAngle", "panAngle", -halfPiF, halfPiF, 0.0f);
    auto m = std::make_unique<juce::AudioParameterBool> ("mute", "mute", false);
    volume = v.get();
    panAngle = p.get();
    mute = m.get();

    AudioProcessor::addParameter (v.release());
    AudioProcessor::addParameter (p.release());
    AudioProcessor::addParameter (m.release());
}

bool VolPanAndMutePlugin::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.inputBuses.size() == 1 && layouts.outputBuses.size() == 1
        && layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo()
        && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

template <typename Sample>
void VolPanAndMutePlugin::applyGains (juce::AudioBuffer<Sample>& buffer, Sample leftGain, Sample rightGain) const
{
    const int numSamples = buffer.getNumSamples();

    // Whatever layout a restored graph forced on us, only touch channels that exist. A gain
    // of exactly 1 (the centred default in single precision) would leave every sample as
    // it is, so the pass over the oversampled block is skipped.
    if (buffer.getNumChannels() > 0 && leftGain != Sample (1))
        juce::FloatVectorOperations::multiply (buffer.getWritePointer (0), leftGain, numSamples);

    if (buffer.getNumChannels() > 1 && rightGain != Sample (1))
        juce::FloatVectorOperations::multiply (buffer.getWritePointer (1), rightGain, numSamples);
}

// The two precisions round at different points on purpose: sessions rendered in
// either mode must keep producing bit-identical gains.
void VolPanAndMutePlugin::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const float volumeDb = volume->get();
    const float pan = panAngle->get();

    if (muteValue() >= 0.5f)
    {
        buffer.clear();
        return;
    }

    const float g = std::pow (10.0f, volumeDb * 0.05f);
    const auto a = (float) (((double) pan + halfPi) * 0.5);
    const auto leftGain = (float) ((double) (std::cos (a) * g) / std::cos (quarterPi));
    const auto rightGain = (float) ((double) (std::sin (a) * g) / std::cos (quarterPi));

    applyGains (buffer, leftGain, rightGain);
}

void VolPanAndMutePlugin::processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer&)
{
    const float volumeDb = volume->get();
    const float pan = panAngle->get();

    if (muteValue() >= 0.5f)
    {
        buffer.clear();
        return;
    }

    const auto g = (double) (float) std::pow (10.0, (double) volumeDb * 0.05);
    const double a = ((double) pan + halfPi) * 0.5;
    const double leftGain = std::cos (a) * g / std::cos (quarterPi);
    const double rightGain = std::sin (a) * g / std::cos (quarterPi);

    applyGains (buffer, leftGain, rightGain);
}

float VolPanAndMutePlugin::storedNormalisedValue (int index) const
{
    switch (index)
    {
        case 0:  return volume->getNormalisableRange().convertTo0to1 (volume->get());
        case 1:  return panAngle->getNormalisableRange().convertTo0to1 (panAngle->get());
        case 2:  return muteValue();
        default: break;
    }

    jassertfalse;
    return 0.0f;
}

void VolPanAndMutePlugin::getStateInformation (juce::MemoryBlock& destData)
{
    juce::XmlElement xml ("PLUGINSETTINGS");
    const auto& params = getParameters();

    for (int i = 0; i < params.size(); ++i)
        xml.setAttribute (params[i]->getName (50), (double) storedNormalisedValue (i));

    copyXmlToBinary (xml, destData);
}

void VolPanAndMutePlugin::setStateInformation (const void* data, int sizeInBytes)
{
    juce::String ignored;   // a state that is not ours changes nothing
    const auto xml = CheckedXml::parseBinary (data, (size_t) juce::jmax (0, sizeInBytes), ignored);

    if (xml == nullptr)
        return;

    const auto& params = getParameters();
    const int count = juce::jmin (xml->getNumAttributes(), params.size());

    // By position, not by name: documents written before the names settled depend on it.
    for (int i = 0; i < count; ++i)
    {
        const auto value = (float) xml->getAttributeValue (i).getDoubleValue();

        // Re-setting an unchanged value would snap it to the grid and move an
        // untouched default (the centre pan) on every save and restore.
        if (value != storedNormalisedValue (i))
            params[i]->setValueNotifyingHost (value);
    }
}

} // namespace varnibox
