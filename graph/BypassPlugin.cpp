#include "graph/BypassPlugin.h"

namespace varnibox
{

BypassPlugin::BypassPlugin()
    : InternalPlugin (BusesProperties()
                          .withInput ("In", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Out", juce::AudioChannelSet::stereo(), true))
{
}

bool BypassPlugin::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    // A restored graph may ask for another layout; the placeholder stays stereo.
    return layouts.inputBuses.size() == 1 && layouts.outputBuses.size() == 1
        && layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo()
        && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

} // namespace varnibox
