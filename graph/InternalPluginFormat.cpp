/*
 * Makes the built-in nodes from a fixed list of creators and keeps one description per creator at
 * the same index, so one name lookup gives an index valid for both. The constructor fills the
 * creators and then builds the descriptions by making each node once. createPluginInstance and
 * findInternalDescription both resolve names through indexOf's case-insensitive match.
 */
#include "graph/InternalPluginFormat.h"

#include "engine/AudioProcessorGraph.h"
#include "graph/BypassPlugin.h"
#include "graph/CrossoverFilter.h"
#include "graph/VolPanAndMutePlugin.h"

namespace varnibox
{

namespace
{
    using IOProcessor = AudioProcessorGraph::AudioGraphIOProcessor;

    // Captures the arguments by value, so each call of the returned creator makes a fresh
    // processor owned through its AudioPluginInstance base.
    template <typename Processor, typename... Args>
    std::function<std::unique_ptr<juce::AudioPluginInstance>()> creatorFor (Args... args)
    {
        return [args...] { return std::unique_ptr<juce::AudioPluginInstance> (std::make_unique<Processor> (args...)); };
    }
}

InternalPluginFormat::InternalPluginFormat()
{
    // The order is part of the format's contract: other code and saved graphs list
    // the built-ins in it.
    creators = { creatorFor<IOProcessor> (IOProcessor::audioInputNode),
                 creatorFor<IOProcessor> (IOProcessor::midiInputNode),
                 creatorFor<IOProcessor> (IOProcessor::audioOutputNode),
                 creatorFor<IOProcessor> (IOProcessor::midiOutputNode),
                 creatorFor<CrossoverFilter>(),
                 creatorFor<BypassPlugin>(),
                 creatorFor<VolPanAndMutePlugin>() };

    // Must follow filling creators: the descriptions are built from them, index for index.
    buildInternalDescriptions();
}

InternalPluginFormat::~InternalPluginFormat() = default;

void InternalPluginFormat::buildInternalDescriptions()
{
    descriptions.clear();
    descriptions.reserve (creators.size());

    for (auto& create : creators)
    {
        juce::PluginDescription d;
        // The temporary node exists only to describe itself and is destroyed at the end of this
        // statement.
        create()->fillInPluginDescription (d);
        descriptions.push_back (d);
    }
}

int InternalPluginFormat::indexOf (const juce::String& name) const
{
    for (size_t i = 0; i < descriptions.size(); ++i)
        if (descriptions[i].name.equalsIgnoreCase (name))
            return (int) i;

    return -1;
}

void InternalPluginFormat::createPluginInstance (const juce::PluginDescription& description, double, int,
                                                 PluginCreationCallback callback)
{
    const int index = indexOf (description.name);

    if (index < 0)
    {
        callback (nullptr, "Invalid internal plugin name");
        return;
    }

    // The callback runs before this returns, with an empty error string on success.
    callback (creators[(size_t) index](), {});
}

juce::PluginDescription InternalPluginFormat::findInternalDescription (const juce::String& name) const
{
    const int index = indexOf (name);
    return index < 0 ? juce::PluginDescription() : descriptions[(size_t) index];
}

} // namespace varnibox
