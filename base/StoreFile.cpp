#include "base/StoreFile.h"

#include "base/CheckedXml.h"

#include <cstring>

namespace varnibox
{
namespace
{

// The saves are ours (DelayedSave), so that each one can check the file first.
juce::PropertiesFile::Options withoutAutomaticSave (juce::PropertiesFile::Options o)
{
    o.millisecondsBeforeSaving = -1;
    return o;
}

/** Text beside elements in one element. JUCE's PropertiesFile writes each value's element
    on one line as it loads it, and its writer dereferences a null line break for an element
    with children that follows text. No store of ours holds such mixed content. */
bool hasMixedContent (const juce::XmlElement& e)
{
    bool text = false, elements = false;

    for (auto* child : e.getChildIterator())
    {
        if (child->isTextElement())
            text = true;
        else if (hasMixedContent (*child))
            return true;
        else
            elements = true;
    }

    return text && elements;
}

juce::Result checkText (const juce::MemoryBlock& bytes)
{
    auto* data = static_cast<const char*> (bytes.getData());
    auto size = bytes.getSize();

    // JUCE's reader skips a UTF-8 byte order mark; so do we, or the checks below would take
    // the declaration after it for a processing instruction.
    if (size >= 3 && (juce::uint8) data[0] == 0xef && (juce::uint8) data[1] == 0xbb && (juce::uint8) data[2] == 0xbf)
    {
        data += 3;
        size -= 3;
    }

    // An empty file has no bytes at all: no pointer for memchr either.
    if (size == 0)
        return juce::Result::ok();

    // JUCE's text stops at a NUL; the checks would then see less than its parser.
    if (std::memchr (data, 0, size) != nullptr)
        return juce::Result::fail ("it holds a NUL byte");

    // Checked on the bytes: a String made from broken UTF-8 already misreads them.
    if (! CheckedXml::isValidUtf8 (data, size))
        return juce::Result::fail ("its text is not valid UTF-8");

    const auto text = juce::String::fromUTF8 (data, (int) size);

    if (text.trim().isEmpty())
        return juce::Result::ok();    // JUCE reads no values from it, and ours replace it

    juce::String whyNot;
    const auto xml = CheckedXml::parse (text, whyNot);

    if (xml == nullptr)
        return juce::Result::fail (whyNot);

    if (! xml->hasTagName ("PROPERTIES"))
        return juce::Result::fail ("its root is <" + xml->getTagName() + ">, not <PROPERTIES>");

    // JUCE's save parses every value that looks like XML once more, unchecked; an attribute
    // value is unescaped by then, so "&lt;!DOCTYPE" would reach that parser as a DTD.
    if (hasMixedContent (*xml))
        return juce::Result::fail ("it mixes text and elements inside one element");

    for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
        if (const auto checked = CheckedXml::check (value->getStringAttribute ("val")); checked.failed())
            return juce::Result::fail ("value \"" + value->getStringAttribute ("name") + "\": "
                                       + checked.getErrorMessage());

    return juce::Result::ok();
}

} // namespace

//==============================================================================
StoreFile::StoreFile (const juce::File& fileToRead, const juce::File& locationToUse,
                      const juce::PropertiesFile::Options& options, int msBeforeSaving, const juce::String& refusal)
    : juce::PropertiesFile (fileToRead, withoutAutomaticSave (options)),
      location (locationToUse),
      millisecondsBeforeSaving (msBeforeSaving),
      onDisk (getAllProperties())       // read by PropertiesFile's constructor
{
    if (refusal.isNotEmpty())
        refuse (refusal);
}

StoreFile::~StoreFile()
{
    delayedSave.stopTimer();
    saveIfNeeded();
    setNeedsToBeSaved (false);     // PropertiesFile's destructor would save again, unchecked
}

std::unique_ptr<StoreFile> StoreFile::open (const juce::PropertiesFile::Options& options)
{
    const auto location = options.getDefaultFile();
    const auto checked = check (location);

    if (checked.wasOk())
        return std::unique_ptr<StoreFile> (new StoreFile (location, location, options,
                                                          options.millisecondsBeforeSaving, {}));

    // No file to read from (so JUCE parses nothing) and none to write to.
    auto inMemory = options;
    inMemory.doNotSave = true;
    return std::unique_ptr<StoreFile> (new StoreFile (juce::File(), location, inMemory,
                                                      options.millisecondsBeforeSaving, checked.getErrorMessage()));
}

juce::Result StoreFile::check (const juce::File& file)
{
    if (! file.exists())
        return juce::Result::ok();

    if (file.isDirectory())
        return juce::Result::fail ("it is a folder");

    if (file.getSize() > maxFileBytes)
        return juce::Result::fail ("it is bigger than " + juce::String (maxFileBytes / (1024 * 1024)) + " MB");

    juce::MemoryBlock bytes;

    if (! file.loadFileAsData (bytes))
        return juce::Result::fail ("it cannot be read");

    if (bytes.getSize() > (size_t) maxFileBytes)     // grew since
        return juce::Result::fail ("it is bigger than " + juce::String (maxFileBytes / (1024 * 1024)) + " MB");

    return checkText (bytes);
}

//==============================================================================
bool StoreFile::fileIsStillOurs()
{
    if (refused)
        return false;

    // Another process may have written since: what fails the checks now is neither read
    // nor ours to replace.
    if (const auto checked = check (location); checked.failed())
    {
        refuse (checked.getErrorMessage());
        return false;
    }

    return true;
}

bool StoreFile::readFileUnderOurChanges()
{
    auto& values = getAllProperties();
    const auto ours = values;

    if (! getFile().existsAsFile())
    {
        onDisk.clear();
        return true;
    }

    // JUCE's reload only adds and replaces keys: start from the file's keys alone, or a key
    // another writer removed would come back.
    values.clear();

    if (! juce::PropertiesFile::reload())
    {
        values = ours;
        onDisk.clear();
        return false;
    }

    const auto read = values;
    const auto& keys = ours.getAllKeys();
    const auto& ourValues = ours.getAllValues();

    for (int i = 0; i < keys.size(); ++i)
        if (! onDisk.containsKey (keys[i]) || onDisk[keys[i]] != ourValues[i])
            values.set (keys[i], ourValues[i]);

    for (const auto& key : onDisk.getAllKeys())
        if (! ours.containsKey (key))
            values.remove (juce::StringRef (key));

    onDisk = read;
    return true;
}

bool StoreFile::reload()
{
    const juce::ScopedLock sl (getLock());

    return fileIsStillOurs() && readFileUnderOurChanges();
}

bool StoreFile::save()
{
    const juce::ScopedLock sl (getLock());
    delayedSave.stopTimer();

    if (! fileIsStillOurs())
        return false;

    readFileUnderOurChanges();

    if (! juce::PropertiesFile::save())
        return false;

    onDisk = getAllProperties();
    return true;
}

bool StoreFile::saveIfNeeded()
{
    const juce::ScopedLock sl (getLock());
    return ! needsToBeSaved() || save();
}

bool StoreFile::isRefused() const
{
    const juce::ScopedLock sl (getLock());
    return refused;
}

void StoreFile::propertyChanged()
{
    juce::PropertiesFile::propertyChanged();    // the change message; marks the values unsaved

    if (isRefused())
        return;

    if (millisecondsBeforeSaving > 0)
        delayedSave.startTimer (millisecondsBeforeSaving);
    else if (millisecondsBeforeSaving == 0)
        saveIfNeeded();
}

void StoreFile::refuse (const juce::String& reason)
{
    const juce::ScopedLock sl (getLock());
    refused = true;
    delayedSave.stopTimer();

    juce::Logger::writeToLog ("Varnibox: store file " + location.getFullPathName() + " refused: " + reason
                              + ". It is left as it is; this process keeps its settings in memory only.");
}

void StoreFile::DelayedSave::timerCallback()
{
    stopTimer();
    owner.saveIfNeeded();
}

} // namespace varnibox
