#pragma once

#include "base/CheckedXml.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace varnibox
{

class QuadrixFilter;

/** The processor's state as the host keeps it, and the A/B pair built from it.

    A chunk is JUCE's binary XML wrapper (magic "VC2!", text length, the XML text on one
    line, a zero byte) around an "AllData" document: the processor's settings and the 256
    mapping records as attributes, the stored side of the A/B pair as a nested chunk in
    JUCE's base64 form (without its own stored side, so a chunk never holds more than two
    states), and the network's "FILTERGRAPH" element as the only child.

    Reading checks the whole chunk before it changes anything: a chunk that is too short,
    has a foreign magic or child, is no XML at all, or holds what JUCE's parser cannot take
    safely (see CheckedXml) gives a failed Result and leaves the processor as it was.

    Threads: everything here runs on the message thread; the processor hands host calls
    from other threads over to it first.
*/
class StateChunk
{
public:
    explicit StateChunk (QuadrixFilter&);

    /** Makes both sides of the A/B pair the processor's present state.  [[ message_thread ]] */
    void captureInitialStoredSide();

    /** Writes the chunk of the current state and sets pluginTime.  [[ message_thread ]] */
    void write (juce::MemoryBlock& destination);

    /** What a read takes over besides the network and settings. */
    enum class AbPair { keep, restore };

    /** Reads a chunk into the processor. With AbPair::restore (a host's restore) the chunk's
        stored side and current-side flag are taken over too, so the pair survives a session
        reload; the A/B swap keeps them. lastLoadedState becomes the document read, or
        absent when the chunk is refused.  [[ message_thread ]] */
    juce::Result load (const void* data, size_t numBytes, AbPair);

    /** Swaps the current state with the stored side and flips currentState. A stored side
        that cannot be read restores nothing; the current chunk is stored and the flag flips
        all the same.  [[ message_thread ]] */
    void swapStoredState();

    /** The "<--->" of the A/B pair: the stored side becomes a copy of the current state, so
        both sides hold the same until the next change.  [[ message_thread ]] */
    void copyCurrentToStoredSide();

    const juce::MemoryBlock& getStoredState() const noexcept      { return storedState; }
    int getCurrentState() const noexcept                          { return currentState.load(); }
    const juce::XmlElement* getLastLoadedState() const noexcept   { return lastLoadedState.get(); }
    juce::int64 getPluginTime() const noexcept                    { return pluginTime.load(); }

    /** Unwraps a chunk into its document, refusing what a state chunk cannot be: fewer than
        nine bytes, a wrong magic number, no text, broken UTF-8, text that CheckedXml refuses.  [[ any thread ]] */
    static std::unique_ptr<juce::XmlElement> readDocument (const void* data, size_t numBytes, juce::String& whyNot);

    static constexpr juce::uint32 magicNumber = CheckedXml::binaryMagicNumber;

private:
    std::unique_ptr<juce::XmlElement> createStateXml();
    const juce::String& getStoredSideText();
    const juce::XmlElement& getRootTemplate (const juce::String& storedSide);
    void setSettings (juce::XmlElement&, const juce::String& storedSide);
    void applySettings (const juce::XmlElement&);

    QuadrixFilter& processor;
    juce::MemoryBlock storedState;
    std::optional<juce::String> storedSideText;     // storedState as the chunk nests it; empty if unreadable
    std::atomic<int> currentState { 0 };
    std::unique_ptr<juce::XmlElement> lastLoadedState;
    std::atomic<juce::int64> pluginTime { 0 };

    // The root element as the last write named its attributes, in the written order, with
    // the mapping records' values: XmlElement searches all earlier attributes before adding
    // one, so adding the 512 records afresh on every write costs more than writing the text.
    // Copied per write, with the settings (all at the front) set again in place; made again
    // when a mapping or the presence of the stored side changed.
    std::unique_ptr<juce::XmlElement> rootTemplate;
    std::vector<std::pair<int, int>> rootTemplateMappings;
    bool rootTemplateHasStoredSide = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StateChunk)
};

} // namespace varnibox
