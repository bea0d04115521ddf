// Graph files (".quadrix"): the network with the processor's settings, and the list of
// recently used ones.

#include "base/CheckedXml.h"
#include "graph/FilterGraph.h"

#include <vector>

namespace varnibox
{

namespace
{
    constexpr int maxRecentFiles = 10;

    juce::RecentlyOpenedFilesList readRecentFiles (juce::PropertySet* store)
    {
        juce::RecentlyOpenedFilesList list;
        list.setMaxNumberOfItems (maxRecentFiles);

        if (store != nullptr)
            list.restoreFromString (store->getValue (FilterGraph::recentFilesKey));

        return list;
    }

    /** Oversampling factors are powers of two up to `highest`; anything else gives 1. */
    int checkedFactor (int factor, int highest)
    {
        return factor >= 1 && factor <= highest && juce::isPowerOfTwo (factor) ? factor : 1;
    }
}

juce::Result FilterGraph::loadDocument (const juce::File& file)
{
    // Parsed from its text through the checks, so a file from elsewhere can neither pull
    // in other local files through a DTD nor trip the parser.
    juce::String whyNot;
    const auto root = CheckedXml::parse (file.loadFileAsString(), whyNot);

    if (root == nullptr || ! root->hasTagName ("AllData"))
        return juce::Result::fail ("not a valid xml document");

    auto* network = root->getFirstChildElement();

    if (network == nullptr)
        return juce::Result::fail ("not a valid xml document");

    // The file's records name nodes of its network: they follow those nodes through the restore.
    std::vector<FilterGraphHost::Mapping> mappings;

    for (int i = 0; i < numStoredMappings; ++i)
        mappings.push_back ({ root->getIntAttribute ("mappednode" + juce::String (i)),
                              root->getIntAttribute ("mappedparam" + juce::String (i)) });

    restoreFromXml (*network, mappings);
    restoreAppliedSettings (*root);
    return juce::Result::ok();
}

void FilterGraph::restoreAppliedSettings (const juce::XmlElement& root)
{
    if (host == nullptr)
        return;

    // The processor's own setting, so the rebuilds to come report it too. A sample count out
    // of range is left out, as a state chunk's is.
    const auto fixed = host->getFixedLatency();
    const bool fixedOn = root.getBoolAttribute ("fixedlatency", fixed.enabled);
    int samples = root.getIntAttribute ("fixedlatencysamples", fixed.samples);

    if (! juce::isPositiveAndNotGreaterThan (samples, FilterGraphHost::maxFixedLatencySamples))
        samples = fixed.samples;

    if (fixedOn)
        host->setFixedLatency (samples);
    else if (fixed.enabled)
        host->setFixedLatency (-1);

    const int realtime = root.hasAttribute ("realtimeOversampling") ? root.getIntAttribute ("realtimeOversampling")
                                                                    : root.getIntAttribute ("oversampling", 1);
    host->setRealtimeOversampling (checkedFactor (realtime, 16));
    host->setOfflineOversampling (checkedFactor (root.getIntAttribute ("offlineOversampling", 1), 64));
    host->setTempoRatio ((float) root.getDoubleAttribute ("bpmratio", 1.0));
}

juce::Result FilterGraph::saveDocument (const juce::File& file)
{
    juce::XmlElement root ("AllData");
    root.addChildElement (createXml().release());

    if (host != nullptr)
    {
        const auto fixed = host->getFixedLatency();
        root.setAttribute ("fixedlatency", fixed.enabled && fixed.samples >= 1 ? 1 : 0);
        root.setAttribute ("fixedlatencysamples", fixed.enabled ? fixed.samples : -1);
        root.setAttribute ("realtimeOversampling", host->getRealtimeOversampling());
        root.setAttribute ("offlineOversampling", host->getOfflineOversampling());
        root.setAttribute ("bpmratio", (double) host->getTempoRatio());

        for (int i = 0; i < numStoredMappings; ++i)
        {
            const auto m = host->getParameterMapping (i);
            root.setAttribute ("mappednode" + juce::String (i), m.node);
            root.setAttribute ("mappedparam" + juce::String (i), m.param);
        }
    }

    juce::XmlElement::TextFormat format;
    format.customEncoding = "UTF-8";

    if (! root.writeTo (file, format))
        return juce::Result::fail ("Couldn't write to the file");

    return juce::Result::ok();
}

juce::File FilterGraph::getLastDocumentOpened()
{
    return readRecentFiles (host != nullptr ? host->getSettingsStore() : nullptr).getFile (0);
}

void FilterGraph::setLastDocumentOpened (const juce::File& file)
{
    auto* store = host != nullptr ? host->getSettingsStore() : nullptr;

    if (store == nullptr)
        return;

    auto list = readRecentFiles (store);
    list.addFile (file);
    store->setValue (recentFilesKey, list.toString());
}

} // namespace varnibox
