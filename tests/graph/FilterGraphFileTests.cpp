/*
 * Round-trips graph documents through files and checks how each load or save changes the host. The
 * cell network, oversampling factors, tempo ratio, fixed latency and the hundred parameter-mapping
 * records must survive a save and a load. The written file must keep a set byte layout and root
 * attribute order. Malformed files are refused without any change, and older or out-of-range
 * attributes are each read or rejected. An unwritable target fails with a message, and the
 * recent-files list holds ten entries. Each test builds its own Rig and writes its files under the
 * test home.
 */
#include "FilterGraphTestRig.h"

#include "tests/support/TestSupport.h"

using namespace varnibox;
using namespace varnibox::test;

namespace
{
    // Every file the tests write goes under testHome(), so a name reused across cases, such as
    // case.quadrix, is overwritten from one case to the next.
    juce::File graphFile (const juce::String& name) { return testHome().getChildFile (name); }
}

// The source rig replaces cell (2, 2) with a fake and sets mapping slots 0, 99 and 100; the target
// starts with different settings, so each value that matches afterwards came from the file.
TEST (FilterGraphFile, SaveAndLoadRestoreTheNetworkAndSettings)
{
    Rig a (Edition::effect());
    a.fake->add ({ "Mono", 1, 1 });
    a.putFake ("Mono", 2, 2);
    a.host.realtime = 4;
    a.host.offline = 8;
    a.host.ratio = 0.75f;
    // Slot 0 maps node 5's parameter 2; slot 99 is the last record the file carries, and slot 100
    // lies past the hundred records handed over on restore.
    a.host.mappings[0] = { 5, 2 };
    a.host.mappings[99] = { 3, 1 };
    a.host.mappings[100] = { 6, 6 };

    const auto file = graphFile ("net.quadrix");
    ASSERT_TRUE (a.doc->saveDocument (file).wasOk());

    Rig b (Edition::effect());
    b.fake->add ({ "Mono", 1, 1 });
    b.host.mappings[100] = { 4, 1 };
    ASSERT_TRUE (b.doc->loadDocument (file).wasOk());

    EXPECT_EQ (b.host.realtime, 4);
    EXPECT_EQ (b.host.offline, 8);
    EXPECT_EQ (b.host.ratio, 0.75f);

    // The file's hundred records go to the host with the restore, to follow their nodes;
    // nothing was skipped, so every node is where the file had it.
    EXPECT_EQ (b.host.restores, 1);
    ASSERT_EQ (b.host.lastSavedRecords.size(), 100u);
    EXPECT_EQ (b.host.lastSavedRecords[0].node, 5);
    EXPECT_EQ (b.host.lastSavedRecords[0].param, 2);
    EXPECT_EQ (b.host.lastSavedRecords[99].node, 3);
    EXPECT_EQ (b.host.lastSavedRecords[99].param, 1);
    // The loaded network has the same nodes in the same order, so index k of the saved graph is
    // reported at one-based position k + 1.
    ASSERT_EQ ((int) b.host.lastPositions.at.size(), a.graph.getNumNodes());
    for (int k = 0; k < a.graph.getNumNodes(); ++k)
        EXPECT_EQ (b.host.lastPositions.at[(size_t) k], k + 1);
    // Coordinates and send amounts can be written empty and read back as numbers, so both trees
    // are normalised first; the false argument keeps attribute order significant in the
    // comparison.
    auto saved = a.doc->createXml(), loaded = b.doc->createXml();
    normaliseEmptyNumbers (*saved);
    normaliseEmptyNumbers (*loaded);
    EXPECT_TRUE (saved->isEquivalentTo (loaded.get(), false));
}

// The root's first seven attributes come in a fixed order: the two fixed-latency attributes, both
// oversampling factors, the tempo ratio, then the mapping pairs from index 0. The last attribute
// is mappedparam99, so the pairs run through index 99 and close the list.
TEST (FilterGraphFile, IsUtf8WithWindowsLineEndsAndTheRootAttributesInOrder)
{
    Rig rig (Edition::effect());
    // Fixed latency on with 64 samples, written as fixedlatency "1" and fixedlatencysamples "64".
    rig.host.fixed = { true, 64 };
    const auto file = graphFile ("bytes.quadrix");
    ASSERT_TRUE (rig.doc->saveDocument (file).wasOk());

    const auto text = file.loadFileAsString();
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n")) << text.substring (0, 60);

    auto root = juce::parseXML (file);
    ASSERT_NE (root, nullptr);
    juce::StringArray names;
    for (int i = 0; i < 7; ++i)
        names.add (root->getAttributeName (i));
    EXPECT_EQ (names.joinIntoString (" "),
               "fixedlatency fixedlatencysamples realtimeOversampling offlineOversampling bpmratio mappednode0 mappedparam0");
    EXPECT_EQ (root->getAttributeName (root->getNumAttributes() - 1), "mappedparam99");
    EXPECT_EQ (root->getStringAttribute ("fixedlatency"), "1");
    EXPECT_EQ (root->getStringAttribute ("fixedlatencysamples"), "64");
    // The host's default ratio of 1.0f is written with one decimal place.
    EXPECT_EQ (root->getStringAttribute ("bpmratio"), "1.0");
    EXPECT_EQ (root->getFirstChildElement()->getTagName(), "FILTERGRAPH");
}

// A root of AllData loads even in capitals, but only with a FILTERGRAPH child. Every refusal gives
// the same message and leaves the connections, the replaced cell's node and the host's realtime
// factor (default 1) as they were.
TEST (FilterGraphFile, RefusesFilesThatAreNotGraphFilesAndChangesNothing)
{
    struct Case { const char* label; const char* content; bool ok; };
    const Case cases[] {
        { "capitals", "<ALLDATA><FILTERGRAPH/></ALLDATA>", true },
        { "other root", "<Other><FILTERGRAPH/></Other>", false },
        { "not xml", "just some text", false },
        { "no network", "<AllData realtimeOversampling=\"4\"/>", false },
    };

    for (auto& c : cases)
    {
        Rig rig (Edition::effect());
        rig.fake->add ({ "Mono", 1, 1 });
        rig.putFake ("Mono", 1, 1);
        // The snapshot is taken after the fake replaced cell (1, 1), so a partial load would show
        // in the connections or in that cell's id.
        const auto before = rig.connections();
        const auto cell = rig.cellUid (1, 1);

        const auto file = graphFile ("case.quadrix");
        file.replaceWithText (c.content);
        const auto result = rig.doc->loadDocument (file);

        EXPECT_EQ (result.wasOk(), c.ok) << c.label;
        if (! c.ok)
        {
            EXPECT_EQ (result.getErrorMessage(), "not a valid xml document") << c.label;
            EXPECT_EQ (rig.connections(), before) << c.label;
            EXPECT_EQ (rig.cellUid (1, 1), cell) << c.label;
            EXPECT_EQ (rig.host.realtime, 1) << c.label;
        }
    }
}

// A lone oversampling attribute sets the realtime factor unless realtimeOversampling is also
// present; 1000 realtime, 0 realtime and 3 offline are each refused and leave the default 1, while
// 64 offline is kept.
TEST (FilterGraphFile, ReadsTheOlderOversamplingAttributeAndChecksFactors)
{
    struct Case { const char* attributes; int realtime, offline; };
    for (auto c : { Case { "oversampling=\"4\"", 4, 1 },
                    Case { "oversampling=\"4\" realtimeOversampling=\"2\"", 2, 1 },
                    Case { "realtimeOversampling=\"1000\" offlineOversampling=\"64\"", 1, 64 },
                    Case { "realtimeOversampling=\"0\" offlineOversampling=\"3\"", 1, 1 } })
    {
        Rig rig (Edition::effect());
        const auto file = graphFile ("old.quadrix");
        file.replaceWithText ("<AllData " + juce::String (c.attributes) + "><FILTERGRAPH/></AllData>");
        ASSERT_TRUE (rig.doc->loadDocument (file).wasOk());
        EXPECT_EQ (rig.host.realtime, c.realtime) << c.attributes;
        EXPECT_EQ (rig.host.offline, c.offline) << c.attributes;
    }
}

// Sample counts up to 1 << 20 are passed to the host; 1048577 or a negative count with the flag on
// leave the host's setting as it was; a flag of 0 turns it off whatever the count; no attributes
// leave it untouched.
TEST (FilterGraphFile, AFixedLatencyBecomesTheHostsOwnSettingWithinBounds)
{
    using Fixed = FilterGraphHost::FixedLatency;
    struct Case { const char* attributes; Fixed before, after; };
    const Case cases[] {
        { "fixedlatency=\"1\" fixedlatencysamples=\"128\"",      { false, 0 },  { true, 128 } },
        { "fixedlatency=\"1\" fixedlatencysamples=\"1048576\"",  { false, 0 },  { true, 1 << 20 } },
        { "fixedlatency=\"1\" fixedlatencysamples=\"1048577\"",  { true, 256 }, { true, 256 } },   // past the bound: left out
        { "fixedlatency=\"1\" fixedlatencysamples=\"-3\"",       { true, 256 }, { true, 256 } },
        { "fixedlatency=\"0\" fixedlatencysamples=\"-1\"",       { true, 256 }, { false, 0 } },  // as a file saved with it off
        { "",                                                   { true, 64 },  { true, 64 } },
    };

    for (const auto& c : cases)
    {
        Rig rig (Edition::effect());
        rig.host.fixed = c.before;
        const auto file = graphFile ("latency.quadrix");
        file.replaceWithText ("<AllData " + juce::String (c.attributes) + "><FILTERGRAPH/></AllData>");
        ASSERT_TRUE (rig.doc->loadDocument (file).wasOk());

        // A disabled setting's sample count is not part of the expectation, so samples are
        // compared only when it is on.
        EXPECT_EQ (rig.host.fixed.enabled, c.after.enabled) << c.attributes;
        if (c.after.enabled)
        {
            EXPECT_EQ (rig.host.fixed.samples, c.after.samples) << c.attributes;
        }
        // The latency is held by the host, so the graph's own latency stays 0 in every case.
        EXPECT_EQ (rig.graph.getLatencySamples(), 0) << "the host's setting, not the bare graph's";
    }
}

TEST (FilterGraphFile, SavingToAnUnwritablePlaceFails)
{
    Rig rig (Edition::effect());
    // The parent directory does not exist, so the write fails and the result carries the writer's
    // message.
    const auto result = rig.doc->saveDocument (juce::File ("/nonexistent-dir/x.quadrix"));
    EXPECT_TRUE (result.failed());
    EXPECT_EQ (result.getErrorMessage(), "Couldn't write to the file");
}

// Eleven distinct files opened in turn leave ten lines in the settings store, with g1 dropped.
// Opening g5 again moves it to the front without a second copy, so the count stays at ten.
TEST (FilterGraphFile, KeepsTheTenMostRecentFiles)
{
    Rig rig (Edition::effect());
    // With nothing stored yet, the last document is a default-constructed File.
    EXPECT_EQ (rig.doc->getLastDocumentOpened(), juce::File());

    for (int i = 1; i <= 11; ++i)
        rig.doc->setLastDocumentOpened (graphFile ("g" + juce::String (i) + ".quadrix"));

    auto lines = juce::StringArray::fromLines (rig.host.settings.getValue (FilterGraph::recentFilesKey));
    lines.removeEmptyStrings();
    EXPECT_EQ (lines.size(), 10);
    EXPECT_FALSE (lines.contains (graphFile ("g1.quadrix").getFullPathName()));
    EXPECT_EQ (rig.doc->getLastDocumentOpened(), graphFile ("g11.quadrix"));

    rig.doc->setLastDocumentOpened (graphFile ("g5.quadrix"));
    lines = juce::StringArray::fromLines (rig.host.settings.getValue (FilterGraph::recentFilesKey));
    lines.removeEmptyStrings();
    EXPECT_EQ (lines.size(), 10);
    EXPECT_EQ (lines[0], graphFile ("g5.quadrix").getFullPathName());
    // Searching from index 1 finds no other copy of g5 behind the front entry.
    EXPECT_EQ (lines.indexOf (graphFile ("g5.quadrix").getFullPathName(), false, 1), -1);
}
