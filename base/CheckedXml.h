#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace varnibox
{

/** Parses XML text that comes from outside (a host's state chunk, a presets store, a file
    someone shared), refusing first what JUCE 7.0.5's parser cannot take safely:

    - a DTD: its entities expand, nested ones included, without bound;
    - a processing instruction ("<?...?>") anywhere but the leading XML declaration: one
      followed by text inside an element sends the parser into an endless loop;
    - broken UTF-8: the parser steps over multi-byte sequences without looking for the end.

    No document of ours carries any of these.  [[ any thread ]]
*/
class CheckedXml
{
public:
    /** The document, or null with the reason in whyNot. Empty text elements are skipped,
        as juce::parseXML does. */
    static std::unique_ptr<juce::XmlElement> parse (const juce::String& text, juce::String& whyNot);

    /** The document inside JUCE's binary XML wrapper (AudioProcessor::copyXmlToBinary:
        a magic number, a byte count, UTF-8 text), or null with the reason in whyNot.
        A count past the end is clamped to the bytes present, as JUCE's own reader does;
        the text must then pass the checks above. */
    static std::unique_ptr<juce::XmlElement> parseBinary (const void* data, size_t numBytes, juce::String& whyNot);

    /** The magic number that starts JUCE's binary XML wrapper. */
    static constexpr juce::uint32 binaryMagicNumber = 0x21324356;

    /** Whether text passes the checks above (it may still not be XML). */
    static juce::Result check (const juce::String& text);

    /** Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, no cut-off
        sequence. JUCE's own test lets overlong forms through, and a juce::String made from
        them is allocated by its code points but filled with its bytes, past its end: bytes
        from outside must pass this before they become a String. */
    static bool isValidUtf8 (const char* data, size_t numBytes) noexcept;
};

} // namespace varnibox
