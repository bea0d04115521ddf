// The presets store as each processor sees it: the "Blank state" default, categories,
// overwriting, the reload after a change, and instances (or other processes) writing at
// the same time without losing each other's presets.

#include "processor/PresetsStore.h"
#include "graph/FilterGraph.h"
#include "tests/processor/EngineTestHelpers.h"
#include "tests/support/TestArtefacts.h"

#include <gtest/gtest.h>

namespace varnibox::test
{
namespace
{

constexpr const char* key = "storedPresets";

juce::String fivePresets()
{
    return juce::File (VARNIBOX_SOURCE_DIR).getChildFile ("tests/fixtures/presets-five.xml").loadFileAsString();
}

/** Writes the presets file on disk as another process would. */
void writeOnDisk (const juce::String& text)
{
    juce::PropertiesFile other (presetsFile(), ProcessStores::makePresetsOptions (Edition::effect()));
    other.setValue (key, text);
    ASSERT_TRUE (other.save());
}

juce::StringArray attributeNamesOf (const juce::XmlElement& e)
{
    juce::StringArray names;
    for (int i = 0; i < e.getNumAttributes(); ++i)
        names.add (e.getAttributeName (i));
    return names;
}

const juce::XmlElement* presetNamed (const juce::XmlElement* doc, const juce::String& name)
{
    return doc != nullptr ? doc->getChildByAttribute ("name", name) : nullptr;
}

juce::String categoryOf (const juce::XmlElement* doc, const juce::String& name)
{
    auto* p = presetNamed (doc, name);
    return p != nullptr ? p->getStringAttribute ("presetCategory", "<none>") : "<missing>";
}

class PresetsStoreTest : public ::testing::Test
{
protected:
    void SetUp() override    { resetStores(); }
    void TearDown() override { ProcessStores::resetForTests(); }

    static std::unique_ptr<QuadrixFilter> makeFilter()  { return std::make_unique<QuadrixFilter> (Edition::effect()); }
};

//==============================================================================
TEST_F (PresetsStoreTest, FirstStartHoldsOnlyBlankStateAndStoresItOnlyAtTheEnd)
{
    auto f = makeFilter();
    auto* doc = f->getStoredPresets();
    ASSERT_NE (doc, nullptr);
    EXPECT_TRUE (doc->hasTagName ("PRESETS"));
    EXPECT_EQ (doc->getNumAttributes(), 0);
    ASSERT_EQ (doc->getNumChildElements(), 1);

    auto* blank = doc->getFirstChildElement();
    EXPECT_TRUE (blank->hasTagName ("PRESET"));
    EXPECT_EQ (attributeNamesOf (*blank), juce::StringArray ("name"));
    EXPECT_EQ (blank->getStringAttribute ("name"), "Blank state");

    // Its network is the default one, node for node.
    auto network = f->getFilterGraph().createXml();
    EXPECT_EQ (blank->getNumChildElements(), network->getNumChildElements());
    EXPECT_GT (blank->getNumChildElements(), 30);

    EXPECT_FALSE (ProcessStores::presets()->containsKey (key));
    EXPECT_FALSE (fileHasKey (presetsFile(), key));

    f.reset();
    EXPECT_EQ (presetNamesOf (storedPresetsOnDisk().get()), juce::StringArray ("Blank state"));
}

TEST_F (PresetsStoreTest, CategoryIsAddedLastReplacedInPlaceAndRemoved)
{
    writeOnDisk (fivePresets());
    auto f = makeFilter();
    ASSERT_EQ (presetNamesOf (f->getStoredPresets()), juce::StringArray ("Clean", "Wide", "Crunch", "Pad", "Bus"));

    ASSERT_TRUE (f->setPresetCategory ("Wide", "Drums"));
    const auto names = attributeNamesOf (*presetNamed (f->getStoredPresets(), "Wide"));
    EXPECT_EQ (names.joinIntoString (","), "name,realtimeOversampling,offlineOversampling,bpmratio,"
                                           "useRealtimeFIROversampling,useOfflineFIROversampling,presetCategory");
    EXPECT_EQ (categoryOf (storedPresetsOnDisk().get(), "Wide"), "Drums");

    ASSERT_TRUE (f->setPresetCategory ("Crunch", "Keys"));
    const auto crunch = attributeNamesOf (*presetNamed (f->getStoredPresets(), "Crunch"));
    EXPECT_EQ (crunch.indexOf ("presetCategory"), 6);
    EXPECT_EQ (categoryOf (storedPresetsOnDisk().get(), "Crunch"), "Keys");

    ASSERT_TRUE (f->setPresetCategory ("Crunch", ""));
    EXPECT_EQ (categoryOf (f->getStoredPresets(), "Crunch"), "<none>");
    EXPECT_EQ (categoryOf (storedPresetsOnDisk().get(), "Crunch"), "<none>");

    EXPECT_FALSE (f->setPresetCategory ("Nobody", "Drums"));
    EXPECT_EQ (presetNamesOf (storedPresetsOnDisk().get()).size(), 5);
}

TEST_F (PresetsStoreTest, CategoryOfAnUnknownPresetWritesNothing)
{
    auto f = makeFilter();
    EXPECT_FALSE (f->setPresetCategory ("Nobody", "Drums"));
    EXPECT_FALSE (ProcessStores::presets()->containsKey (key));
}

TEST_F (PresetsStoreTest, OverwriteReplacesInPlaceWithThePresentSettingsAndDropsTheCategory)
{
    writeOnDisk (fivePresets());
    auto f = makeFilter();
    f->setRealtimeOversampling (4);
    f->setOfflineOversampling (16);
    f->setTempoRatio (0.75f);
    f->setUseRealtimeFIROversampling (true);

    ASSERT_TRUE (f->overwritePreset ("Crunch"));
    const auto disk = storedPresetsOnDisk();

    for (auto* doc : { f->getStoredPresets(), disk.get() })
    {
        ASSERT_EQ (presetNamesOf (doc), juce::StringArray ("Clean", "Wide", "Crunch", "Pad", "Bus"));
        auto* crunch = doc->getChildElement (2);
        EXPECT_EQ (attributeNamesOf (*crunch).joinIntoString (","), "name,realtimeOversampling,offlineOversampling,bpmratio,"
                                                                    "useRealtimeFIROversampling,useOfflineFIROversampling");
        EXPECT_EQ (crunch->getStringAttribute ("realtimeOversampling"), "4");
        EXPECT_EQ (crunch->getStringAttribute ("offlineOversampling"), "16");
        EXPECT_EQ (crunch->getStringAttribute ("bpmratio"), "0.75");
        EXPECT_EQ (crunch->getStringAttribute ("useRealtimeFIROversampling"), "1");
        EXPECT_EQ (crunch->getStringAttribute ("useOfflineFIROversampling"), "0");
        EXPECT_EQ (crunch->getNumChildElements(), f->getFilterGraph().createXml()->getNumChildElements());
        EXPECT_EQ (categoryOf (doc, "Bus"), "Mix") << "the other presets keep theirs";
    }
}

TEST_F (PresetsStoreTest, OverwriteOfAnUnknownNameChangesNothingButStoresTheList)
{
    auto f = makeFilter();
    const auto before = f->getStoredPresets()->toString();

    ASSERT_TRUE (f->overwritePreset ("Nobody"));
    EXPECT_EQ (f->getStoredPresets()->toString(), before);
    EXPECT_TRUE (ProcessStores::presets()->containsKey (key));
    EXPECT_EQ (presetNamesOf (storedPresetsOnDisk().get()), juce::StringArray ("Blank state"));
}

//==============================================================================
TEST_F (PresetsStoreTest, AnotherInstanceSeesAChangeAfterOneReloadPerBurst)
{
    writeOnDisk (fivePresets());
    auto a = makeFilter();
    auto b = makeFilter();

    ASSERT_TRUE (a->setPresetCategory ("Pad", "Keys"));
    EXPECT_EQ (categoryOf (b->getStoredPresets(), "Pad"), "<none>") << "not before the reload";
    pumpUntil ([&] { return categoryOf (b->getStoredPresets(), "Pad") == "Keys"; }, 3000);
    EXPECT_EQ (categoryOf (b->getStoredPresets(), "Pad"), "Keys");

    const int reloadsBefore = b->getPresetsStore().getNumReloads();
    ASSERT_TRUE (a->setPresetCategory ("Pad", "Strings"));
    pumpMessages (100);
    ASSERT_TRUE (a->setPresetCategory ("Pad", "Brass"));
    pumpMessages (700);
    EXPECT_EQ (b->getPresetsStore().getNumReloads(), reloadsBefore + 1);
    EXPECT_EQ (categoryOf (b->getStoredPresets(), "Pad"), "Brass");
    EXPECT_EQ (categoryOf (a->getStoredPresets(), "Pad"), "Brass");
}

TEST_F (PresetsStoreTest, TwoInstancesWritingBeforeTheReloadKeepBothChanges)
{
    writeOnDisk (fivePresets());
    auto a = makeFilter();
    auto b = makeFilter();
    b->setOfflineOversampling (8);

    ASSERT_TRUE (a->setPresetCategory ("Pad", "Keys"));
    ASSERT_TRUE (b->setPresetCategory ("Clean", "Bass"));     // b's copy has not seen a's change yet
    ASSERT_TRUE (b->overwritePreset ("Wide"));
    ASSERT_TRUE (a->setPresetCategory ("Bus", ""));

    const auto check = [] (const juce::XmlElement* doc, const char* who)
    {
        EXPECT_EQ (categoryOf (doc, "Pad"), "Keys") << who;
        EXPECT_EQ (categoryOf (doc, "Clean"), "Bass") << who;
        EXPECT_EQ (categoryOf (doc, "Bus"), "<none>") << who;
        ASSERT_NE (presetNamed (doc, "Wide"), nullptr) << who;
        EXPECT_EQ (presetNamed (doc, "Wide")->getStringAttribute ("offlineOversampling"), "8") << who;
        EXPECT_EQ (presetNamesOf (doc), juce::StringArray ("Clean", "Wide", "Crunch", "Pad", "Bus")) << who;
    };

    check (storedPresetsOnDisk().get(), "disk");
    // Each instance reloads half a second after the other's last write; a loaded machine
    // may take longer to get there.
    pumpUntil ([&] { return categoryOf (a->getStoredPresets(), "Clean") == "Bass"
                         && categoryOf (b->getStoredPresets(), "Bus") == "<none>"; }, 3000);
    check (a->getStoredPresets(), "a");
    check (b->getStoredPresets(), "b");

    // Both go; the last one's write-back loses nothing either.
    a.reset();
    b.reset();
    check (storedPresetsOnDisk().get(), "disk at the end");
}

TEST_F (PresetsStoreTest, AnotherProcessesWriteOnDiskIsMergedNotOverwritten)
{
    writeOnDisk (fivePresets());
    auto f = makeFilter();

    auto outside = juce::parseXML (fivePresets());
    auto* added = new juce::XmlElement ("PRESET");
    added->setAttribute ("name", "Outside");
    outside->addChildElement (added);
    outside->removeChildElement (outside->getChildByAttribute ("name", "Pad"), true);
    writeOnDisk (outside->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));

    ASSERT_TRUE (f->setPresetCategory ("Clean", "Bass"));
    EXPECT_EQ (presetNamesOf (storedPresetsOnDisk().get()), juce::StringArray ("Clean", "Wide", "Crunch", "Bus", "Outside"));
    EXPECT_EQ (categoryOf (storedPresetsOnDisk().get(), "Clean"), "Bass");
    EXPECT_EQ (presetNamesOf (f->getStoredPresets()), presetNamesOf (storedPresetsOnDisk().get()));
}

TEST_F (PresetsStoreTest, TheLastInstanceMergesItsUnstoredEditsWithNewerOnes)
{
    writeOnDisk (fivePresets());
    auto f = makeFilter();

    auto* direct = new juce::XmlElement ("PRESET");     // an edit of the copy that was not stored
    direct->setAttribute ("name", "Direct");
    f->getStoredPresets()->addChildElement (direct);

    auto outside = juce::parseXML (fivePresets());
    outside->getChildByAttribute ("name", "Pad")->setAttribute ("presetCategory", "Keys");
    writeOnDisk (outside->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));

    f.reset();
    auto doc = storedPresetsOnDisk();
    EXPECT_EQ (presetNamesOf (doc.get()), juce::StringArray ("Clean", "Wide", "Crunch", "Pad", "Bus", "Direct"));
    EXPECT_EQ (categoryOf (doc.get(), "Pad"), "Keys");
}

//==============================================================================
struct UnreadableCase { const char* name; const char* text; };

class PresetsStoreUnreadable : public PresetsStoreTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P (PresetsStoreUnreadable, AtStartGivesTheDefault)
{
    writeOnDisk (GetParam().text);
    auto f = makeFilter();
    EXPECT_EQ (presetNamesOf (f->getStoredPresets()), juce::StringArray ("Blank state"));
}

// The user's presets, unreadable to this version, stay on disk as they are: through
// construction, an instance that is not the last closing, every refused operation and the
// last instance's write-back. "Blank state" stands in for them in memory only.
TEST_P (PresetsStoreUnreadable, AtStartIsLeftOnDiskAsItIs)
{
    const juce::String text (GetParam().text);
    writeOnDisk (text);
    auto f = makeFilter();
    EXPECT_EQ (readStoredValue (presetsFile(), key), text);

    makeFilter().reset();
    EXPECT_EQ (readStoredValue (presetsFile(), key), text) << "an instance closing while another lives";

    auto& store = f->getPresetsStore();
    const auto saved = store.addPreset ("Mine", {});
    ASSERT_TRUE (saved.failed());
    EXPECT_TRUE (saved.getErrorMessage().contains ("could not be read")) << saved.getErrorMessage();
    EXPECT_TRUE (store.renamePreset ("Blank state", "Other").failed());
    EXPECT_FALSE (f->setPresetCategory ("Blank state", "Keys"));
    EXPECT_FALSE (f->overwritePreset ("Blank state"));
    EXPECT_FALSE (store.deletePreset ("Blank state"));
    EXPECT_TRUE (store.store().failed());
    EXPECT_EQ (presetNamesOf (f->getStoredPresets()), juce::StringArray ("Blank state")) << "nothing changed in memory";
    EXPECT_EQ (categoryOf (f->getStoredPresets(), "Blank state"), "<none>");
    EXPECT_EQ (ProcessStores::presets()->getValue (key), text);
    EXPECT_EQ (readStoredValue (presetsFile(), key), text);

    f.reset();
    EXPECT_EQ (readStoredValue (presetsFile(), key), text) << "the last instance wrote nothing over it";
}

TEST_P (PresetsStoreUnreadable, AtReloadLeavesNoDocumentAndNothingIsWrittenOverIt)
{
    writeOnDisk (fivePresets());
    auto f = makeFilter();
    const int reloads = f->getPresetsStore().getNumReloads();
    ProcessStores::presets()->setValue (key, GetParam().text);
    ASSERT_TRUE (pumpUntil ([&] { return f->getPresetsStore().getNumReloads() > reloads; }, 3000));

    EXPECT_EQ (f->getStoredPresets(), nullptr);
    EXPECT_FALSE (f->setPresetCategory ("Pad", "Keys"));
    EXPECT_FALSE (f->overwritePreset ("Pad"));
    EXPECT_TRUE (f->getPresetsStore().store().failed());
    EXPECT_EQ (ProcessStores::presets()->getValue (key), GetParam().text);

    f.reset();
    EXPECT_EQ (readStoredValue (presetsFile(), key), GetParam().text) << "the last instance wrote nothing over it";
}

INSTANTIATE_TEST_SUITE_P (Table, PresetsStoreUnreadable, ::testing::Values (
    UnreadableCase { "NotXml",      "not xml" },
    UnreadableCase { "Truncated",   "<PRESETS><PRESET name=\"Pad\"" },
    UnreadableCase { "ForeignRoot", "<KNOWNPLUGINS/>" }),
    [] (const auto& info) { return std::string (info.param.name); });

// JUCE's own properties file parses XML-looking values when it saves, so a DTD can only
// reach a copy through the store in memory.
TEST_F (PresetsStoreTest, TextThatJucesParserCannotTakeIsRefusedBeforeParsing)
{
    const juce::String dtd ("<!DOCTYPE PRESETS [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><PRESETS><PRESET name=\"&b;\"/></PRESETS>");
    EXPECT_EQ (PresetsStore::parsePresets (dtd), nullptr);
    EXPECT_EQ (PresetsStore::parsePresets (dtd.replace ("DOCTYPE", "doctype")), nullptr);
    EXPECT_EQ (PresetsStore::parsePresets (juce::String::fromUTF8 ("<PRESETS><PRESET name=\"\xff\xfe\"/></PRESETS>")), nullptr);
    EXPECT_EQ (PresetsStore::parsePresets ("<PRESETS><?x?>t</PRESETS>"), nullptr);
    EXPECT_NE (PresetsStore::parsePresets (juce::String::fromUTF8 ("<PRESETS><PRESET name=\"Gr\xc3\xbcn\"/></PRESETS>")), nullptr);

    writeOnDisk (fivePresets());
    auto f = makeFilter();
    const int reloads = f->getPresetsStore().getNumReloads();
    ProcessStores::presets()->setValue (key, dtd);
    ASSERT_TRUE (pumpUntil ([&] { return f->getPresetsStore().getNumReloads() > reloads; }, 3000));
    EXPECT_EQ (f->getStoredPresets(), nullptr);
    EXPECT_FALSE (f->setPresetCategory ("Pad", "Keys"));
    EXPECT_EQ (ProcessStores::presets()->getValue (key), dtd);
}

//==============================================================================
struct MergeCase
{
    const char* name;
    const char* base;
    const char* ours;
    const char* theirs;
    const char* expected;
};

class PresetsMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P (PresetsMerge, AppliesOnlyOurChangesToTheirs)
{
    const auto& c = GetParam();
    const auto base = juce::parseXML (c.base);
    const auto ours = juce::parseXML (c.ours);
    const auto theirs = juce::parseXML (c.theirs);
    ASSERT_TRUE (ours != nullptr && theirs != nullptr);

    const auto merged = PresetsStore::merge (base.get(), *ours, *theirs);
    EXPECT_EQ (merged->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()), juce::String (c.expected));
}

INSTANTIATE_TEST_SUITE_P (Table, PresetsMerge, ::testing::Values (
    MergeCase { "NothingOfOurs",     "<PRESETS><PRESET name=\"A\"/></PRESETS>", "<PRESETS><PRESET name=\"A\"/></PRESETS>",
                                     "<PRESETS><PRESET name=\"A\" x=\"1\"/></PRESETS>", "<PRESETS><PRESET name=\"A\" x=\"1\"/></PRESETS>" },
    MergeCase { "OurChangeWins",     "<PRESETS><PRESET name=\"A\"/></PRESETS>", "<PRESETS><PRESET name=\"A\" y=\"2\"/></PRESETS>",
                                     "<PRESETS><PRESET name=\"A\" x=\"1\"/></PRESETS>", "<PRESETS><PRESET name=\"A\" y=\"2\"/></PRESETS>" },
    MergeCase { "BothAdded",         "<PRESETS/>", "<PRESETS><PRESET name=\"A\"/></PRESETS>",
                                     "<PRESETS><PRESET name=\"B\"/></PRESETS>", "<PRESETS><PRESET name=\"B\"/><PRESET name=\"A\"/></PRESETS>" },
    MergeCase { "OurDeletion",       "<PRESETS><PRESET name=\"A\"/><PRESET name=\"B\"/></PRESETS>", "<PRESETS><PRESET name=\"B\"/></PRESETS>",
                                     "<PRESETS><PRESET name=\"A\"/><PRESET name=\"B\"/><PRESET name=\"C\"/></PRESETS>",
                                     "<PRESETS><PRESET name=\"B\"/><PRESET name=\"C\"/></PRESETS>" },
    MergeCase { "DeletedHereChangedThere", "<PRESETS><PRESET name=\"A\"/></PRESETS>", "<PRESETS/>",
                                     "<PRESETS><PRESET name=\"A\" x=\"1\"/></PRESETS>", "<PRESETS><PRESET name=\"A\" x=\"1\"/></PRESETS>" },
    MergeCase { "ChangedHereDeletedThere", "<PRESETS><PRESET name=\"A\"/></PRESETS>", "<PRESETS><PRESET name=\"A\" y=\"2\"/></PRESETS>",
                                     "<PRESETS/>", "<PRESETS><PRESET name=\"A\" y=\"2\"/></PRESETS>" },
    MergeCase { "SameNameTwice",     "<PRESETS><PRESET name=\"A\"/><PRESET name=\"A\" n=\"2\"/></PRESETS>",
                                     "<PRESETS><PRESET name=\"A\"/><PRESET name=\"A\" n=\"3\"/></PRESETS>",
                                     "<PRESETS><PRESET name=\"A\" x=\"1\"/><PRESET name=\"A\" n=\"2\"/></PRESETS>",
                                     "<PRESETS><PRESET name=\"A\" x=\"1\"/><PRESET name=\"A\" n=\"3\"/></PRESETS>" },
    MergeCase { "NoBase",            "", "<PRESETS><PRESET name=\"A\"/></PRESETS>",
                                     "<PRESETS><PRESET name=\"B\"/></PRESETS>", "<PRESETS><PRESET name=\"B\"/><PRESET name=\"A\"/></PRESETS>" }),
    [] (const auto& info) { return std::string (info.param.name); });

} // namespace
} // namespace varnibox::test
