#include "outofprocess/bridge/BridgedPluginFormat.h"

#include "base/Edition.h"
#include "outofprocess/BridgeLog.h"
#include "outofprocess/bridge/BridgePluginInstance.h"

namespace varnibox
{

namespace
{

/** Whether a plug-in file is one of our own deliverables: "Quadrix" anywhere in the path
    (as before), or a file or VST3 bundle whose name without extension is one of our
    product names. Names that merely contain a product name ("VarniboxDelay") are other
    makers' plug-ins and may be bridged. */
bool isOwnDeliverable (const juce::String& fileOrIdentifier)
{
    if (fileOrIdentifier.contains ("Quadrix"))
        return true;

    auto hasProductStem = [] (const juce::String& name)
    {
        const auto stem = name.containsChar ('.') ? name.upToLastOccurrenceOf (".", false, false) : name;
        return stem.equalsIgnoreCase (Edition::effect().productName)
            || stem.equalsIgnoreCase (Edition::instrument().productName);
    };

    // The file itself, or a bundle around it: ".../Varnibox.vst3/Contents/x86_64-linux/Varnibox.so".
    const auto parts = juce::StringArray::fromTokens (fileOrIdentifier, "/", "");

    if (! parts.isEmpty() && hasProductStem (parts[parts.size() - 1]))
        return true;

    for (const auto& part : parts)
        if (part.endsWithIgnoreCase (".vst3") && hasProductStem (part))
            return true;

    return false;
}

} // namespace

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
    if (isOwnDeliverable (fileOrIdentifier))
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
    // A known-plug-in list or a saved network from before the scan refused them may still
    // name our own deliverables: they fail like any plug-in that cannot be created.
    if (isOwnDeliverable (desc.fileOrIdentifier))
    {
        callback (nullptr, {});
        return;
    }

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
