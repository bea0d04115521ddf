#pragma once

#include "outofprocess/bridge/BridgeClientOptions.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace varnibox
{

/** A plug-in format whose plug-ins run in the bridge program. It searches where its inner
    (in-process) format searches, but finds only what that format cannot load here, and
    creates every plug-in as a BridgePluginInstance. Our own deliverables are neither found
    nor created. "BridgedVST" and "BridgedVST3" are this class around JUCE's VST and VST3
    formats.  */
class BridgedPluginFormat : public juce::AudioPluginFormat
{
public:
    BridgedPluginFormat (juce::String formatName, std::unique_ptr<juce::AudioPluginFormat> inner,
                         BridgeClientOptions options);
    ~BridgedPluginFormat() override;

    juce::String getName() const override                          { return name; }

    /** Adds at most one description: the plug-in as the bridge made it, for a file the
        inner format cannot load in this process.  [[ any thread ]], blocks for the bridge */
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String& fileOrIdentifier) override;

    bool fileMightContainThisPluginType (const juce::String& f) override      { return inner->fileMightContainThisPluginType (f); }
    juce::String getNameOfPluginFromIdentifier (const juce::String& f) override { return inner->getNameOfPluginFromIdentifier (f); }
    bool pluginNeedsRescanning (const juce::PluginDescription& d) override    { return inner->pluginNeedsRescanning (d); }
    bool doesPluginStillExist (const juce::PluginDescription& d) override     { return inner->doesPluginStillExist (d); }
    bool canScanForPlugins() const override                                   { return true; }
    bool isTrivialToScan() const override                                     { return false; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath& p, bool recursive, bool allowAsync) override
    {
        return inner->searchPathsForPlugins (p, recursive, allowAsync);
    }
    juce::FileSearchPath getDefaultLocationsToSearch() override               { return inner->getDefaultLocationsToSearch(); }

protected:
    void createPluginInstance (const juce::PluginDescription&, double initialSampleRate, int initialBufferSize,
                               PluginCreationCallback) override;
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override  { return false; }

private:
    const juce::String name;
    std::unique_ptr<juce::AudioPluginFormat> inner;
    const BridgeClientOptions options;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BridgedPluginFormat)
};

/** "BridgedVST3": VST3 plug-ins run in the bridge program. */
std::unique_ptr<BridgedPluginFormat> makeBridgedVST3PluginFormat (const BridgeClientOptions&);

/** "BridgedVST": VST2 plug-ins run in the bridge program. */
std::unique_ptr<BridgedPluginFormat> makeBridgedVSTPluginFormat (const BridgeClientOptions&);

} // namespace varnibox
