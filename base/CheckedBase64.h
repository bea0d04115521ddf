#pragma once

#include <juce_core/juce_core.h>

namespace varnibox
{

/** JUCE's own base64 text form of a MemoryBlock ("count.chars": the byte count in
    decimal, a dot, then 6-bit groups through JUCE's alphabet that starts ". A B"),
    read with the checks that text from outside needs.

    MemoryBlock::fromBase64Encoding trusts the count and sizes the block from it, so a
    state, preset, graph file or drag payload carrying "-1.AAAA" or "2000000000.A"
    would make it allocate without bound. Here the count must be a plain decimal number
    that the characters after the dot could actually hold; anything else is refused
    before any memory is taken.  [[ any thread ]]
*/
class CheckedBase64
{
public:
    /** Decodes text into block. On failure block is left untouched and the reason is
        returned; surrounding whitespace is allowed. */
    static juce::Result decode (const juce::String& text, juce::MemoryBlock& block);

    /** The same form as MemoryBlock::toBase64Encoding. */
    static juce::String encode (const juce::MemoryBlock& block)     { return block.toBase64Encoding(); }

    /** The most bytes that numChars characters can carry. */
    static juce::int64 maxBytesFor (juce::int64 numChars) noexcept  { return numChars * 6 / 8 + 1; }
};

} // namespace varnibox
