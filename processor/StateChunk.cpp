/*
 * Turns the processor's whole state into a binary XML chunk and back, including an A/B pair in
 * which a second full state, the stored side, travels inside the chunk as base64 text. A write
 * builds the XML from a cached root template holding the settings and mapping attributes, copies
 * it, adds the graph's XML as the only child and sets the settings again. A load parses the chunk,
 * checks its tags before touching anything, checks the nested stored side, then restores the
 * network with its mappings, applies the settings and updates the A/B fields. storedSideText
 * caches the encoded side and is reset whenever storedState changes.
 */
#include "processor/StateChunk.h"

#include "processor/QuadrixFilter.h"
#include "base/CheckedBase64.h"
#include "base/CheckedXml.h"
#include "graph/FilterGraph.h"

#include <array>
#include <limits>
#include <vector>

namespace varnibox
{
namespace
{

/** The attribute names of the mapping records, made once: every write and read names all
    512 of them. */
struct MappingKeys
{
    // Record i gets the keys "mappednode" and "mappedparam" with i appended, so record 3 uses
    // mappednode3 and mappedparam3.
    MappingKeys()
    {
        for (int i = 0; i < QuadrixFilter::numParameterMappings; ++i)
        {
            node[(size_t) i] = juce::Identifier ("mappednode" + juce::String (i));
            param[(size_t) i] = juce::Identifier ("mappedparam" + juce::String (i));
        }
    }

    std::array<juce::Identifier, QuadrixFilter::numParameterMappings> node, param;
};

const MappingKeys& mappingKeys()
{
    // A function-local static is built on the first call only, and C++ makes that first
    // construction thread-safe.
    static const MappingKeys keys;
    return keys;
}

} // namespace

StateChunk::StateChunk (QuadrixFilter& p) : processor (p) {}

// On failure whyNot gets the parser's reason with a prefix; on success it is left untouched.
std::unique_ptr<juce::XmlElement> StateChunk::readDocument (const void* data, size_t numBytes, juce::String& whyNot)
{
    juce::String reason;
    auto xml = CheckedXml::parseBinary (data, numBytes, reason);

    if (xml == nullptr)
        whyNot = "state chunk refused: " + reason;

    return xml;
}

//==============================================================================
void StateChunk::captureInitialStoredSide()
{
    // With storedState empty, the write below embeds no stored side, so the first stored side
    // never nests another.
    storedState.reset();
    storedSideText.reset();
    currentState = 0;
    write (storedState);
    // The write cached an empty text from the empty storedState; that cache no longer matches the
    // block just written.
    storedSideText.reset();
}

const juce::String& StateChunk::getStoredSideText()
{
    // Kept between writes: a host may save often, and the stored side only changes when
    // it is captured, restored or swapped.
    if (storedSideText.has_value())
        return *storedSideText;

    // Set before parsing, so a stored side that fails to parse stays cached as empty text until
    // the next reset.
    storedSideText = juce::String();
    juce::String ignored;

    if (! storedState.isEmpty())
    {
        if (auto stored = readDocument (storedState.getData(), storedState.getSize(), ignored))
        {
            // The stored side's own nested side is dropped, so sides never nest deeper with each
            // save.
            stored->removeAttribute ("storedState");
            juce::MemoryBlock nested;
            juce::AudioProcessor::copyXmlToBinary (*stored, nested);
            storedSideText = CheckedBase64::encode (nested);
        }
    }

    return *storedSideText;
}

void StateChunk::setSettings (juce::XmlElement& xml, const juce::String& storedSide)
{
    xml.setAttribute ("fixedlatency", processor.isFixedLatency() ? 1 : 0);
    xml.setAttribute ("fixedlatencysamples", processor.getFixedLatencySamples());
    xml.setAttribute ("realtimeOversampling", processor.getRealtimeOversampling());
    xml.setAttribute ("offlineOversampling", processor.getOfflineOversampling());
    xml.setAttribute ("bpmratio", (double) processor.getTempoRatio());
    xml.setAttribute ("useRealtimeFIROversampling", processor.getUseRealtimeFIROversampling() ? 1 : 0);
    xml.setAttribute ("useOfflineFIROversampling", processor.getUseOfflineFIROversampling() ? 1 : 0);
    xml.setAttribute ("currentState", currentState.load());

    if (storedSide.isNotEmpty())
        xml.setAttribute ("storedState", storedSide);

    // Set on every call; when the template is rebuilt, createStateXml calls this twice, and the
    // copy keeps the second time.
    pluginTime = juce::Time::currentTimeMillis();
    xml.setAttribute ("pluginTime", juce::String (pluginTime.load()));
    xml.setAttribute ("lastUIWidth", processor.getLastUIWidth());
    xml.setAttribute ("lastUIHeight", processor.getLastUIHeight());
}

const juce::XmlElement& StateChunk::getRootTemplate (const juce::String& storedSide)
{
    std::vector<std::pair<int, int>> mappings;
    mappings.reserve ((size_t) QuadrixFilter::numParameterMappings);

    for (int i = 0; i < QuadrixFilter::numParameterMappings; ++i)
    {
        const auto m = processor.getParameterMapping (i);
        mappings.emplace_back (m.node, m.param);
    }

    const bool withStoredSide = storedSide.isNotEmpty();

    // Attribute presence matters as well as values: a storedState added to a template that lacked
    // it would go at the end, out of the written order. Changed stored-side text alone needs no
    // rebuild, because setSettings writes it again on the copy.
    if (rootTemplate != nullptr && rootTemplateHasStoredSide == withStoredSide && rootTemplateMappings == mappings)
        return *rootTemplate;

    // The settings first, in their written order; each write sets their values again.
    rootTemplate = std::make_unique<juce::XmlElement> ("AllData");
    setSettings (*rootTemplate, storedSide);

    const auto& keys = mappingKeys();

    for (size_t i = 0; i < mappings.size(); ++i)
    {
        rootTemplate->setAttribute (keys.node[i], mappings[i].first);
        rootTemplate->setAttribute (keys.param[i], mappings[i].second);
    }

    rootTemplateMappings = std::move (mappings);
    rootTemplateHasStoredSide = withStoredSide;
    return *rootTemplate;
}

std::unique_ptr<juce::XmlElement> StateChunk::createStateXml()
{
    const auto& storedSide = getStoredSideText();

    // The copy keeps the template's order; each setting is found among the first few.
    auto xml = std::make_unique<juce::XmlElement> (getRootTemplate (storedSide));
    // load reads this graph element back as the root's first child.
    xml->addChildElement (processor.getFilterGraph().createXml().release());
    setSettings (*xml, storedSide);
    return xml;
}

void StateChunk::write (juce::MemoryBlock& destination)
{
    juce::AudioProcessor::copyXmlToBinary (*createStateXml(), destination);
}

//==============================================================================
juce::Result StateChunk::load (const void* data, size_t numBytes, AbPair abPair)
{
    juce::String whyNot;
    auto xml = readDocument (data, numBytes, whyNot);

    if (xml == nullptr)
    {
        lastLoadedState.reset();
        return juce::Result::fail (whyNot);
    }

    // Another product's chunk would wipe the network and every setting to defaults: the
    // document must be ours before anything is touched.
    auto* network = xml->getFirstChildElement();

    // Accepted when the first child is FILTERGRAPH whatever the root's tag, or, with no child at
    // all, when the root is AllData.
    if (network != nullptr ? ! network->hasTagName ("FILTERGRAPH") : ! xml->hasTagName ("AllData"))
    {
        lastLoadedState.reset();
        return juce::Result::fail ("not a state of this plug-in (root \"" + xml->getTagName().substring (0, 40)
                                    + "\", first child \"" + (network != nullptr ? network->getTagName().substring (0, 40) : juce::String())
                                    + "\")");
    }

    // The stored side is checked here too, so a broken one is left out rather than kept half.
    juce::MemoryBlock restoredStoredSide;
    // Only a restore takes the nested side; a swap loads with keep, which ignores it and the saved
    // currentState.
    const bool hasStoredSide = abPair == AbPair::restore && xml->hasAttribute ("storedState");
    auto storedSideResult = juce::Result::ok();

    if (hasStoredSide)
    {
        storedSideResult = CheckedBase64::decode (xml->getStringAttribute ("storedState"), restoredStoredSide);

        if (storedSideResult.wasOk())
        {
            juce::String why;

            // Decoding alone is not enough: the side must also parse as a state document, or it is
            // left out.
            if (readDocument (restoredStoredSide.getData(), restoredStoredSide.getSize(), why) == nullptr)
                storedSideResult = juce::Result::fail (why);
        }
    }

    // The parsed document is kept in lastLoadedState; doc refers into it for the rest of the load.
    lastLoadedState = std::move (xml);
    const auto& doc = *lastLoadedState;

    std::vector<FilterGraphHost::Mapping> mappings;
    const auto& keys = mappingKeys();

    // A missing attribute reads as 0, and applyParameterMapping treats node 0 as no mapping, so
    // the record is cleared.
    for (int i = 0; i < QuadrixFilter::numParameterMappings; ++i)
        mappings.push_back ({ doc.getIntAttribute (keys.node[(size_t) i]), doc.getIntAttribute (keys.param[(size_t) i]) });

    // The records name nodes of this network; the restore moves them along with their nodes.
    if (network != nullptr)
        processor.getFilterGraph().restoreFromXml (*network, mappings);
    else
    {
        // Each record is set without notifying; the single updateHostDisplay call further down
        // covers all of them.
        for (int i = 0; i < QuadrixFilter::numParameterMappings; ++i)
            processor.setParameterMapping (i, mappings[(size_t) i].node, mappings[(size_t) i].param, false);

        processor.reportMappedValuesToHost();
    }

    applySettings (doc);

    if (abPair == AbPair::restore)
    {
        if (hasStoredSide && storedSideResult.wasOk())
        {
            storedState = std::move (restoredStoredSide);
            storedSideText.reset();
        }

        // Any nonzero value reads as 1.
        if (doc.hasAttribute ("currentState"))
            currentState = doc.getIntAttribute ("currentState") != 0 ? 1 : 0;
    }

    processor.sendChangeMessage();
    processor.updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withParameterInfoChanged (true));

    // The rest of the state has already been applied; only the stored side was skipped.
    if (storedSideResult.failed())
        return juce::Result::fail ("state read; its stored A/B side was left out: " + storedSideResult.getErrorMessage());

    return juce::Result::ok();
}

void StateChunk::applySettings (const juce::XmlElement& doc)
{
    processor.setRealtimeOversampling (doc.getIntAttribute ("realtimeOversampling", 1));
    processor.setOfflineOversampling (doc.getIntAttribute ("offlineOversampling", 1));
    processor.setTempoRatio ((float) doc.getStringAttribute ("bpmratio", "1").getDoubleValue());

    // Missing fixed-latency attributes keep the processor's current values, and a sample count
    // outside 0 to maxFixedLatencySamples also keeps the current count.
    const bool fixedOn = doc.getBoolAttribute ("fixedlatency", processor.isFixedLatency());
    int fixedSamples = doc.getIntAttribute ("fixedlatencysamples", processor.getFixedLatencySamples());

    if (! juce::isPositiveAndNotGreaterThan (fixedSamples, FilterGraphHost::maxFixedLatencySamples))
        fixedSamples = processor.getFixedLatencySamples();

    processor.setUseRealtimeFIROversampling (doc.getBoolAttribute ("useRealtimeFIROversampling", false));
    processor.setUseOfflineFIROversampling (doc.getBoolAttribute ("useOfflineFIROversampling", false));

    // When the document has it off, fixed latency is switched off with -1, but only if it is
    // currently on.
    if (fixedOn)
        processor.setFixedLatency (fixedSamples);
    else if (processor.isFixedLatency())
        processor.setFixedLatency (-1);

    // A missing or empty pluginTime leaves the last value in place.
    if (doc.hasAttribute ("pluginTime"))
        if (const auto time = doc.getStringAttribute ("pluginTime"); time.isNotEmpty())
            pluginTime = time.getLargeIntValue();
}

void StateChunk::copyCurrentToStoredSide()
{
    juce::MemoryBlock current;
    write (current);
    storedState = std::move (current);
    storedSideText.reset();
}

void StateChunk::swapStoredState()
{
    juce::MemoryBlock current;
    // Written before the load below replaces the current state, so it can become the new stored
    // side.
    write (current);

    // Even when this load fails, the state just written still becomes the stored side and
    // currentState still flips.
    const auto result = load (storedState.getData(), storedState.getSize(), AbPair::keep);

    if (result.failed())
        juce::Logger::writeToLog ("Varnibox: A/B swap: the stored side could not be read (" + result.getErrorMessage() + ")");

    storedState = std::move (current);
    storedSideText.reset();
    currentState = currentState.load() == 0 ? 1 : 0;
}

} // namespace varnibox
