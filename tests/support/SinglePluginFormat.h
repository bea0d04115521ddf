#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace varnibox::test
{

/** A plug-in format that knows one in-memory test plug-in, so that the network can add it to
    a cell or read it back from a state like any other. Plugin gives its static description()
    (whose format name, identifier and name this format answers to) and is made from the
    Shared object the test hands in. */
template <typename Plugin, typename Shared>
class SinglePluginFormat final : public juce::AudioPluginFormat
{
public:
    explicit SinglePluginFormat (Shared& s) : shared (s) {}

    juce::String getName() const override                                            { return Plugin::description().pluginFormatName; }
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& r, const juce::String&) override
    {
        r.add (new juce::PluginDescription (Plugin::description()));
    }
    bool fileMightContainThisPluginType (const juce::String& f) override             { return f == Plugin::description().fileOrIdentifier; }
    juce::String getNameOfPluginFromIdentifier (const juce::String&) override        { return Plugin::description().name; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override             { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override              { return true; }
    bool canScanForPlugins() const override                                          { return false; }
    bool isTrivialToScan() const override                                            { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override                      { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

private:
    void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback) override
    {
        callback (std::make_unique<Plugin> (shared), {});
    }

    Shared& shared;
};

} // namespace varnibox::test
