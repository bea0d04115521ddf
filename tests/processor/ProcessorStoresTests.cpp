// The processor's process-wide stores: the settings file, the known-plug-in list and its
// import from the other product's file, and which instance writes the presets back.

#include "tests/processor/EngineTestHelpers.h"
#include "tests/support/TestArtefacts.h"

#include <gtest/gtest.h>

namespace varnibox::test
{
namespace
{

juce::File legacyFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("VELK/Quadrix64.ini");
}

juce::File legacyFixture()
{
    return juce::File (VARNIBOX_SOURCE_DIR).getChildFile ("tests/fixtures/legacy-known-plugins.ini");
}

// Writes the given keys into the settings file with the processor's own effect options, so the
// processor reads them as stored values. The ASSERT only leaves this helper: the calling test goes
// on, with the failure recorded.
void seedSettings (const juce::StringPairArray& values)
{
    juce::PropertiesFile props (settingsFile(), ProcessStores::makeSettingsOptions (Edition::effect()));
    for (auto& key : values.getAllKeys())
        props.setValue (key, values[key]);
    ASSERT_TRUE (props.save());
}

// Builds a two-in, two-out VST3 description whose file path and ids come from the name alone. Two
// calls with the same name therefore give descriptions that isDuplicateOf matches, which is what
// the check after the reload relies on.
juce::PluginDescription makeDescription (const juce::String& name, const juce::String& maker)
{
    juce::PluginDescription d;
    d.name = d.descriptiveName = name;
    d.manufacturerName = maker;
    d.pluginFormatName = "VST3";
    d.fileOrIdentifier = "/opt/vst3/" + name + ".vst3";
    d.uniqueId = d.deprecatedUid = name.hashCode();
    d.numInputChannels = d.numOutputChannels = 2;
    return d;
}

// Each test starts after resetStores and ends with ProcessStores::resetForTests, so the
// process-wide stores and the instance count do not carry from one test into the next.
class ProcessorStores : public ::testing::Test
{
protected:
    void SetUp() override { resetStores(); }
    void TearDown() override { ProcessStores::resetForTests(); }

    // Each instance is handed over only after the message loop has run, so the known-plug-in
    // list's asynchronous change messages have been handled before the test reads the list or the
    // file.
    static std::unique_ptr<QuadrixFilter> makeFilter()
    {
        auto f = std::make_unique<QuadrixFilter> (Edition::effect());
        pumpMessages (50);   // the list's own change messages arrive asynchronously
        return f;
    }
};

// A first construction with nothing seeded stores the scan mode "1" but no knownPlugins key. It
// keeps the 1100 by 600 editor size and registers the formats in the order VST, VST3, Internal.
TEST_F (ProcessorStores, ConstructionCreatesTheSettingsFileWithTheScanMode)
{
    auto filter = makeFilter();

    ASSERT_TRUE (settingsFile().existsAsFile()) << settingsFile().getFullPathName();
    EXPECT_EQ (readStoredValue (settingsFile(), "pluginScanMode"), "1");
    EXPECT_FALSE (fileHasKey (settingsFile(), "knownPlugins"));
    EXPECT_EQ (filter->getKnownPluginList().getNumTypes(), 0);
    EXPECT_EQ (filter->getLastUIWidth(), 1100);
    EXPECT_EQ (filter->getLastUIHeight(), 600);

    const auto formats = filter->getFormatManager().getFormats();
    ASSERT_GE (formats.size(), 3);
    EXPECT_EQ (formats[0]->getName(), "VST");
    EXPECT_EQ (formats[1]->getName(), "VST3");
    EXPECT_EQ (formats[2]->getName(), "Internal");
}

// A nullptr field means that key is left out of the file seeded before construction.
struct ScanModeCase { const char* stored; const char* scanInBackground; const char* expected; };

class ProcessorScanMode : public ProcessorStores, public ::testing::WithParamInterface<ScanModeCase> {};

// The three rows trace the rule. With nothing stored the mode becomes "1". With only
// scanInBackground "0" it becomes "0". With a mode "0" already stored, scanInBackground "1"
// changes nothing, so the choice is read only while the mode is absent.
TEST_P (ProcessorScanMode, IsStoredOnceFromTheBackgroundChoice)
{
    const auto& c = GetParam();
    juce::StringPairArray seed;
    if (c.stored != nullptr)           seed.set ("pluginScanMode", c.stored);
    if (c.scanInBackground != nullptr) seed.set ("scanInBackground", c.scanInBackground);
    // Seeding only when there is a key keeps the first row free of any write before construction.
    if (seed.size() > 0)
        seedSettings (seed);

    auto filter = makeFilter();
    EXPECT_EQ (readStoredValue (settingsFile(), "pluginScanMode"), c.expected);
}

INSTANTIATE_TEST_SUITE_P (Table, ProcessorScanMode, ::testing::Values (
    ScanModeCase { nullptr, nullptr, "1" },
    ScanModeCase { nullptr, "0",     "0" },
    ScanModeCase { "0",     "1",     "0" }));

// The types are added in the order Beta, Alpha. The first instance must write them to the file
// within 2000 ms, and a second instance must read them back ordered by manufacturer, Acme before
// Zulu.
TEST_F (ProcessorStores, KnownListChangesReachTheFileAndTheNextInstance)
{
    {
        auto filter = makeFilter();
        filter->getKnownPluginList().addType (makeDescription ("Beta", "Zulu"));
        filter->getKnownPluginList().addType (makeDescription ("Alpha", "Acme"));

        ASSERT_TRUE (pumpUntil ([] { return readStoredValue (settingsFile(), "knownPlugins").contains ("Alpha"); }, 2000))
            << "the list's change is written to the file, not only kept in memory";
    }

    auto next = makeFilter();
    const auto types = next->getKnownPluginList().getTypes();
    ASSERT_EQ (types.size(), 2);
    EXPECT_EQ (types[0].manufacturerName, "Acme");    // sorted by manufacturer
    EXPECT_EQ (types[1].manufacturerName, "Zulu");
    EXPECT_TRUE (types[1].isDuplicateOf (makeDescription ("Beta", "Zulu")));
}

// The seed replaces the file with just two keys after the instance has loaded it. The later list
// write must merge into the file as it now is, not save the instance's older copy over it, so
// sortColumn stays "4".
TEST_F (ProcessorStores, AListWriteKeepsKeysAnotherModuleWroteMeanwhile)
{
    auto filter = makeFilter();

    // Another plug-in module of this process (or another process) saves the shared file.
    seedSettings ([] { juce::StringPairArray s; s.set ("pluginScanMode", "1"); s.set ("sortColumn", "4"); return s; }());

    filter->getKnownPluginList().addType (makeDescription ("Gamma", "Acme"));
    ASSERT_TRUE (pumpUntil ([] { return readStoredValue (settingsFile(), "knownPlugins").contains ("Gamma"); }, 2000));
    EXPECT_EQ (readStoredValue (settingsFile(), "sortColumn"), "4");
}

//==============================================================================
enum class Legacy { absent, fixture, notXml, fooRoot };

// expectKeyStored is whether knownPlugins exists in the settings file after construction. The
// width and height are the editor size the instance reports, which an import may take from the
// legacy file's root.
struct ImportCase
{
    const char* name;
    const char* storedList;      // "knownPlugins" before construction, or nullptr
    Legacy legacy;
    juce::StringArray expectedManufacturers;
    bool expectKeyStored;
    int expectedWidth, expectedHeight;
};

class ProcessorListImport : public ProcessorStores, public ::testing::WithParamInterface<ImportCase> {};

// The rows trace the import. A legacy file that is not XML leaves the list empty, writes no key
// and keeps 1100 by 600. A foreign root gives no plug-ins but a width of 600, and is still stored.
// Any stored knownPlugins value, even malformed, blocks the legacy import.
TEST_P (ProcessorListImport, FillsTheListOnce)
{
    const auto& c = GetParam();

    if (c.storedList != nullptr)
        seedSettings ([&] { juce::StringPairArray s; s.set ("knownPlugins", c.storedList); return s; }());

    const auto legacy = legacyFile();
    // The legacy file's directory must exist before the fixture can be copied or text written into
    // it.
    ASSERT_TRUE (legacy.getParentDirectory().createDirectory());
    switch (c.legacy)
    {
        case Legacy::absent:  break;
        case Legacy::fixture: ASSERT_TRUE (legacyFixture().copyFileTo (legacy)); break;
        case Legacy::notXml:  legacy.replaceWithText ("[Plugins]\ncount=2\n"); break;
        case Legacy::fooRoot: legacy.replaceWithText ("<FOO lastUIWidth=\"600\" marker=\"kept\"/>"); break;
    }

    {
        auto filter = makeFilter();
        juce::StringArray makers;
        for (const auto& t : filter->getKnownPluginList().getTypes())
            makers.add (t.manufacturerName);

        EXPECT_EQ (makers, c.expectedManufacturers);
        // Every row expects an empty blacklist, including StoredBlacklist, whose stored list
        // carries a BLACKLISTED entry.
        EXPECT_TRUE (filter->getKnownPluginList().getBlacklistedFiles().isEmpty());
        EXPECT_EQ (filter->getLastUIWidth(), c.expectedWidth);
        EXPECT_EQ (filter->getLastUIHeight(), c.expectedHeight);
        EXPECT_EQ (fileHasKey (settingsFile(), "knownPlugins"), c.expectKeyStored);
    }

    // After the foreign-root import the stored value begins with "<FOO". A second instance
    // therefore finds the key and imports nothing, so its width stays 1100 rather than the legacy
    // file's 600.
    if (c.legacy == Legacy::fooRoot)
    {
        EXPECT_TRUE (readStoredValue (settingsFile(), "knownPlugins").startsWith ("<FOO"));
        auto second = makeFilter();
        EXPECT_EQ (second->getLastUIWidth(), 1100) << "the import ran again";
    }
}

// A stored list with one plug-in from the maker Mono and one blacklisted file. The row expects
// Mono in the list.
const char* storedListWithBlacklist =
    "<KNOWNPLUGINS><PLUGIN name=\"Solo\" format=\"VST3\" manufacturer=\"Mono\" file=\"/x/Solo.vst3\" uniqueId=\"1\" uid=\"1\"/>"
    "<BLACKLISTED id=\"/x/Bad.so\"/></KNOWNPLUGINS>";

INSTANTIATE_TEST_SUITE_P (Table, ProcessorListImport, ::testing::Values (
    ImportCase { "Nothing",            nullptr,           Legacy::absent,  {},                 false, 1100, 600 },
    ImportCase { "LegacyList",         nullptr,           Legacy::fixture, { "Acme", "Zed" },  true,  250,  900 },
    ImportCase { "LegacyNotXml",       nullptr,           Legacy::notXml,  {},                 false, 1100, 600 },
    ImportCase { "LegacyForeignRoot",  nullptr,           Legacy::fooRoot, {},                 true,  600,  600 },
    ImportCase { "StoredNotXml",       "<KNOWNPLUGINS",   Legacy::fixture, {},                 true,  1100, 600 },
    ImportCase { "StoredBlacklist",    storedListWithBlacklist, Legacy::absent, { "Mono" },     true,  1100, 600 }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (ProcessorStores, OnlyTheLastInstanceWritesThePresetsBackAndFlushesTheSettings)
{
    {
        // Seeds the presets file before any instance exists, so the first instance has something
        // to load.
        juce::PropertiesFile seed (presetsFile(), ProcessStores::makePresetsOptions (Edition::effect()));
        seed.setValue ("storedPresets", "<PRESETS><PRESET name=\"One\"/></PRESETS>");
        ASSERT_TRUE (seed.save());
    }

    auto a = makeFilter();
    auto b = makeFilter();
    // Both instances count towards the process-wide total of 2.
    EXPECT_EQ (ProcessStores::getInstanceCount(), 2);
    ASSERT_NE (a->getStoredPresets(), nullptr);
    ASSERT_NE (b->getStoredPresets(), nullptr);

    a->getStoredPresets()->setAttribute ("editedBy", "A");
    b->getStoredPresets()->setAttribute ("editedBy", "B");

    // Destroying an instance that is not the last writes no presets, so neither edit reaches the
    // file yet.
    a.reset();
    EXPECT_FALSE (readStoredValue (presetsFile(), "storedPresets").contains ("editedBy"));

    ProcessStores::settings()->setValue ("sortColumn", 3);   // pending, saved after 1 s
    // Destroying the last instance writes B's presets and saves the pending settings at once
    // rather than after the delay.
    b.reset();
    EXPECT_TRUE (readStoredValue (presetsFile(), "storedPresets").contains ("editedBy=\"B\""));
    EXPECT_EQ (readStoredValue (settingsFile(), "sortColumn"), "3") << "the last instance flushes the settings";
    EXPECT_EQ (ProcessStores::getInstanceCount(), 0);

    // The next instance is the first again and configures the presets store anew.
    auto c = makeFilter();
    ASSERT_NE (c->getStoredPresets(), nullptr);
    // Once the count has dropped to 0, the next instance is first again and reloads the presets
    // from disk, where B's edit now is.
    EXPECT_EQ (c->getStoredPresets()->getStringAttribute ("editedBy"), "B");
}

// The instance loads "Old", then another writer saves "Newer". Since this instance changed
// nothing, destroying it must leave the newer presets on disk.
TEST_F (ProcessorStores, AnUnchangedCopyDoesNotOverwriteNewerPresetsOnDisk)
{
    juce::PropertiesFile other (presetsFile(), ProcessStores::makePresetsOptions (Edition::effect()));
    other.setValue ("storedPresets", "<PRESETS><PRESET name=\"Old\"/></PRESETS>");
    ASSERT_TRUE (other.save());

    auto a = makeFilter();

    // Another module writes newer presets while this instance lives.
    other.setValue ("storedPresets", "<PRESETS><PRESET name=\"Newer\"/></PRESETS>");
    ASSERT_TRUE (other.save());

    a.reset();
    EXPECT_TRUE (readStoredValue (presetsFile(), "storedPresets").contains ("Newer"));
}

} // namespace
} // namespace varnibox::test
