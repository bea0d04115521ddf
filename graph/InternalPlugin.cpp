/*
 * Builds the PluginDescription each built-in node reports, so the graph can store it and recreate
 * the node like a hosted plug-in. fillInPluginDescription only delegates to the static describer,
 * which works on any AudioProcessor.
 */
#include "graph/InternalPlugin.h"

namespace varnibox
{

InternalPlugin::InternalPlugin (const BusesProperties& buses)
    : juce::AudioPluginInstance (buses)
{
}

void InternalPlugin::fillInPluginDescription (juce::PluginDescription& description) const
{
    description = describeInternalProcessor (*this);
}

juce::PluginDescription InternalPlugin::describeInternalProcessor (const juce::AudioProcessor& processor)
{
    const auto name = processor.getName();
    const bool hasInputs = processor.getTotalNumInputChannels() > 0;

    juce::PluginDescription d;
    d.name = name;
    d.descriptiveName = name;
    d.pluginFormatName = "Internal";
    // Audio inputs mean "Effect". Otherwise MIDI input means "Synth", and neither means
    // "Generator"; a stereo-in node such as VolPanAndMutePlugin becomes "Effect".
    d.category = hasInputs ? "Effect" : (processor.acceptsMidi() ? "Synth" : "Generator");
    d.manufacturerName = "JUCE";
    d.version = "1.2.3";
    d.fileOrIdentifier = name;
    d.isInstrument = processor.acceptsMidi() && ! hasInputs;
    d.numInputChannels = processor.getTotalNumInputChannels();
    d.numOutputChannels = processor.getTotalNumOutputChannels();

    // String::hashCode is the 31-multiplier hash over code points, so saved graphs
    // find their built-ins again whatever build wrote them.
    d.uniqueId = name.hashCode();
    // Both ids hold the same name hash, so a lookup by either id finds the node.
    d.deprecatedUid = d.uniqueId;
    return d;
}

} // namespace varnibox
