// The settings and presets files reach JUCE's PropertiesFile only after passing the checks:
// a refused file is logged and left byte for byte as it was, also after the last instance's
// write-back and flush, and the instance works from an empty store in memory.

#include "processor/PresetsStore.h"
#include "tests/processor/EngineTestHelpers.h"
#include "tests/support/TestArtefacts.h"

#include <gtest/gtest.h>

namespace varnibox::test
{
namespace
{

class LogCapture : public juce::Logger
{
public:
    // Installs itself as JUCE's current logger for its whole lifetime, and the destructor clears
    // that again so no logger is left pointing at a destroyed object.
    LogCapture()  { juce::Logger::setCurrentLogger (this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger (nullptr); }

    void logMessage (const juce::String& message) override
    {
        // The lock lets lines logged from any thread be gathered and read together.
        const juce::ScopedLock sl (lock);
        lines.add (message);
    }

    juce::String text() const
    {
        const juce::ScopedLock sl (lock);
        return lines.joinIntoString ("\n");
    }

private:
    juce::CriticalSection lock;
    juce::StringArray lines;
};

void writeBytes (const juce::File& file, const char* bytes)
{
    // An ASSERT in a void helper returns only from the helper, so the calling test carries on
    // after a failure here.
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    // strlen means the bytes cannot contain a zero byte; the NUL case builds its file another way.
    ASSERT_TRUE (file.replaceWithData (bytes, std::strlen (bytes)));
}

// The whole file as raw bytes, so a comparison catches any change, even to whitespace or encoding.
juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock m;
    file.loadFileAsData (m);
    return m;
}

// A made-up plug-in description, added to the known list to show that the list works in memory.
juce::PluginDescription someDescription()
{
    juce::PluginDescription d;
    d.name = d.descriptiveName = "Delta";
    d.manufacturerName = "Acme";
    d.pluginFormatName = "VST3";
    d.fileOrIdentifier = "/opt/vst3/Delta.vst3";
    d.uniqueId = d.deprecatedUid = 4;
    return d;
}

class StoreFileTest : public ::testing::Test
{
protected:
    void SetUp() override    { resetStores(); }
    void TearDown() override { ProcessStores::resetForTests(); }

    // Pumps messages after construction, so anything the processor posted while opening its stores
    // has run before a test reads the log or the stores.
    static std::unique_ptr<QuadrixFilter> makeFilter()
    {
        auto f = std::make_unique<QuadrixFilter> (Edition::effect());
        pumpMessages (50);
        return f;
    }

    // A member is constructed before SetUp and before any processor, so it catches the lines
    // logged when the stores open.
    LogCapture log;
};

//==============================================================================
enum class Which { presets, settings };

struct RefusedCase
{
    const char* name;
    Which which;
    const char* bytes;
    const char* reason;     // in the log line
};

class StoreFileRefused : public StoreFileTest, public ::testing::WithParamInterface<RefusedCase>
{
protected:
    static juce::File fileOf (Which w) { return w == Which::presets ? presetsFile() : settingsFile(); }
};

TEST_P (StoreFileRefused, LeavesTheFileAsItIsAndWorksFromAnEmptyStore)
{
    const auto& c = GetParam();
    const auto file = fileOf (c.which);
    // The refused bytes go in before any processor exists, so the first instance to open the
    // stores meets them.
    writeBytes (file, c.bytes);
    const auto before = bytesOf (file);

    {
        auto f = makeFilter();

        // The log line names the file and the reason.
        EXPECT_TRUE (log.text().contains (file.getFullPathName())) << log.text();
        EXPECT_TRUE (log.text().contains (c.reason)) << log.text();

        // An empty store: the default presets, no known plug-ins, the default window size.
        EXPECT_EQ (f->getStoredPresets()->getNumChildElements(), 1);
        EXPECT_EQ (f->getStoredPresets()->getFirstChildElement()->getStringAttribute ("name"), "Blank state");
        EXPECT_EQ (f->getKnownPluginList().getNumTypes(), 0);
        EXPECT_EQ (f->getLastUIWidth(), 1100);

        // It works, in memory, and every way of writing leaves the refused file alone.
        EXPECT_TRUE (f->setPresetCategory ("Blank state", "Keys"));
        EXPECT_EQ (f->getStoredPresets()->getFirstChildElement()->getStringAttribute ("presetCategory"), "Keys");
        f->getKnownPluginList().addType (someDescription());
        pumpMessages (50);
        EXPECT_EQ (f->getKnownPluginList().getNumTypes(), 1);
        // Writes through the process-wide stores as well as through the processor, so every route
        // that could save is exercised.
        ProcessStores::settings()->setValue ("sortColumn", 3);
        ProcessStores::presets()->setValue ("marker", 1);

        // Only the refused store holds back; the other one is still written.
        EXPECT_TRUE (fileOf (c.which == Which::presets ? Which::settings : Which::presets).existsAsFile())
            << "the other store is still written";
        EXPECT_EQ (bytesOf (file), before);
    }

    // The closing brace destroyed the last instance, so the stores have already been written back
    // and flushed.
    EXPECT_EQ (ProcessStores::getInstanceCount(), 0);
    EXPECT_EQ (bytesOf (file), before) << "the last instance's write-back and flush wrote over it";
}

// The XML declaration with a newline; string literal concatenation joins it to each case's bytes.
#define XML_DECL "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"

// Each reason is a fragment the log line must contain. The escaped cases hide a DOCTYPE or a
// processing instruction inside an attribute value, so the check has to look inside values as well
// as at the file; the last two cases are a root other than PROPERTIES and text that is not XML at
// all.
INSTANTIATE_TEST_SUITE_P (Table, StoreFileRefused, ::testing::Values (
    RefusedCase { "PresetsDtd", Which::presets,
                  XML_DECL "<!DOCTYPE PROPERTIES [<!ENTITY e \"x\">]><PROPERTIES><VALUE name=\"storedPresets\" val=\"&e;\"/></PROPERTIES>",
                  "DTD" },
    RefusedCase { "PresetsInstructionBeforeText", Which::presets,
                  XML_DECL "<PROPERTIES><VALUE name=\"storedPresets\"><PRESETS><?x?>t</PRESETS></VALUE></PROPERTIES>",
                  "processing instruction" },
    RefusedCase { "PresetsBrokenUtf8", Which::presets,
                  XML_DECL "<PROPERTIES><VALUE name=\"storedPresets\" val=\"\xff\xfe\"/></PROPERTIES>",
                  "UTF-8" },
    RefusedCase { "PresetsEscapedDtdInAValue", Which::presets,
                  XML_DECL "<PROPERTIES><VALUE name=\"storedPresets\" val=\"&lt;!DOCTYPE A&gt;&lt;A/&gt;\"/></PROPERTIES>",
                  "DTD" },
    RefusedCase { "SettingsDtd", Which::settings,
                  XML_DECL "<!DOCTYPE PROPERTIES SYSTEM \"/etc/hostname\"><PROPERTIES><VALUE name=\"pluginScanMode\" val=\"0\"/></PROPERTIES>",
                  "DTD" },
    RefusedCase { "SettingsInstructionBeforeText", Which::settings,
                  XML_DECL "<PROPERTIES><VALUE name=\"pluginScanMode\" val=\"0\"/><?x?>t</PROPERTIES>",
                  "processing instruction" },
    RefusedCase { "SettingsBrokenUtf8", Which::settings,
                  XML_DECL "<PROPERTIES><VALUE name=\"sortColumn\" val=\"\xe2\x82\"/></PROPERTIES>",
                  "UTF-8" },
    // JUCE's save parses every value again: this one would hang it.
    RefusedCase { "SettingsEscapedInstructionInAValue", Which::settings,
                  XML_DECL "<PROPERTIES><VALUE name=\"x\" val=\"&lt;A&gt;&lt;?x?&gt;t&lt;/A&gt;\"/></PROPERTIES>",
                  "processing instruction" },
    // JUCE's load writes this value on one line and dereferences a null line break.
    RefusedCase { "PresetsTextBeforeAnElementWithChildren", Which::presets,
                  XML_DECL "<PROPERTIES><VALUE name=\"storedPresets\"><PRESETS>t<PRESET name=\"A\"><X/></PRESET></PRESETS></VALUE></PROPERTIES>",
                  "mixes text and elements" },
    RefusedCase { "SettingsForeignRoot", Which::settings, "<KNOWNPLUGINS/>", "<KNOWNPLUGINS>" },
    RefusedCase { "SettingsNotXml", Which::settings, "[Plugins]\ncount=2\n", "not XML" }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (StoreFileTest, AFileRefusedWhileOpenIsNeitherReadNorWritten)
{
    {
        // Seeds a presets file holding a preset named Pad, using the same options the processor
        // uses.
        juce::PropertiesFile seed (presetsFile(), ProcessStores::makePresetsOptions (Edition::effect()));
        seed.setValue ("storedPresets", "<PRESETS><PRESET name=\"Pad\"/></PRESETS>");
        ASSERT_TRUE (seed.save());
    }

    auto f = makeFilter();
    ASSERT_NE (f->getStoredPresets()->getChildByAttribute ("name", "Pad"), nullptr);

    // Another process leaves a file that fails the checks.
    writeBytes (presetsFile(), XML_DECL "<PROPERTIES><VALUE name=\"storedPresets\"><?x?>t</VALUE></PROPERTIES>");
    const auto before = bytesOf (presetsFile());

    // The change succeeds in memory even though saving it is refused.
    EXPECT_TRUE (f->setPresetCategory ("Pad", "Keys"));
    // The refusal shows up in the store's error message, in its flag and in the log.
    EXPECT_TRUE (f->getPresetsStore().store().getErrorMessage().contains ("refused"));
    EXPECT_TRUE (ProcessStores::presets()->isRefused());
    EXPECT_TRUE (log.text().contains (presetsFile().getFullPathName()));
    EXPECT_EQ (f->getStoredPresets()->getChildByAttribute ("name", "Pad")->getStringAttribute ("presetCategory"), "Keys")
        << "the copy in memory keeps working";

    // Destroying the instance writes nothing back over the refused file.
    f.reset();
    EXPECT_EQ (bytesOf (presetsFile()), before);
}

TEST_F (StoreFileTest, ValidFilesLoadAndTheDelayedSaveStillWrites)
{
    // A byte order mark, a declaration and non-ASCII text are all fine.
    writeBytes (settingsFile(), "\xef\xbb\xbf" XML_DECL
                "<PROPERTIES><VALUE name=\"pluginScanMode\" val=\"0\"/><VALUE name=\"owner\" val=\"Gr\xc3\xbcn\"/></PROPERTIES>");
    writeBytes (presetsFile(), "");     // blank: as if absent

    auto f = makeFilter();
    EXPECT_FALSE (ProcessStores::settings()->isRefused());
    EXPECT_FALSE (ProcessStores::presets()->isRefused());
    EXPECT_EQ (ProcessStores::settings()->getValue ("owner"), juce::String::fromUTF8 ("Gr\xc3\xbcn"));
    EXPECT_EQ (readStoredValue (settingsFile(), "pluginScanMode"), "0");
    // An accepted file logs nothing at all.
    EXPECT_EQ (log.text(), "");

    ProcessStores::settings()->setValue ("sortColumn", 3);    // saved after 1 s
    // Pumps for up to 3000 ms, enough for the 1 s delay.
    EXPECT_TRUE (pumpUntil ([] { return readStoredValue (settingsFile(), "sortColumn") == "3"; }, 3000));

    EXPECT_TRUE (f->setPresetCategory ("Blank state", "Keys"));
    // The preset change reaches the file straight away, without any pumping.
    EXPECT_TRUE (readStoredValue (presetsFile(), "storedPresets").contains ("Keys"));
}

TEST_F (StoreFileTest, TheCheckReadsOnlyWhatItAccepts)
{
    EXPECT_TRUE (StoreFile::check (presetsFile()).wasOk()) << "absent";
    EXPECT_TRUE (StoreFile::check (juce::File (VARNIBOX_SOURCE_DIR).getChildFile ("tests/fixtures/store-file.xml")).wasOk())
        << "the fuzzing seed";

    {
        ASSERT_TRUE (presetsFile().getParentDirectory().createDirectory());
        juce::FileOutputStream empty (presetsFile());     // replaceWithData would delete it instead
        ASSERT_TRUE (empty.openedOk());
    }
    ASSERT_EQ (presetsFile().getSize(), 0);
    EXPECT_TRUE (StoreFile::check (presetsFile()).wasOk()) << "empty";
    ASSERT_TRUE (presetsFile().deleteFile());

    ASSERT_TRUE (presetsFile().createDirectory());
    // A directory in place of the file is refused.
    EXPECT_TRUE (StoreFile::check (presetsFile()).failed());
    ASSERT_TRUE (presetsFile().deleteRecursively());

    writeBytes (presetsFile(), "<PROPERTIES/>");
    // 14 bytes: a NUL, then an element whose processing instruction comes before text; the count
    // is given explicitly because the literal starts with a zero byte. The NUL is what gets
    // reported.
    ASSERT_TRUE (presetsFile().appendData ("\0<A><?x?>t</A>", 14));
    EXPECT_TRUE (StoreFile::check (presetsFile()).getErrorMessage().contains ("NUL"));
}

//==============================================================================
// Another writer (a second store on the same file, as another plug-in module or process
// keeps it) saves while this store holds changes of its own; this store's save keeps the
// other writer's work and lays only its own changes over it.

juce::PropertiesFile::Options mergeOptions()
{
    // Same file and format as the settings store, so every store opened with these options shares
    // one file.
    auto o = ProcessStores::makeSettingsOptions (Edition::effect());
    o.millisecondsBeforeSaving = -1;        // saved only when a test says so
    return o;
}

/** Every value the file on disk holds. */
juce::StringPairArray storedValues (const juce::File& file)
{
    auto o = mergeOptions();
    // doNotSave means this reader never writes, so looking at the file does not change it.
    o.doNotSave = true;
    return juce::PropertiesFile (file, o).getAllProperties();
}

/** "key=value" sets a value, "-key" removes one; "!delete" and "!blank" empty the file. */
void apply (StoreFile& store, const std::vector<const char*>& changes)
{
    for (juce::String change : changes)
    {
        // !delete and !blank work on the file directly, not through the store.
        if (change == "!delete")
            ASSERT_TRUE (store.getFile().deleteFile());
        else if (change == "!blank")
            ASSERT_TRUE (store.getFile().replaceWithText (""));
        else if (change.startsWithChar ('-'))
            store.removeValue (change.substring (1));
        else
            store.setValue (change.upToFirstOccurrenceOf ("=", false, false),
                            change.fromFirstOccurrenceOf ("=", false, false));
    }
}

struct MergeCase
{
    const char* name;
    std::vector<const char*> theirs;     // written and saved by the other writer
    std::vector<const char*> ours;       // made before theirs, saved after
    std::vector<const char*> expected;   // "key=value" in the file afterwards, "-key" absent from it
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo (const MergeCase& c, std::ostream* os)    { *os << c.name; }

// Each case runs twice, once without and once with a reload of ours before it saves.
class StoreFileMerge : public StoreFileTest, public ::testing::WithParamInterface<std::tuple<MergeCase, bool>> {};

TEST_P (StoreFileMerge, KeepsWhatAnotherWriterSavedAndLaysOurChangesOverIt)
{
    const auto& [c, reloadFirst] = GetParam();

    {
        auto seed = StoreFile::open (mergeOptions());
        // Every case starts from a=1, b=2 and c=3 on disk.
        apply (*seed, { "a=1", "b=2", "c=3" });
        ASSERT_TRUE (seed->save());
    }

    auto ours = StoreFile::open (mergeOptions());
    auto theirs = StoreFile::open (mergeOptions());

    // Our changes come first and stay unsaved until after theirs are on disk.
    apply (*ours, c.ours);
    apply (*theirs, c.theirs);

    // A case made only of file edits may leave their store with nothing to save.
    if (theirs->needsToBeSaved())
        ASSERT_TRUE (theirs->save());

    // Their store is closed before ours saves, so nothing of theirs is written afterwards.
    theirs.reset();

    if (reloadFirst)        // keeps our unsaved changes and reads the file as it is now
        ours->reload();

    ASSERT_TRUE (ours->save());

    const auto onDisk = storedValues (settingsFile());

    for (juce::String e : c.expected)
    {
        if (e.startsWithChar ('-'))
        {
            EXPECT_FALSE (onDisk.containsKey (e.substring (1))) << e << " in " << onDisk.getDescription();
        }
        else
        {
            const auto key = e.upToFirstOccurrenceOf ("=", false, false);
            EXPECT_TRUE (onDisk.containsKey (key)) << key << " missing from " << onDisk.getDescription();
            EXPECT_EQ (onDisk[key], e.fromFirstOccurrenceOf ("=", false, false)) << key;
        }
    }

    EXPECT_EQ (ours->getAllProperties(), onDisk) << "the store's copy is the file's after the save";

    // Saved is saved: once written, our values are no longer changes of ours, so a later
    // save keeps a value another writer gives one of them.
    {
        // A third writer sets every key now on disk to later.
        auto later = StoreFile::open (mergeOptions());
        for (const auto& key : onDisk.getAllKeys())
            later->setValue (key, "later");
        ASSERT_TRUE (later->save());
    }

    // Ours now changes only z; every other key must show later, because values ours saved before
    // no longer count as its changes.
    ours->setValue ("z", "26");
    ASSERT_TRUE (ours->save());
    const auto laterOnDisk = storedValues (settingsFile());
    EXPECT_EQ (laterOnDisk["z"], juce::String ("26"));
    for (const auto& key : onDisk.getAllKeys())
        EXPECT_EQ (laterOnDisk[key], juce::String ("later")) << key;
}

// In OurValueWinsOnAKeyBothChanged both wrote a, and ours was made first but saved last, so
// a=ours; their b=20 survives because we left b alone. In AKeyTheyRemovedButWeChangedIsOurs they
// removed b and c and we set b=20, so b=20 comes back and c stays gone.
INSTANTIATE_TEST_SUITE_P (Table, StoreFileMerge, ::testing::Combine (::testing::Values (
    MergeCase { "TheirNewKeyIsKept",
                { "d=4" }, { "sortColumn=3" },
                { "a=1", "b=2", "c=3", "d=4", "sortColumn=3" } },
    MergeCase { "TheirXmlValueIsKept",
                { "knownPlugins=<KNOWNPLUGINS><PLUGIN name=\"Delta\" format=\"VST3\"/></KNOWNPLUGINS>" },
                { "sortColumn=3" },
                { "a=1", "knownPlugins=<KNOWNPLUGINS><PLUGIN name=\"Delta\" format=\"VST3\"/></KNOWNPLUGINS>", "sortColumn=3" } },
    MergeCase { "TheirChangeToAKeyWeLeftIsKept",
                { "b=20" }, { "a=10" },
                { "a=10", "b=20", "c=3" } },
    MergeCase { "OurValueWinsOnAKeyBothChanged",
                { "a=theirs", "b=20" }, { "a=ours" },
                { "a=ours", "b=20", "c=3" } },
    MergeCase { "AKeyWeRemovedStaysRemoved",
                { "a=20", "d=4" }, { "-a", "-b" },
                { "-a", "-b", "c=3", "d=4" } },
    MergeCase { "AKeyTheyRemovedStaysRemoved",
                { "-b" }, { "a=10" },
                { "a=10", "-b", "c=3" } },
    MergeCase { "AKeyTheyRemovedButWeChangedIsOurs",
                { "-b", "-c" }, { "b=20" },
                { "a=1", "b=20", "-c" } },
    MergeCase { "AFileRemovedIsWrittenWholeAgain",
                { "!delete" }, { "a=10" },
                { "a=10", "b=2", "c=3" } },
    MergeCase { "ABlankFileIsWrittenWholeAgain",
                { "!blank" }, { "-c" },
                { "a=1", "b=2", "-c" } }),
    ::testing::Bool()),
    [] (const auto& info)
    {
        // The suffix marks the run that reloads before saving.
        return std::string (std::get<0> (info.param).name) + (std::get<1> (info.param) ? "AfterAReload" : "");
    });

TEST_F (StoreFileTest, AFileRefusedMeanwhileIsNotMergedInto)
{
    auto ours = StoreFile::open (mergeOptions());
    ours->setValue ("a", "1");
    ASSERT_TRUE (ours->save());

    ours->setValue ("sortColumn", "3");
    // Another writer leaves a file with a processing instruction before text while ours still
    // holds an unsaved change.
    writeBytes (settingsFile(), XML_DECL "<PROPERTIES><VALUE name=\"a\" val=\"2\"/><?x?>t</PROPERTIES>");
    const auto before = bytesOf (settingsFile());

    // The reload and the save both fail; the flag is set and the bytes stay as they were.
    EXPECT_FALSE (ours->reload());
    EXPECT_FALSE (ours->save());
    EXPECT_TRUE (ours->isRefused());
    EXPECT_EQ (bytesOf (settingsFile()), before);
    EXPECT_EQ (ours->getValue ("a"), "1") << "nothing read from it";
    EXPECT_EQ (ours->getValue ("sortColumn"), "3") << "the copy in memory keeps working";

    ours.reset();
    EXPECT_EQ (bytesOf (settingsFile()), before);
}

TEST_F (StoreFileTest, TheSettingsStoreKeepsAKeyWrittenFromOutsideWhileItsOwnChangeWaited)
{
    auto f = makeFilter();
    auto* settings = ProcessStores::settings();
    settings->setValue ("sortColumn", 3);       // saved after 1 s, or when the store closes

    // Another module of the same file, say a host's scan, writes meanwhile.
    {
        auto other = StoreFile::open (mergeOptions());
        other->setValue ("knownFromOutside", "yes");
        ASSERT_TRUE (other->save());
    }

    // Destroying the instance and then closing the process-wide stores saves the waiting change,
    // and the key written from outside must survive that save.
    f.reset();
    ProcessStores::flushAndClose();

    EXPECT_EQ (readStoredValue (settingsFile(), "sortColumn").toStdString(), "3");
    EXPECT_EQ (readStoredValue (settingsFile(), "knownFromOutside").toStdString(), "yes");
}

TEST_F (StoreFileTest, WritingASettingsValueWritesItOverAnotherWritersAndKeepsTheRest)
{
    auto* settings = ProcessStores::settings();
    // The first write of 1, before another writer changes the file to 0.
    ProcessStores::writeSettingsValue ("pluginScanMode", juce::var (1));

    settings->setValue ("sortColumn", 3);       // waiting for its delayed save
    {
        auto other = StoreFile::open (mergeOptions());
        other->setValue ("pluginScanMode", juce::var (0));
        other->setValue ("knownFromOutside", "yes");
        ASSERT_TRUE (other->save());
    }

    // The same value this process wrote before, but not the file's any more.
    ProcessStores::writeSettingsValue ("pluginScanMode", juce::var (1));

    EXPECT_EQ (readStoredValue (settingsFile(), "pluginScanMode").toStdString(), "1");
    EXPECT_EQ (readStoredValue (settingsFile(), "sortColumn").toStdString(), "3");
    EXPECT_EQ (readStoredValue (settingsFile(), "knownFromOutside").toStdString(), "yes");
    // Writing the value also saved the waiting sortColumn change, so nothing is left pending.
    EXPECT_FALSE (settings->needsToBeSaved());
}

} // namespace
} // namespace varnibox::test
