/*
 * Encodes and decodes the two-string scan request. toMessage writes each string's UTF-8 bytes
 * followed by a zero, and fromMessage walks the bytes the same way, checking each piece before
 * turning it into a string.
 */
#include "outofprocess/scan/ScanRequest.h"

#include "base/CheckedXml.h"

#include <cstring>

namespace varnibox
{

juce::MemoryBlock ScanRequest::toMessage() const
{
    juce::MemoryOutputStream out;

    for (auto* s : { &formatName, &fileOrIdentifier })
    {
        out.write (s->toRawUTF8(), s->getNumBytesAsUTF8());
        out.writeByte (0);
    }

    return out.getMemoryBlock();
}

std::optional<ScanRequest> ScanRequest::fromMessage (const void* data, size_t numBytes)
{
    auto* p = static_cast<const char*> (data);
    auto* end = p + (p != nullptr ? numBytes : 0);
    juce::String parts[2];

    for (auto& part : parts)
    {
        auto* zero = static_cast<const char*> (std::memchr (p, 0, (size_t) (end - p)));
        auto* stop = zero != nullptr ? zero : end;

        if (! CheckedXml::isValidUtf8 (p, (size_t) (stop - p)))
            return std::nullopt;

        part = juce::String::fromUTF8 (p, (int) (stop - p));
        // Without a zero, p stays at end, so a missing second string comes out empty: "VST3" with
        // no zero gives formatName "VST3" and an empty fileOrIdentifier.
        p = zero != nullptr ? zero + 1 : end;
    }

    return ScanRequest { parts[0], parts[1] };
}

} // namespace varnibox
