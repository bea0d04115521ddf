#include "base/ProcessStores.h"

#include <mutex>

namespace varnibox
{
namespace
{

/** One store as JUCE's ApplicationProperties keeps it: the user's file, falling back to the
    file common to all users; both opened through StoreFile's checks. */
struct Store
{
    juce::PropertiesFile::Options options;
    std::unique_ptr<StoreFile> user, common;

    StoreFile* get()
    {
        if (user == nullptr && options.applicationName.isNotEmpty())
        {
            auto o = options;
            o.commonToAllUsers = true;
            common = StoreFile::open (o);
            o.commonToAllUsers = false;
            user = StoreFile::open (o);
            user->setFallbackPropertySet (common.get());
        }

        return user.get();
    }

    void close()
    {
        user.reset();       // first: it falls back to the common one
        common.reset();
    }
};

struct Shared
{
    std::recursive_mutex mutex;
    Store settings, presets;
    int instanceCount = 0;
};

Shared& shared()
{
    static Shared s;
    return s;
}

juce::PropertiesFile::Options baseOptions (const juce::String& applicationName, const juce::String& suffix,
                                           int millisecondsBeforeSaving)
{
    juce::PropertiesFile::Options o;
    o.applicationName = applicationName;
    o.filenameSuffix = suffix;
   #if JUCE_LINUX || JUCE_BSD
    // JUCE would use ~/.<applicationName>/ here; application data on this platform lives in
    // ~/.config, next to the folder the other product's list is read from.
    o.folderName = ".config";
   #else
    o.folderName = {};
   #endif
    o.osxLibrarySubFolder = "Application Support/VELK";
    o.commonToAllUsers = false;
    o.ignoreCaseOfKeyNames = false;
    o.doNotSave = false;
    o.millisecondsBeforeSaving = millisecondsBeforeSaving;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    return o;
}

} // namespace

StoreFile* ProcessStores::settings()
{
    const std::lock_guard<std::recursive_mutex> lock (shared().mutex);
    return shared().settings.get();
}

bool ProcessStores::isOpenSettings (const StoreFile* file)
{
    const std::lock_guard<std::recursive_mutex> lock (shared().mutex);
    return file != nullptr && shared().settings.user.get() == file;
}

StoreFile* ProcessStores::presets()
{
    const std::lock_guard<std::recursive_mutex> lock (shared().mutex);
    return shared().presets.get();
}

juce::PropertiesFile::Options ProcessStores::makeSettingsOptions (const Edition& edition)
{
    return baseOptions (edition.settingsStoreName, "settings", 1000);
}

juce::PropertiesFile::Options ProcessStores::makePresetsOptions (const Edition& edition)
{
    return baseOptions (edition.presetsStoreName, "userprst", 3000);
}

void ProcessStores::configureSettings (const Edition& edition)
{
    const std::lock_guard<std::recursive_mutex> lock (shared().mutex);
    shared().settings.options = makeSettingsOptions (edition);
}

bool ProcessStores::registerInstance (const Edition& edition)
{
    auto& s = shared();
    const std::lock_guard<std::recursive_mutex> lock (s.mutex);

    const bool first = s.instanceCount == 0;

    if (first)
        s.presets.options = makePresetsOptions (edition);

    ++s.instanceCount;
    return first;
}

bool ProcessStores::unregisterInstance()
{
    auto& s = shared();
    const std::lock_guard<std::recursive_mutex> lock (s.mutex);
    jassert (s.instanceCount > 0);
    s.instanceCount = juce::jmax (0, s.instanceCount - 1);
    return s.instanceCount == 0;
}

int ProcessStores::getInstanceCount()
{
    const std::lock_guard<std::recursive_mutex> lock (shared().mutex);
    return shared().instanceCount;
}

juce::String ProcessStores::toStoredText (const juce::XmlElement& xml)
{
    return xml.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
}

void ProcessStores::writeSettingsValue (const juce::String& key, const juce::var& value)
{
    const std::lock_guard<std::recursive_mutex> lock (shared().mutex);

    if (auto* file = shared().settings.get())
    {
        const juce::ScopedLock sl (file->getLock());

        // The save keeps what others wrote to the file. Read first all the same: a value equal
        // to this process's older copy but not to the file's would count as no change of ours.
        // A file that fails the checks now is neither read nor written.
        file->reload();
        file->setValue (key, value);
        file->save();
    }
}

void ProcessStores::writeSettingsValue (const juce::String& key, const juce::XmlElement& value)
{
    writeSettingsValue (key, juce::var (toStoredText (value)));
}

void ProcessStores::flushAndClose()
{
    const std::lock_guard<std::recursive_mutex> lock (shared().mutex);
    shared().settings.close();
    shared().presets.close();
}

void ProcessStores::resetForTests()
{
    const std::lock_guard<std::recursive_mutex> lock (shared().mutex);
    shared().settings.close();
    shared().presets.close();
    shared().instanceCount = 0;
}

} // namespace varnibox
