/*
 * Screens XML text from outside before JUCE's parser sees it. check() runs plain text tests: valid
 * UTF-8, no DTD, and no processing instruction after the leading declaration. parse() rejects
 * blank text, runs check() and only then parses. parseBinary() reads a magic number and a length
 * header, validates the UTF-8 bytes, then hands the text to parse(). Each failure returns null or
 * a failed Result with a short reason; whyNot is written only on failure.
 */
#include "graph/CheckedXml.h"

#include <limits>

namespace varnibox
{

juce::Result CheckedXml::check (const juce::String& text)
{
    if (! juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), std::numeric_limits<int>::max()))
        return juce::Result::fail ("text is not valid UTF-8");

    // The search runs on the raw text, so the word inside a comment or an attribute value is
    // refused too.
    if (text.containsIgnoreCase ("<!DOCTYPE"))
        return juce::Result::fail ("text with a DTD refused");

    // Only the declaration may be a processing instruction.
    auto body = text.trimStart();

    // Only a declaration at the very start is cut away; without a closing "?>",
    // fromFirstOccurrenceOf leaves an empty body, which passes here and fails in the parser.
    if (body.startsWith ("<?xml"))
        body = body.fromFirstOccurrenceOf ("?>", false, false);

    if (body.contains ("<?"))
        return juce::Result::fail ("text with a processing instruction refused");

    return juce::Result::ok();
}

std::unique_ptr<juce::XmlElement> CheckedXml::parse (const juce::String& text, juce::String& whyNot)
{
    if (text.trim().isEmpty())
    {
        whyNot = "no text";
        return nullptr;
    }

    if (const auto checked = check (text); checked.failed())
    {
        whyNot = checked.getErrorMessage();
        return nullptr;
    }

    juce::XmlDocument parser (text);
    parser.setEmptyTextElementsIgnored (true);
    auto xml = parser.getDocumentElement();

    if (xml == nullptr)
    {
        // JUCE's parser gives no reason for text that holds no element at all.
        const auto parserError = parser.getLastParseError();
        // For example, text holding no element and drawing no parser message yields "not XML: no
        // element found".
        whyNot = "not XML: " + (parserError.isNotEmpty() ? parserError : juce::String ("no element found"));
    }

    return xml;
}

std::unique_ptr<juce::XmlElement> CheckedXml::parseBinary (const void* data, size_t numBytes, juce::String& whyNot)
{
    // Nine bytes is the four-byte magic, the four-byte length and at least one byte of text.
    if (data == nullptr || numBytes < 9)
    {
        whyNot = "too short (" + juce::String ((juce::int64) numBytes) + " bytes)";
        return nullptr;
    }

    const auto* bytes = static_cast<const juce::uint8*> (data);
    const auto magic = (juce::uint32) juce::ByteOrder::littleEndianInt (bytes);

    if (magic != binaryMagicNumber)
    {
        whyNot = "not binary XML (magic 0x" + juce::String::toHexString ((int) magic) + ")";
        return nullptr;
    }

    // The stored length is believed only up to the bytes actually present and the int range: a
    // header claiming 1000 bytes in a 20-byte block gives 12.
    const auto length = juce::jmin ((size_t) juce::ByteOrder::littleEndianInt (bytes + 4), numBytes - 8,
                                    (size_t) std::numeric_limits<int>::max());
    const auto* utf8 = reinterpret_cast<const char*> (bytes + 8);

    // Checked on the bytes: a String made from broken UTF-8 already misreads them.
    if (! juce::CharPointer_UTF8::isValidString (utf8, (int) length))
    {
        whyNot = "text is not valid UTF-8";
        return nullptr;
    }

    return parse (juce::String::fromUTF8 (utf8, (int) length), whyNot);
}

} // namespace varnibox
