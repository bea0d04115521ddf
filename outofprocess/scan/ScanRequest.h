#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace varnibox
{

/** One request to the scanning worker: a format name and a file path or identifier, each
    sent as UTF-8 followed by a zero byte. The host and the worker program share this code,
    so both ends read the same bytes the same way.  [[ any thread ]]
*/
struct ScanRequest
{
    juce::String formatName;
    juce::String fileOrIdentifier;

    juce::MemoryBlock toMessage() const;

    /** The two strings from the start of a message; bytes after the second zero are
        ignored, and a missing last zero ends the string at the end of the message. Nothing
        when either string is not valid UTF-8. */
    static std::optional<ScanRequest> fromMessage (const void* data, size_t numBytes);
};

} // namespace varnibox
