#include "outofprocess/bridge/BridgedPluginFormat.h"

#include "outofprocess/BridgeLog.h"
#include "outofprocess/bridge/BridgePluginInstance.h"

namespace varnibox
{

BridgedPluginFormat::BridgedPluginFormat (juce::String formatName, std::unique_ptr<juce::AudioPluginFormat> innerFormat,
                                          BridgeClientOptions o)
    : name (std::move (formatName)), inner (std::move (innerFormat)), options (std::move (o))
{
}

BridgedPluginFormat::~BridgedPluginFormat() = default;

void BridgedPluginFormat::findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results,
                                               const juce::String& fileOrIdentifier)
{
    writeBridgeLog ("checking " + fileOrIdentifier + " for" + getName());

    // Our own deliverables are never bridged.
    if (fileOrIdentifier.contains ("Quadrix"))
        return;

    {
        juce::OwnedArray<juce::PluginDescription> inProcess;
        inner->findAllTypesForFile (inProcess, fileOrIdentifier);

        if (! inProcess.isEmpty())
            return;    // served by the ordinary format
    }

    if (! inner->fileMightContainThisPluginType (fileOrIdentifier))
        return;

    auto found = std::make_unique<juce::PluginDescription>();
    const BridgePluginInstance instance (*found, fileOrIdentifier, options);

    if (instance.isCreated())
    {
        found->pluginFormatName = getName();
        writeBridgeLog ("successfully added " + getName() + " " + instance.getName());
        results.add (found.release());
    }
    else
    {
        writeBridgeLog ("not added");
    }
}

void BridgedPluginFormat::createPluginInstance (const juce::PluginDescription& desc, double, int,
                                                PluginCreationCallback callback)
{
    auto copy = desc;
    auto instance = std::make_unique<BridgePluginInstance> (copy, desc.fileOrIdentifier, options);

    if (instance->isCreated())
        callback (std::move (instance), {});
    else
        callback (nullptr, {});
}

std::unique_ptr<BridgedPluginFormat> makeBridgedVST3PluginFormat (const BridgeClientOptions& o)
{
    return std::make_unique<BridgedPluginFormat> ("BridgedVST3", std::make_unique<juce::VST3PluginFormat>(), o);
}

std::unique_ptr<BridgedPluginFormat> makeBridgedVSTPluginFormat (const BridgeClientOptions& o)
{
    return std::make_unique<BridgedPluginFormat> ("BridgedVST", std::make_unique<juce::VSTPluginFormat>(), o);
}

} // namespace varnibox
