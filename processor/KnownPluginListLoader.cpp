#include "processor/KnownPluginListLoader.h"

#include "base/CheckedXml.h"

#include "base/ProcessStores.h"

namespace varnibox
{

juce::File KnownPluginListLoader::legacyFileFor (const Edition& edition)
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
               .getChildFile (edition.legacySettingsFile);
}

void KnownPluginListLoader::tidy (juce::KnownPluginList& list)
{
    list.sort (juce::KnownPluginList::sortByManufacturer, true);
    list.clearBlacklistedFiles();
}

KnownPluginListLoader::WindowSize KnownPluginListLoader::restore (juce::KnownPluginList& list,
                                                                  juce::PropertiesFile* settings,
                                                                  const juce::File& legacyFile,
                                                                  WindowSize size)
{
    if (settings != nullptr && settings->containsKey (knownPluginsKey))
    {
        // A value that is not XML, or fails the checks, leaves the list empty; construction goes on.
        juce::String whyNot;
        if (auto xml = CheckedXml::parse (settings->getValue (knownPluginsKey), whyNot))
            list.recreateFromXml (*xml);

        tidy (list);
        return size;
    }

    if (! legacyFile.existsAsFile())
        return size;

    // Parsed from its text through the checks, so a DTD in it cannot pull in other local
    // files and broken text cannot trip the parser.
    juce::String whyNot;
    auto root = CheckedXml::parse (legacyFile.loadFileAsString(), whyNot);

    if (root == nullptr)
        return size;

    list.recreateFromXml (*root);
    tidy (list);

    size.width  = juce::jmax (250, root->getIntAttribute ("lastUIWidth", 1100));
    size.height = juce::jmax (250, root->getIntAttribute ("lastUIHeight", 600));

    // Stored whatever its root is called, so the import runs only once.
    if (settings != nullptr)
        ProcessStores::writeSettingsValue (knownPluginsKey, *root);

    return size;
}

} // namespace varnibox
