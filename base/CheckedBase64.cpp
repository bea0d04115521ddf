/*
 * Reads JUCE's "count.chars" base64 form of a MemoryBlock. It refuses a missing, non-decimal or
 * oversized byte count before MemoryBlock::fromBase64Encoding gets the text and sizes a block from
 * it.
 */
#include "base/CheckedBase64.h"

namespace varnibox
{

juce::Result CheckedBase64::decode (const juce::String& text, juce::MemoryBlock& block)
{
    const auto trimmed = text.trim();
    const int dot = trimmed.indexOfChar ('.');

    if (dot < 0)
        return juce::Result::fail ("base64 block without a byte count");

    const auto countText = trimmed.substring (0, dot);

    if (countText.isEmpty() || ! countText.containsOnly ("0123456789"))
        return juce::Result::fail ("base64 block with a bad byte count \"" + countText.substring (0, 24) + "\"");

    // Only the characters after the dot can carry bytes: "3.ABCD" has length 6 and the dot at 1,
    // so numChars is 4 and limit 4*6/8+1 = 4.
    const juce::int64 numChars = trimmed.length() - dot - 1;
    const auto limit = maxBytesFor (numChars);

    // Parse digit by digit so a long run of digits cannot overflow past the check.
    juce::int64 count = 0;

    for (auto c : countText)
    {
        count = count * 10 + (c - '0');

        if (count > limit)
            return juce::Result::fail ("base64 block claims " + countText.substring (0, 24)
                                         + " bytes but carries at most " + juce::String (limit));
    }

    juce::MemoryBlock decoded;

    if (! decoded.fromBase64Encoding (trimmed))
        return juce::Result::fail ("unreadable base64 block");

    // The caller's block is replaced only after a successful decode, so every failure leaves it
    // unchanged.
    block = std::move (decoded);
    return juce::Result::ok();
}

} // namespace varnibox
