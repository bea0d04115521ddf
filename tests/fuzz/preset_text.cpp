// libFuzzer target for presets text: parsing (with the DTD guard) and the three-way merge
// that every presets write goes through. Seeds: the presets fixtures.

#include "processor/PresetsStore.h"
#include "base/CheckedXml.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Text reaches the parser as a juce::String; JUCE's String itself misbehaves on broken
    // UTF-8, so such bytes cannot get this far and are not tried.
    if (! varnibox::CheckedXml::isValidUtf8 (reinterpret_cast<const char*> (data), size))
        return 0;

    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);
    const auto doc = varnibox::PresetsStore::parsePresets (text);

    if (doc == nullptr)
        return 0;

    // The document as base, ours and theirs in turn, and against an empty and a one-preset list.
    const juce::XmlElement empty ("PRESETS");
    juce::XmlElement one ("PRESETS");
    auto* preset = one.createNewChildElement ("PRESET");
    preset->setAttribute ("name", doc->getChildElement (0) != nullptr ? doc->getChildElement (0)->getStringAttribute ("name") : "x");

    const auto merged = varnibox::PresetsStore::merge (doc.get(), one, *doc);
    varnibox::PresetsStore::merge (&empty, *doc, one);
    varnibox::PresetsStore::merge (nullptr, *doc, *merged);
    varnibox::PresetsStore::merge (&one, empty, *doc);

    // Merging a document with itself and no change of ours gives it back unchanged.
    if (! varnibox::PresetsStore::merge (doc.get(), *doc, *doc)->isEquivalentTo (doc.get(), false))
        __builtin_trap();

    return 0;
}
