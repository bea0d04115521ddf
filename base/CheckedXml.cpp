#include "base/CheckedXml.h"

#include <limits>

namespace varnibox
{

bool CheckedXml::isValidUtf8 (const char* data, size_t numBytes) noexcept
{
    const auto* p = reinterpret_cast<const juce::uint8*> (data);
    const auto* end = p + numBytes;

    while (p < end)
    {
        const auto lead = *p++;

        if (lead < 0x80)
            continue;

        int trailing = 0;
        juce::uint8 low = 0x80, high = 0xbf;    // the range of the first trailing byte

        if (lead >= 0xc2 && lead <= 0xdf)       trailing = 1;
        else if (lead == 0xe0)                  { trailing = 2; low = 0xa0; }    // no overlong form
        else if (lead == 0xed)                  { trailing = 2; high = 0x9f; }   // no surrogate
        else if (lead >= 0xe1 && lead <= 0xef)  trailing = 2;
        else if (lead == 0xf0)                  { trailing = 3; low = 0x90; }    // no overlong form
        else if (lead == 0xf4)                  { trailing = 3; high = 0x8f; }   // nothing past U+10FFFF
        else if (lead >= 0xf1 && lead <= 0xf3)  trailing = 3;
        else                                    return false;                   // 0x80-0xc1, 0xf5-0xff

        if (end - p < trailing || *p < low || *p > high)
            return false;

        for (int i = 1; i < trailing; ++i)
            if ((p[i] & 0xc0) != 0x80)
                return false;

        p += trailing;
    }

    return true;
}

juce::Result CheckedXml::check (const juce::String& text)
{
    if (! isValidUtf8 (text.toRawUTF8(), text.getNumBytesAsUTF8()))
        return juce::Result::fail ("text is not valid UTF-8");

    if (text.containsIgnoreCase ("<!DOCTYPE"))
        return juce::Result::fail ("text with a DTD refused");

    // Only the declaration may be a processing instruction.
    auto body = text.trimStart();

    if (body.startsWith ("<?xml"))
        body = body.fromFirstOccurrenceOf ("?>", false, false);

    if (body.contains ("<?"))
        return juce::Result::fail ("text with a processing instruction refused");

    // JUCE's parser reads an unknown reference that starts with '<' ("&<B>...;") as markup
    // of its own, a text whose end it can then read past (below). No XML has "&<".
    if (text.contains ("&<"))
        return juce::Result::fail ("text with markup inside a reference refused");

    // JUCE's parser steps over the character after a broken hexadecimal reference; when
    // the text ends in one inside an element ("<A>&#x4"), that is past the end of the text.
    // Text with no element before it never reaches the reference.
    const auto lastReference = text.lastIndexOf ("&#");

    if (lastReference > 0 && text.substring (0, lastReference).containsChar ('<'))
    {
        const auto rest = text.substring (lastReference + 2);

        if ((rest.startsWithChar ('x') || rest.startsWithChar ('X'))
            && rest.substring (1).containsOnly ("0123456789abcdefABCDEF"))
            return juce::Result::fail ("text ends inside a character reference");
    }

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
        whyNot = "not XML: " + (parserError.isNotEmpty() ? parserError : juce::String ("no element found"));
    }

    return xml;
}

std::unique_ptr<juce::XmlElement> CheckedXml::parseBinary (const void* data, size_t numBytes, juce::String& whyNot)
{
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

    const auto length = juce::jmin ((size_t) juce::ByteOrder::littleEndianInt (bytes + 4), numBytes - 8,
                                    (size_t) std::numeric_limits<int>::max());
    const auto* utf8 = reinterpret_cast<const char*> (bytes + 8);

    // Checked on the bytes: a String made from broken UTF-8 already misreads them.
    if (! isValidUtf8 (utf8, length))
    {
        whyNot = "text is not valid UTF-8";
        return nullptr;
    }

    return parse (juce::String::fromUTF8 (utf8, (int) length), whyNot);
}

} // namespace varnibox
