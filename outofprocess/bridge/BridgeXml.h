#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace varnibox
{

/** The payload of one bridge message: an XML element in JUCE's binary XML form
    ("VC2!", the text's byte count as uint32 LE, single-line UTF-8 XML with its
    declaration, one 0 byte), the form both ends of the bridge expect.  [[ any_thread ]] */
namespace BridgeXml
{
    /** The element as a payload. */
    juce::MemoryBlock toBridgePayload (const juce::XmlElement& element);

    /** The element in a payload from the peer, or null unless the payload is well-formed
        binary XML whose text passes CheckedXml (strict UTF-8, no DTD, ...). */
    std::unique_ptr<juce::XmlElement> fromBridgePayload (const void* data, size_t numBytes);
}

} // namespace varnibox
