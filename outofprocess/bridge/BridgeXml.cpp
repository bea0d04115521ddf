/*
 * Converts between XML elements and bridge payloads: JUCE's binary XML on the way out,
 * CheckedXml's checked parse on the way in.
 */
#include "outofprocess/bridge/BridgeXml.h"

#include "base/CheckedXml.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace varnibox::BridgeXml
{

juce::MemoryBlock toBridgePayload (const juce::XmlElement& element)
{
    juce::MemoryBlock payload;
    juce::AudioProcessor::copyXmlToBinary (element, payload);
    return payload;
}

std::unique_ptr<juce::XmlElement> fromBridgePayload (const void* data, size_t numBytes)
{
    juce::String whyNot;
    // The reason for a rejection is dropped here; callers see only null.
    return CheckedXml::parseBinary (data, numBytes, whyNot);
}

} // namespace varnibox::BridgeXml
