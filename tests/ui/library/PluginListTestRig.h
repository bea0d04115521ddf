/*
 * Test fixtures for CustomPluginListComponent: a plug-in format that finds nothing and can load
 * nothing, a helper that builds plug-in descriptions, and a rig that owns everything the component
 * needs. The rig's constructor registers four formats and deletes any settings and crash-list
 * files left from earlier cases. make() then builds the component over them, sending every
 * question it asks to a recorder that replies from answers in order and supplying a scanner
 * factory that makes no custom scanner. Tests call settle() to let messages run and read the list
 * through shownNames(). make() replaces any earlier component but clears neither questions nor
 * answers.
 */
#pragma once

#include "ui/library/CustomPluginListComponent.h"
#include "tests/support/TestArtefacts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnibox::test
{

/** A format that finds nothing and cannot scan, standing where the built-in format sits. */
struct UnscannableFormat : juce::AudioPluginFormat
{
    juce::String getName() const override                                          { return "Internal"; }
    // Every query answers as if nothing were on disk: no scanning, no search paths, no file
    // matches, and known plug-ins never need rescanning and always still exist.
    bool canScanForPlugins() const override                                        { return false; }
    bool isTrivialToScan() const override                                          { return true; }
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
    bool fileMightContainThisPluginType (const juce::String&) override              { return false; }
    juce::String getNameOfPluginFromIdentifier (const juce::String& id) override   { return id; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override            { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override             { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override                     { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

private:
    void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback) override
    {
        // Loading always fails through the callback with a null instance and an error text, so any
        // attempt to open a plug-in of this format reports failure.
        callback (nullptr, "not here");
    }
};

inline juce::PluginDescription makeDescription (const juce::String& name, const juce::String& manufacturer,
                                                const juce::String& format, const juce::String& category = "Effect",
                                                bool instrument = false, const juce::String& file = {})
{
    juce::PluginDescription d;
    // The one name fills both name and descriptiveName.
    d.name = d.descriptiveName = name;
    d.manufacturerName = manufacturer;
    d.pluginFormatName = format;
    d.category = category;
    d.isInstrument = instrument;
    // Without a file the description gets a made-up path built from its name, e.g. "Echo" gives
    // "/nowhere/Echo.so".
    d.fileOrIdentifier = file.isNotEmpty() ? file : "/nowhere/" + name + ".so";
    // The id depends only on name and format, so the same pair always gives the same id, and the
    // mask clears the sign bit so the id is never negative.
    d.uniqueId = d.deprecatedUid = (int) (juce::String (name + format).hashCode() & 0x7fffffff);
    d.version = "1.0";
    return d;
}

/** The list component over its own formats (VST, VST3, an unscannable one, VST again),
    list, settings file and crashed-plug-in file, all in the test's HOME. Questions are
    answered from `answers` (1 when it runs out) and recorded. */
struct PluginListRig
{
    PluginListRig()
    {
        // The formats lie in this index order: VST, VST3, the unscannable one, then VST a second
        // time.
        formats.addFormat (new juce::VSTPluginFormat());
        formats.addFormat (new juce::VST3PluginFormat());
        formats.addFormat (new UnscannableFormat());
        formats.addFormat (new juce::VSTPluginFormat());
        // A fresh settings file also when several cases share one process (and HOME).
        openSettings()->getFile().deleteFile();
        // The settings object kept is opened only after the deletion, so it loads nothing written
        // by an earlier case.
        settings = openSettings();
        // The crash-list file is cleared too, so no case starts with plug-ins already marked as
        // crashed.
        pedalFile().deleteFile();
    }

    // Each call builds its options the same way, so every PropertiesFile opened here points at the
    // same file in the test's home folder.
    static std::unique_ptr<juce::PropertiesFile> openSettings()
    {
        juce::PropertiesFile::Options o;
        o.applicationName = "quadrix64";
        o.filenameSuffix = "settings";
        o.folderName = ".quadrix64";
        o.osxLibrarySubFolder = "Application Support";
        return std::make_unique<juce::PropertiesFile> (o);
    }

    juce::File pedalFile() const
    {
        // The crash list sits beside the settings file, so both live in the same folder.
        return settings->getFile().getSiblingFile ("RecentlyCrashedPluginsList");
    }

    CustomPluginListComponent& make (bool allowAsync = true)
    {
        // Any earlier component is destroyed here and replaced.
        component = std::make_unique<CustomPluginListComponent> (formats, list, pedalFile(), settings.get(), allowAsync);
        // Each question is recorded and then answered synchronously. Answers are taken from the
        // front, for example answers {0, 2} and three questions give 0, 2 and then 1.
        component->setAskUser ([this] (const CustomPluginListComponent::Question& q, std::function<void (int)> answer)
        {
            questions.push_back (q);
            int a = 1;
            if (! answers.empty())
            {
                a = answers.front();
                answers.erase (answers.begin());
            }
            answer (a);
        });
        // The factory returns an empty pointer, so the component gets no custom scanner.
        component->setScannerFactory ([] { return std::unique_ptr<juce::KnownPluginList::CustomScanner>(); });
        return *component;
    }

    /** Lets the list's change broadcasts and the header's re-sort run. */
    static void settle()            { pumpMessages (60); }

    // The names come in the order getShownTypes() gives them. make() must have run first, or
    // component is null.
    juce::StringArray shownNames() const
    {
        juce::StringArray names;
        for (auto& d : component->getShownTypes())
            names.add (d.name);
        return names;
    }

    juce::AudioPluginFormatManager formats;
    juce::KnownPluginList list;
    std::unique_ptr<juce::PropertiesFile> settings;
    // Declared after formats, list and settings, so it is destroyed before them while the objects
    // it was built over still exist.
    std::unique_ptr<CustomPluginListComponent> component;
    std::vector<CustomPluginListComponent::Question> questions;
    std::vector<int> answers;
};

} // namespace varnibox::test
