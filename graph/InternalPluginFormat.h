#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

namespace varnibox
{

/** The plug-in format "Internal", which makes the built-in nodes: the audio and
    MIDI input and output nodes, the crossover, the empty-cell placeholder and the
    column stage.

    Every built-in has a PluginDescription like a hosted plug-in, so the graph's XML
    can store a built-in node and the format manager can recreate it. Nodes are
    found by name, ignoring case.

    Constructing a format creates and destroys each built-in once to collect the
    descriptions, so keep one around rather than making one per lookup in a loop.
    [[ message_thread ]]
*/
class InternalPluginFormat final : public juce::AudioPluginFormat
{
public:
    InternalPluginFormat();
    ~InternalPluginFormat() override;

    juce::String getName() const override                                                  { return "Internal"; }

    /** Built-ins live in no file, so scanning finds nothing and nothing goes stale. */
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
    bool fileMightContainThisPluginType (const juce::String&) override                      { return true; }
    juce::String getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier) override { return fileOrIdentifier; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override                    { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override                     { return true; }
    bool canScanForPlugins() const override                                                 { return false; }
    bool isTrivialToScan() const override                                                   { return true; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override                             { return {}; }

    /** Makes the built-in whose name matches description.name (ignoring case) and hands it
        to the callback before returning; for an unknown name the callback gets no
        processor and "Invalid internal plugin name". Rate and block size are unused. */
    void createPluginInstance (const juce::PluginDescription& description, double initialSampleRate,
                               int initialBufferSize, PluginCreationCallback callback) override;

    /** A copy of the description of the built-in with this name (ignoring case), or an
        empty description when there is none. */
    juce::PluginDescription findInternalDescription (const juce::String& name) const;

    /** The descriptions of all seven built-ins, in creator order: "Audio Input",
        "MIDI Input", "Audio Output", "MIDI Output", "Crossover", "BypassPlugin",
        "VolPanAndMutePlugin". */
    const std::vector<juce::PluginDescription>& getDescriptions() const noexcept            { return descriptions; }

private:
    using Creator = std::function<std::unique_ptr<juce::AudioPluginInstance>()>;

    /** Index into creators and descriptions, or -1. */
    int indexOf (const juce::String& name) const;
    void buildInternalDescriptions();

    std::vector<Creator> creators;
    std::vector<juce::PluginDescription> descriptions;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InternalPluginFormat)
};

} // namespace varnibox
