#pragma once

#include "base/Edition.h"
#include "base/StoreFile.h"

namespace varnibox
{

/** The stores that every processor instance of this process (of this plug-in module, to be
    exact) shares: the user's settings store, the presets store, and the count of live
    instances that decides who configures the presets store and who writes back.

    Created on first use and never destroyed by static destruction while files are open:
    the last instance flushes and closes both stores, because at module unload JUCE's
    message loop may already be gone. Any thread may call these functions; instance
    registration and the stores' set-up are serialised by one mutex.
*/
class ProcessStores
{
public:
    /** The settings store ("quadrix64.settings" for 64-bit builds), opened on first use; null
        before configureSettings(). Other subsystems read and write their own keys in it.
        Like JUCE's ApplicationProperties, a key it lacks is looked up in the store common
        to all users. A file that fails StoreFile's checks gives a store in memory. */
    static StoreFile* settings();

    /** Whether this is the settings store open now, for listeners that outlive it: a store
        closed since is gone, and a new one at the same address never had their listeners. */
    static bool isOpenSettings (const StoreFile*);

    /** The presets store, configured by the first instance of the process; opened like
        settings(). */
    static StoreFile* presets();

    /** Sets the settings store's options for this edition. Called by the plug-in factory
        before every instance is made. */
    static void configureSettings (const Edition&);

    static juce::PropertiesFile::Options makeSettingsOptions (const Edition&);
    static juce::PropertiesFile::Options makePresetsOptions (const Edition&);

    /** Counts a new instance. The first one (count 0) configures the presets store first;
        returns true for it. */
    static bool registerInstance (const Edition&);

    /** Counts an instance out; returns true when it was the last one. */
    static bool unregisterInstance();

    static int getInstanceCount();

    /** Stores a whole value under a key of the settings store and saves at once. Like every
        save of a StoreFile, this keeps the keys that another module or process wrote
        meanwhile; the value given is written even when this process's older copy already
        held it. A refused file (see StoreFile) is neither read nor written; the value is
        kept in memory only. */
    static void writeSettingsValue (const juce::String& key, const juce::var& value);
    static void writeSettingsValue (const juce::String& key, const juce::XmlElement& value);

    /** The text a store keeps for an XML value (one line, no declaration). */
    static juce::String toStoredText (const juce::XmlElement&);

    /** Saves anything pending in both stores and closes their files; they reopen on next use. */
    static void flushAndClose();

    /** Closes the stores without regard to instances and forgets the count, so a test can
        start from a fresh HOME within one process. */
    static void resetForTests();
};

} // namespace varnibox
