/*
 * Keeps this instance's copy of the presets document in step with a settings file shared with
 * other processes. The constructor reads and parses the stored text, and falls back to an unsaved
 * one-preset document built from the current graph. Each editing call checks that the store is
 * writable and changes storedPresets in place. store() then merges that copy with what the file
 * holds now, using storedText as the common base, and saves. File change notifications restart a
 * timer whose callback reloads the copy and broadcasts a change.
 */
#include "processor/PresetsStore.h"

#include "base/ProcessStores.h"
#include "processor/QuadrixFilter.h"
#include "base/CheckedXml.h"
#include "graph/FilterGraph.h"

namespace varnibox
{
namespace
{

// Quiet time after the last change notification before reloading; each notification restarts it.
constexpr int reloadDelayMs = 500;

/** Presets are matched by name; a name given twice is told apart by its occurrence, so
    the second "Pad" of one list meets the second "Pad" of the other. */
juce::String keyOf (const juce::XmlElement& parent, const juce::XmlElement& preset)
{
    const auto name = preset.getStringAttribute ("name");
    int occurrence = 0;

    // Same-named presets are counted only before this one: children "Pad", "Lead", "Pad" get the
    // keys "Pad\n0", "Lead\n0" and "Pad\n1".
    for (auto* e : parent.getChildWithTagNameIterator ("PRESET"))
    {
        if (e == &preset)
            break;
        if (e->getStringAttribute ("name") == name)
            ++occurrence;
    }

    return name + "\n" + juce::String (occurrence);
}

juce::XmlElement* findByKey (juce::XmlElement& parent, const juce::String& key)
{
    // Each candidate's key is recomputed from its place in the list, so one lookup walks the list
    // once per child.
    for (auto* e : parent.getChildWithTagNameIterator ("PRESET"))
        if (keyOf (parent, *e) == key)
            return e;
    return nullptr;
}

const juce::XmlElement* findByKey (const juce::XmlElement* parent, const juce::String& key)
{
    // The mutable search only reads here; a null parent (no base) finds nothing.
    return parent != nullptr ? findByKey (const_cast<juce::XmlElement&> (*parent), key) : nullptr;
}

bool sameContent (const juce::XmlElement* a, const juce::XmlElement* b)
{
    // A missing preset on either side counts as different, so a preset absent from the base is
    // always treated as changed here.
    return a != nullptr && b != nullptr && a->isEquivalentTo (b, false);
}

/** Stored text that holds something, but nothing readable: the user's presets, perhaps
    damaged or from a newer version. Only the user may replace it. */
bool isUnreadable (const juce::String& storedText)
{
    // Blank or whitespace-only text counts as empty, not unreadable, so a new store can still be
    // written.
    return storedText.trim().isNotEmpty() && PresetsStore::parsePresets (storedText) == nullptr;
}

} // namespace

//==============================================================================
PresetsStore::PresetsStore (QuadrixFilter& p) : processor (p)
{
    file = ProcessStores::presets();

    if (file != nullptr)
    {
        {
            const juce::ScopedLock sl (file->getLock());

            // The reload is skipped while this process has unsaved values, which it would discard.
            if (! file->needsToBeSaved())
                file->reload();      // another process may have written since this one opened it

            storedText = file->getValue (storedPresetsKey);
        }

        // Parsed after the lock is released; a null result falls through to the default document
        // below.
        storedPresets = parsePresets (storedText);
        file->addChangeListener (this);
    }

    // Not written to the store: it stays without presets until an operation or the last
    // instance writes them.
    if (storedPresets == nullptr)
        if (auto network = processor.getFilterGraph().createXml())
            storedPresets = makeDefaultDocument (*network);
}

PresetsStore::~PresetsStore()
{
    // Stopped first, so that no pending reload fires while the object is being taken apart.
    stopTimer();

    if (file != nullptr)
        file->removeChangeListener (this);
}

//==============================================================================
std::unique_ptr<juce::XmlElement> PresetsStore::parsePresets (const juce::String& text)
{
    juce::String ignored;
    auto xml = CheckedXml::parse (text, ignored);
    // A document with any other root tag is treated the same as text that failed to parse.
    return xml != nullptr && xml->hasTagName ("PRESETS") ? std::move (xml) : nullptr;
}

std::unique_ptr<juce::XmlElement> PresetsStore::makeDefaultDocument (const juce::XmlElement& network)
{
    // The graph's own attributes are dropped, and only its child elements are kept under the
    // blank-state name.
    auto preset = std::make_unique<juce::XmlElement> (network);
    preset->setTagName ("PRESET");
    preset->removeAllAttributes();
    preset->setAttribute ("name", blankStateName);

    auto doc = std::make_unique<juce::XmlElement> ("PRESETS");
    doc->addChildElement (preset.release());
    return doc;
}

std::unique_ptr<juce::XmlElement> PresetsStore::merge (const juce::XmlElement* base, const juce::XmlElement& ours,
                                                       const juce::XmlElement& theirs)
{
    // A three-way merge that starts from the file's current presets. Only presets this copy
    // changed against the base are written over them, matched by key.
    auto result = std::make_unique<juce::XmlElement> (theirs);

    for (auto* preset : ours.getChildWithTagNameIterator ("PRESET"))
    {
        const auto key = keyOf (ours, *preset);

        // A preset equal to its base version was left alone here, so whatever the file now holds
        // for that key wins.
        if (sameContent (preset, findByKey (base, key)))
            continue;                                   // not ours to write

        if (auto* existing = findByKey (*result, key))
            result->replaceChildElement (existing, new juce::XmlElement (*preset));
        else
            result->addChildElement (new juce::XmlElement (*preset));
    }

    // Without a base, no deletion can be told apart from a preset added elsewhere, so none is
    // carried over.
    if (base != nullptr)
    {
        for (auto* old : base->getChildWithTagNameIterator ("PRESET"))
        {
            const auto key = keyOf (*base, *old);

            // With base A,B, ours A and theirs A,B,C, the result is A,C; if the other side had
            // edited B, B would stay.
            if (findByKey (&ours, key) == nullptr)           // deleted here ...
                if (auto* existing = findByKey (*result, key))
                    if (sameContent (existing, old))         // ... and not changed there since
                        result->removeChildElement (existing, true);
        }
    }

    return result;
}

//==============================================================================
juce::String PresetsStore::unreadableStoreMessage() const
{
    // Reached only after file was checked to be non-null.
    return "The stored presets in " + file->getLocation().getFullPathName() + " could not be read. They are left "
           "as they are, and nothing is saved to them until that file is mended or removed.";
}

juce::Result PresetsStore::checkWritable()
{
    if (file == nullptr)
        return juce::Result::fail ("presets: no presets store");

    // storedPresets is null after a reload that read unreadable text, or when neither the file nor
    // the graph gave a document.
    if (storedPresets == nullptr)
        return juce::Result::fail ("The presets store could not be read, so nothing is written to it.");

    const juce::ScopedLock sl (file->getLock());

    if (! file->needsToBeSaved())
        file->reload();

    // Checked against the freshly reloaded text, not the copy's storedText.
    return isUnreadable (file->getValue (storedPresetsKey)) ? juce::Result::fail (unreadableStoreMessage())
                                                             : juce::Result::ok();
}

juce::Result PresetsStore::store()
{
    if (auto writable = checkWritable(); writable.failed())
        return writable;

    // checkWritable has released the lock, so the value is read and checked again under this one.
    const juce::ScopedLock sl (file->getLock());
    const auto theirsText = file->getValue (storedPresetsKey);

    if (isUnreadable (theirsText))
        return juce::Result::fail (unreadableStoreMessage());

    std::unique_ptr<juce::XmlElement> result;

    // Text equal to storedText means nobody else wrote since the last read, so ours is stored as
    // it is. If storedText no longer parses, merge runs without a base.
    if (theirsText != storedText)
        if (auto theirs = parsePresets (theirsText))
            result = merge (parsePresets (storedText).get(), *storedPresets, *theirs);

    // Unchanged elsewhere, or nothing stored there: ours as it is.
    if (result == nullptr)
        result = std::make_unique<juce::XmlElement> (*storedPresets);

    file->setValue (storedPresetsKey, result.get());    // a change message only when the text differs
    const bool saved = file->save();

    // The merged document becomes the copy, so presets written elsewhere now appear here too.
    storedPresets = std::move (result);
    // Read back from the file rather than serialised here, so a later comparison with getValue
    // matches exactly.
    storedText = file->getValue (storedPresetsKey);
    sendChangeMessage();

    if (saved)
        return juce::Result::ok();

    const auto path = file->getLocation().getFullPathName();
    return juce::Result::fail (file->isRefused() ? "presets: " + path + " was refused; nothing written to it"
                                                 : "presets: could not write " + path);
}

void PresetsStore::writeBack()
{
    if (storedPresets == nullptr || file == nullptr)
        return;

    // A default document never written has an empty storedText, so it differs and is stored here.
    if (ProcessStores::toStoredText (*storedPresets) != storedText)
        if (auto r = store(); r.failed())
            juce::Logger::writeToLog ("presets: not written back: " + r.getErrorMessage());
}

bool PresetsStore::setPresetCategory (const juce::String& presetName, const juce::String& category)
{
    if (checkWritable().failed())
        return false;

    // getChildByAttribute finds the first preset of that name, so of two with the same name only
    // the first is changed.
    auto* preset = storedPresets->getChildByAttribute ("name", presetName);

    if (preset == nullptr)
        return false;

    if (category.isNotEmpty())
        preset->setAttribute ("presetCategory", category);
    else
        preset->removeAttribute ("presetCategory");

    store();
    return true;
}

std::unique_ptr<juce::XmlElement> PresetsStore::makePresetOfPresentState (const juce::String& presetName) const
{
    auto preset = processor.getFilterGraph().createXml();
    preset->setTagName ("PRESET");
    preset->setAttribute ("name", presetName);
    preset->setAttribute ("realtimeOversampling", processor.getRealtimeOversampling());
    preset->setAttribute ("offlineOversampling", processor.getOfflineOversampling());
    preset->setAttribute ("bpmratio", (double) processor.getTempoRatio());
    preset->setAttribute ("useRealtimeFIROversampling", processor.getUseRealtimeFIROversampling() ? 1 : 0);
    preset->setAttribute ("useOfflineFIROversampling", processor.getUseOfflineFIROversampling() ? 1 : 0);
    return preset;
}

bool PresetsStore::overwritePreset (const juce::String& presetName, Category category)
{
    if (checkWritable().failed())
        return false;

    auto replacement = makePresetOfPresentState (presetName);

    // With no preset of that name the new state is dropped, and store() only merges and saves.
    if (auto* old = storedPresets->getChildByAttribute ("name", presetName))
    {
        // Any Category other than keep leaves the replacement without a category.
        if (category == Category::keep && old->hasAttribute ("presetCategory"))
            replacement->setAttribute ("presetCategory", old->getStringAttribute ("presetCategory"));

        storedPresets->replaceChildElement (old, replacement.release());
    }

    store();
    return true;
}

juce::String PresetsStore::checkNewName (const juce::String& name, const juce::XmlElement* ignoredPreset) const
{
    // Only blank names are refused here; names are otherwise compared exactly, so "Pad" and "Pad "
    // count as different.
    if (name.trim().isEmpty())
        return "A preset needs a name.";

    if (storedPresets != nullptr)
        for (auto* preset : storedPresets->getChildWithTagNameIterator ("PRESET"))
            if (preset != ignoredPreset && preset->getStringAttribute ("name") == name)
                return "A preset named \"" + name + "\" exists already.";

    return {};
}

juce::Result PresetsStore::addPreset (const juce::String& presetName, const juce::String& category)
{
    if (const auto why = checkNewName (presetName); why.isNotEmpty())
        return juce::Result::fail (why);

    // A store that was never written holds the default document only in this copy. One whose
    // text cannot be read keeps it: the new preset is refused, not saved over the old ones.
    if (auto writable = checkWritable(); writable.failed())
        return writable;

    auto preset = makePresetOfPresentState (presetName);

    if (category.isNotEmpty())
        preset->setAttribute ("presetCategory", category);

    storedPresets->addChildElement (preset.release());
    return store();
}

juce::Result PresetsStore::renamePreset (const juce::String& oldName, const juce::String& newName)
{
    if (auto writable = checkWritable(); writable.failed())
        return writable;

    auto* preset = storedPresets->getChildByAttribute ("name", oldName);

    if (preset == nullptr)
        return juce::Result::fail ("There is no preset named \"" + oldName + "\" any more.");

    // Renaming to the same name succeeds without writing anything.
    if (newName == oldName)
        return juce::Result::ok();

    // The preset being renamed is skipped, so only another preset can clash with the new name.
    if (const auto why = checkNewName (newName, preset); why.isNotEmpty())
        return juce::Result::fail (why);

    preset->setAttribute ("name", newName);
    return store();
}

bool PresetsStore::deletePreset (const juce::String& presetName)
{
    if (checkWritable().failed())
        return false;

    auto* preset = storedPresets->getChildByAttribute ("name", presetName);

    if (preset == nullptr)
        return false;

    storedPresets->removeChildElement (preset, true);
    store();
    return true;
}

//==============================================================================
void PresetsStore::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // setValue in store() also ends here, so a write of one's own is followed by a reload of the
    // same text.
    startTimer (reloadDelayMs);     // a burst of changes gives one reload
}

void PresetsStore::timerCallback()
{
    stopTimer();
    ++numReloads;
    reload();
}

void PresetsStore::reload()
{
    // Reads the shared PropertiesFile object's value and does not reread the disk. Unreadable text
    // makes storedPresets null, which blocks every write through checkWritable until a later
    // reload reads something valid.
    if (file == nullptr || ! file->containsKey (storedPresetsKey))
        return;     // nothing stored yet: the copy stays what it is

    storedText = file->getValue (storedPresetsKey);
    storedPresets = parsePresets (storedText);
    // Listeners are told even when the text has not changed.
    sendChangeMessage();
}

} // namespace varnibox
