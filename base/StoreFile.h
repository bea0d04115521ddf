#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <memory>

namespace varnibox
{

/** A store file of ours (the settings, the presets) that JUCE's PropertiesFile may only read
    after its text passed CheckedXml: JUCE parses the file itself, with a parser that hangs
    or reads past the end on some texts, and its save parses every value once more.

    A file is accepted when it is absent, blank, or a "PROPERTIES" document whose text and
    every "val" text pass CheckedXml, with no element mixing text and elements. Anything
    else is refused: it is logged, left on disk exactly as it is, and this store keeps
    working in memory but never writes again. A store refused when opened starts empty.

    Other processes and other plug-in modules write the same file. So a save does not write
    this store's copy as it stands: it reads the file again and lays over it only this
    process's own changes since the file was last read or written here (keys set, added or
    removed); what another writer added, changed or removed meanwhile is kept. Where both
    changed one key, this process's value wins, since it writes last. reload() reads the
    file the same way, keeping the changes not yet saved. A file that is absent, or blank,
    holds nothing to keep: every value of this store is written to it.

    reload(), save() and saveIfNeeded() hide PropertiesFile's own, so call them through this
    type: each checks the file on disk first. The delayed save after a change and the save
    on destruction go through the same checks.  [[ any thread ]], like PropertiesFile.
*/
class StoreFile : public juce::PropertiesFile
{
public:
    /** The store over options.getDefaultFile(), checked as above. */
    static std::unique_ptr<StoreFile> open (const juce::PropertiesFile::Options&);

    ~StoreFile() override;

    /** Whether the file's present text may reach JUCE's PropertiesFile. */
    static juce::Result check (const juce::File&);

    /** Reads the file again if it passes the checks, keeping this process's unsaved changes
        over it; false (values kept) when refused, or when JUCE reads no values from it. */
    bool reload();

    /** Writes the file's values with this process's changes over them, unless this store
        was refused or the file now fails the checks. */
    bool save();
    bool saveIfNeeded();

    bool isRefused() const;

    /** The file this store belongs to, also when it was refused and lives in memory only. */
    const juce::File& getLocation() const noexcept      { return location; }

    /** Biggest file accepted; bigger ones are refused unread. */
    static constexpr juce::int64 maxFileBytes = 256 * 1024 * 1024;

private:
    StoreFile (const juce::File& fileToRead, const juce::File& location, const juce::PropertiesFile::Options&,
               int millisecondsBeforeSaving, const juce::String& refusal);

    void propertyChanged() override;
    void refuse (const juce::String& reason);

    /** False once the file was refused, or when it fails the checks now (then it is refused).
        Caller holds the lock. */
    bool fileIsStillOurs();

    /** Replaces the values with the file's, this process's changes since onDisk laid over
        them, and makes onDisk what was read. An absent or blank file keeps the values and
        empties onDisk, so that all of them are written next. False when JUCE could not
        read the file (blank). Caller holds the lock and has checked the file. */
    bool readFileUnderOurChanges();

    struct DelayedSave : juce::Timer
    {
        explicit DelayedSave (StoreFile& s) : owner (s) {}
        void timerCallback() override;
        StoreFile& owner;
    };

    const juce::File location;
    const int millisecondsBeforeSaving;
    bool refused = false;

    /** The values as last read from the file or written to it: what this process changed
        since is what differs from them. */
    juce::StringPairArray onDisk;

    DelayedSave delayedSave { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StoreFile)
};

} // namespace varnibox
