#pragma once

#include "base/StoreFile.h"

#include <memory>

namespace varnibox
{

class QuadrixFilter;

/** One processor's view of the user presets: its parsed copy of the presets store's
    "storedPresets" document (a "PRESETS" element of "PRESET" elements, each a network's
    "FILTERGRAPH" renamed, with its name, settings and optional category), reloaded 500 ms
    after the store changes, and the operations that edit it.

    Every instance of the process shares the one presets store, and other processes may
    share its file. So nothing here writes its copy blindly: a write re-reads the file
    (when this process has nothing unsaved), merges this copy's changes preset by preset
    into what the store holds now, saves at once and adopts the result. Stored text that
    cannot be read is never written over, by an operation or by the write-back: at
    construction the default document only stands in for it in memory, and every
    operation that would store is refused (and changes nothing) while the store holds it.
    A copy that is absent (a reload found unreadable text) is never written either.

    Texts are parsed through CheckedXml, like state chunks; the file itself is checked by
    StoreFile before JUCE reads it, and a refused one is never written.

    Views of the presets listen to this object: it sends a change message whenever its copy
    changes (a write by this instance, a reload after another one wrote).

    Threads: message thread only, like the store's own timers.
*/
class PresetsStore : public juce::ChangeBroadcaster,
                     private juce::ChangeListener,
                     private juce::Timer
{
public:
    /** Loads the store's document, or the default one holding only the processor's present
        network as "Blank state". Registers for the store's change messages. */
    explicit PresetsStore (QuadrixFilter&);
    ~PresetsStore() override;

    static constexpr const char* storedPresetsKey = "storedPresets";
    static constexpr const char* blankStateName = "Blank state";

    /** The parsed document, or null after a reload found nothing readable. */
    juce::XmlElement* getStoredPresets() noexcept               { return storedPresets.get(); }

    /** Sets (or, with an empty category, removes) the category of the first preset of that
        name and stores the document. False when there is no document, no such preset or
        the store cannot be written (checkWritable()); nothing changes then. */
    bool setPresetCategory (const juce::String& presetName, const juce::String& category);

    /** What an overwrite does with the replaced preset's category. */
    enum class Category { drop, keep };

    /** Replaces the first preset of that name, in its place, by the processor's present
        network and settings (without a category, unless asked to keep it), then stores the
        document, also when no preset has that name. False, changing nothing, when the
        store cannot be written (checkWritable()). */
    bool overwritePreset (const juce::String& presetName, Category = Category::drop);

    /** Appends the processor's present network and settings as a new preset, in `category`
        when that is not empty, and stores the document. Refuses a name that is empty (or
        only blanks) or that a preset has already, and a store that cannot be written
        (checkWritable(): its text is unreadable), changing nothing then. A store that
        never held presets starts from the default one. */
    juce::Result addPreset (const juce::String& presetName, const juce::String& category);

    /** Gives the first preset named `oldName` the name `newName` and stores the document.
        Refuses what addPreset() refuses, and a name no preset has. */
    juce::Result renamePreset (const juce::String& oldName, const juce::String& newName);

    /** Removes the first preset of that name and stores the document; false, changing
        nothing, when there is no such preset or the store cannot be written. */
    bool deletePreset (const juce::String& presetName);

    /** Why a preset may not take this name (empty when it may); `ignoredPreset` is left out
        of the duplicate check. */
    juce::String checkNewName (const juce::String& name, const juce::XmlElement* ignoredPreset = nullptr) const;

    /** Stores this copy, merged with what the store holds now. For edits made directly on
        getStoredPresets(). Refused when the store's text cannot be read. */
    juce::Result store();

    /** Whether store() may write now: fails, saying why, without a copy or while the store
        holds text that cannot be read (re-read from the file when nothing is unsaved). */
    juce::Result checkWritable();

    /** The last instance's write-back: stores this copy if it holds changes not yet stored,
        merged like store(); an absent copy writes nothing. */
    void writeBack();

    /** How many reloads have run (each change burst gives one). */
    int getNumReloads() const noexcept                          { return numReloads; }

    //==============================================================================
    /** Parses a presets text; null for text that is empty, carries a DTD, is not XML or has
        another root than "PRESETS". */
    static std::unique_ptr<juce::XmlElement> parsePresets (const juce::String& text);

    /** The document a store without presets starts from. */
    static std::unique_ptr<juce::XmlElement> makeDefaultDocument (const juce::XmlElement& network);

    /** Three-way merge by preset name: the presets that `ours` added, changed or deleted
        since `base` are applied to `theirs`; everything else of `theirs` stays. A preset
        that we changed and they deleted is kept. */
    static std::unique_ptr<juce::XmlElement> merge (const juce::XmlElement* base, const juce::XmlElement& ours,
                                                    const juce::XmlElement& theirs);

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback() override;
    void reload();
    juce::String unreadableStoreMessage() const;
    std::unique_ptr<juce::XmlElement> makePresetOfPresentState (const juce::String& presetName) const;

    QuadrixFilter& processor;
    StoreFile* file = nullptr;
    std::unique_ptr<juce::XmlElement> storedPresets;
    juce::String storedText;    // the store's text that storedPresets was last read from or written as
    int numReloads = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetsStore)
};

} // namespace varnibox
