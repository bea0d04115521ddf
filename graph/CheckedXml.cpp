#include "graph/CheckedXml.h"

#include <limits>

namespace varnibox
{

juce::Result CheckedXml::check (const juce::String& text)
{
    if (! juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), std::numeric_limits<int>::max()))
        return juce::Result::fail ("text is not valid UTF-8");

    if (text.containsIgnoreCase ("<!DOCTYPE"))
        return juce::Result::fail ("text with a DTD refused");

    // Only the declaration may be a processing instruction.
    auto body = text.trimStart();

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
        whyNot = "not XML: " + parser.getLastParseError();

    return xml;
}

} // namespace varnibox
