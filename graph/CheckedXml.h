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

    /** Whether text passes the checks above (it may still not be XML). */
    static juce::Result check (const juce::String& text);
};

} // namespace varnibox
