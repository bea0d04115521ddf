/*
 * Tests how the filter-graph document is written to XML and read back, including the checked
 * base64 decoder used for plug-in state. Most tests build a Rig, register fake plug-in
 * configurations, and produce XML either with createXml or as hand-written FILTER elements. They
 * then call restoreFromXml and inspect the graph's nodes, the 4 by 6 cell grid, the connections,
 * and the fake format's log of program, state and creation calls. Hand-written documents are
 * assembled with filterGraphWith and parse. The last tests install a window factory to check which
 * stored plug-in windows are reopened, reused or closed.
 */
#include "FilterGraphTestRig.h"

#include "base/CheckedBase64.h"
#include "tests/support/TestArtefacts.h"
#include "tests/support/TestSupport.h"

using namespace varnibox;
using namespace varnibox::test;

namespace
{
    // Shorthand for the graph's MIDI channel index, used in the connection tuples below as source
    // and destination channel.
    constexpr int midi = AudioProcessorGraph::midiChannelIndex;

    // Records a non-fatal failure that quotes the text when it is not well-formed XML, then
    // returns whatever juce::parseXML produced.
    std::unique_ptr<juce::XmlElement> parse (const juce::String& text)
    {
        auto xml = juce::parseXML (text);
        EXPECT_NE (xml, nullptr) << text;
        return xml;
    }

    // Only the given FILTER elements sit under the root, so a restore sees no built-in nodes apart
    // from those the text itself supplies.
    juce::String filterGraphWith (const juce::String& filters)
    {
        return "<FILTERGRAPH>" + filters + "</FILTERGRAPH>";
    }
}

//==============================================================================
TEST (CheckedBase64, ReadsJuceBlocksAndRefusesImpossibleCounts)
{
    // Each case holds the input text, whether decode should succeed, and the exact bytes expected
    // on success.
    struct Case { const char* text; bool ok; std::vector<juce::uint8> bytes; };
    // The count before the dot is the byte count. Cases cover plain and whitespace-wrapped input,
    // a zero count, negative counts, counts far beyond what the characters carry or beyond the
    // integer range, and a missing count, dot or digit. "4.gI1X" is accepted with a trailing zero
    // byte, while "6.gI1X" is refused.
    const std::vector<Case> cases {
        { "3.gI1X",          true,  { 'a', 'b', 'c' } },
        { "2..7O",           true,  { 0x00, 0xff } },
        { "0.",              true,  {} },
        { "\n  3.gI1X \r\n", true,  { 'a', 'b', 'c' } },
        { "-1.AAAA",         false, {} },
        { "999999999.",      false, {} },
        { "2000000000.A",    false, {} },
        { "99999999999999999999999999.AAAA", false, {} },
        { "4.gI1X",          true,  { 'a', 'b', 'c', 0 } },   // a count the characters can just carry
        { "6.gI1X",          false, {} },
        { "gI1X",            false, {} },
        { ".gI1X",           false, {} },
        { "3x.gI1X",         false, {} },
    };

    for (auto& c : cases)
    {
        // Pre-filling the block with "keep" makes it visible whether a failed decode left the
        // destination untouched.
        juce::MemoryBlock block ("keep", 4);
        const auto result = CheckedBase64::decode (c.text, block);
        EXPECT_EQ (result.wasOk(), c.ok) << c.text;

        // On success the old content must be fully replaced by the expected bytes; on failure the
        // block must still read "keep".
        if (c.ok)
            EXPECT_EQ (block, juce::MemoryBlock (c.bytes.data(), c.bytes.size())) << c.text;
        else
            EXPECT_EQ (block, juce::MemoryBlock ("keep", 4)) << c.text;
    }

    // The bytes include 0x00 and 0xff, so encode followed by decode must carry every byte value
    // back unchanged.
    const juce::MemoryBlock random ("\x01\x02\x03\xfe\xff\x00\x10", 7);
    juce::MemoryBlock back;
    ASSERT_TRUE (CheckedBase64::decode (CheckedBase64::encode (random), back).wasOk());
    EXPECT_EQ (back, random);
}

//==============================================================================
class XmlRoundTrip : public ::testing::TestWithParam<bool> {};

// The parameter picks the edition: true builds the instrument, false the effect.
TEST_P (XmlRoundTrip, AFreshDocumentRestoresAnEquivalentNetwork)
{
    const auto& edition = GetParam() ? Edition::instrument() : Edition::effect();
    Rig a (edition);
    FakeConfig stereo { "StereoFx", 2, 2 }, monoIn { "MonoIn", 2, 2 }, aux { "AuxOut", 2, 2, 1 }, arp { "Arp", 2, 2, 0, true, true };
    // The three changed configurations get distinct uniqueIds so their descriptions can be told
    // apart when b recreates them.
    monoIn.uniqueId = 2; aux.uniqueId = 3; arp.uniqueId = 4;

    // Rig b registers the same four fake plug-ins as a, so it can rebuild every node that a writes
    // out.
    Rig b (edition, false);
    for (auto* r : { &a, &b })
        for (auto& c : { stereo, monoIn, aux, arp })
            r->fake->add (c);

    auto n1 = a.putFake ("StereoFx", 0, 1);
    // Setting the input to mono before insertion gives a non-default bus layout that the round
    // trip has to carry.
    auto monoInstance = a.fake->make ("MonoIn");   // mono before it is wired, as a plug-in would come
    auto mono = monoInstance->getBusesLayout();
    mono.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
    ASSERT_TRUE (monoInstance->setBusesLayout (mono));
    // Inserts the mono node into row 2, column 3 of the grid.
    auto n2 = a.doc->insertNodeIntoCell (std::move (monoInstance), {}, 2, 3, nullptr);
    auto n3 = a.putFake ("AuxOut", 1, 5);
    auto n4 = a.putFake ("Arp", 3, 0);

    // The second state contains an embedded zero byte, which checks that binary state survives the
    // base64 text.
    dynamic_cast<FakePlugin*> (n1->getProcessor())->state = juce::MemoryBlock ("first", 5);
    dynamic_cast<FakePlugin*> (n2->getProcessor())->state = juce::MemoryBlock ("second\0x", 8);
    n1->getProcessor()->setCurrentProgram (2);
    n3->setBypassed (true);
    n2->properties.set ("sendAmount", 0.3);

    // Disabling AuxOut's output bus 1 adds a second non-default layout to the saved document.
    auto noAux = n3->getProcessor()->getBusesLayout();
    noAux.outputBuses.getReference (1) = juce::AudioChannelSet::disabled();
    ASSERT_TRUE (n3->getProcessor()->setBusesLayout (noAux));

    // a's document is restored into b and written again. If the two documents are equivalent,
    // nothing was lost or altered by reading.
    auto first = a.doc->createXml();
    b.doc->restoreFromXml (*first);
    auto second = b.doc->createXml();

    // Both documents pass through the same normalisation before comparison, so they are judged on
    // equal terms.
    normaliseEmptyNumbers (*first);
    normaliseEmptyNumbers (*second);
    EXPECT_TRUE (first->isEquivalentTo (second.get(), false))
        << first->toString().toStdString() << "\n----\n" << second->toString().toStdString();

    // Beyond XML equivalence, the live graph in b must match: same connections, a one-channel
    // input on the mono node, the bypass flag and the sendAmount property.
    EXPECT_EQ (b.connections(), a.connections());
    EXPECT_EQ (b.graph.getNodeForId (n2->nodeID)->getProcessor()->getChannelCountOfBus (true, 0), 1);
    EXPECT_TRUE (b.graph.getNodeForId (n3->nodeID)->isBypassed());
    EXPECT_EQ ((double) b.graph.getNodeForId (n2->nodeID)->properties["sendAmount"], 0.3);

    // Every cell of the 4 by 6 grid must hold a node with the same uid in both rigs.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 6; ++c)
            EXPECT_EQ (b.cellUid (r, c), a.cellUid (r, c));

    if (GetParam())   // what the arpeggiator sends to the MIDI output survives
    {
        // Only the instrument edition is checked here, by looking up the uid of b's MIDI output
        // node.
        const auto out = b.doc->midiOutputNode->nodeID.uid;
        EXPECT_TRUE (b.connections().count ({ n4->nodeID.uid, midi, out, midi }));
    }
}

INSTANTIATE_TEST_SUITE_P (Editions, XmlRoundTrip, ::testing::Values (false, true),
                          [] (const auto& info) { return info.param ? "Instrument" : "Effect"; });

TEST (FilterGraphXml, WritesFiltersAndConnectionsInTheDocumentedForm)
{
    Rig rig (Edition::effect());
    rig.fake->add ({ "Mono", 1, 1 });
    auto node = rig.putFake ("Mono", 1, 2);
    dynamic_cast<FakePlugin*> (node->getProcessor())->state = juce::MemoryBlock ("abc", 3);

    auto xml = rig.doc->createXml();
    // The document lists the filters first and then one CONNECTION per graph connection. Here
    // there are 31 filters, so the total child count is 31 plus the number of connections.
    ASSERT_EQ (xml->getNumChildElements(), 31 + (int) rig.graph.getConnections().size());

    // Index 30 is the last filter written, which is the node placed by putFake.
    auto* filter = xml->getChildElement (30);
    juce::StringArray names;
    for (int i = 0; i < filter->getNumAttributes(); ++i)
        names.add (filter->getAttributeName (i));
    // The attribute order is fixed. An unset x is written as an empty string, and sendAmount
    // defaults to "1".
    EXPECT_EQ (names.joinIntoString (" "), "uid x y row column uiLastX uiLastY sendAmount bypass program");
    EXPECT_EQ (filter->getStringAttribute ("x"), "");
    EXPECT_EQ (filter->getStringAttribute ("sendAmount"), "1");
    // Children follow the order PLUGIN, STATE, LAYOUT. The STATE text is the encoding of "abc"
    // used in the decoder cases.
    EXPECT_EQ (filter->getChildElement (0)->getTagName(), "PLUGIN");
    EXPECT_EQ (filter->getChildElement (1)->getAllSubText(), "3.gI1X");
    EXPECT_EQ (filter->getChildElement (2)->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()),
               "<LAYOUT><INPUTS><BUS index=\"0\" layout=\"C\"/></INPUTS><OUTPUTS><BUS index=\"0\" layout=\"C\"/></OUTPUTS></LAYOUT>");

    EXPECT_TRUE (xml->getChildElement (2)->hasAttribute ("latency"));   // "Audio Output" only
    EXPECT_FALSE (xml->getChildElement (1)->hasAttribute ("latency"));

    // The first attribute of a connection is srcFilter and the fifth is volume, written as "1.0"
    // for unit gain.
    auto* connection = xml->getChildByName ("CONNECTION");
    EXPECT_EQ (connection->getAttributeName (0) + " " + connection->getAttributeName (4), "srcFilter volume");
    EXPECT_EQ (connection->getStringAttribute ("volume"), "1.0");
}

TEST (FilterGraphXml, GoldenFixtureRestoresAsDocumented)
{
    Rig rig (Edition::instrument(), false);
    FakeConfig synth { "GoldenSynth", 0, 2, 0, true, true };
    synth.uniqueId = 77;
    const auto desc = rig.fake->add (synth);

    // The fixture's placeholder is replaced with the fake's file identifier, so the stored synth
    // resolves to the registered fake description.
    auto text = juce::File (VARNIBOX_SOURCE_DIR "/tests/graph/data/GoldenFilterGraph.xml").loadFileAsString()
                    .replace ("@SYNTHFILE@", desc.fileOrIdentifier);
    rig.doc->restoreFromXml (*parse (text));

    // The restored graph holds the 24 cell nodes plus 9 further nodes.
    EXPECT_EQ (rig.graph.getNumNodes(), 9 + 24);
    EXPECT_EQ (rig.cellUid (0, 0), 10u);
    // The log order shows the program is selected before the state is applied.
    EXPECT_EQ (rig.fake->log, juce::StringArray ({ "GoldenSynth program 2", "GoldenSynth state abc" }));
    EXPECT_EQ ((double) rig.graph.getNodeForId (rig.cell (0, 0))->properties["sendAmount"], 0.5);

    // Every cell other than (0,0), where the synth sits, is filled with a BypassPlugin.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 6; ++c)
            if (r + c > 0)
                EXPECT_EQ (rig.processorOf (rig.cell (r, c))->getName(), "BypassPlugin") << r << "," << c;

    auto conns = rig.connections();
    // Connection 1 to 3 must not be restored.
    EXPECT_FALSE (conns.count ({ 1, 0, 3, 0 }));
    // The stored MIDI connection from node 8 to the synth keeps its 0.5 gain.
    EXPECT_EQ (rig.graph.getConnectionGain (FilterGraph::NodeID (8), midi, FilterGraph::NodeID (10), midi), 0.5f);
    EXPECT_TRUE (conns.count ({ 10, midi, 9, midi }));

    // Every audio connection not leaving node 8 is restored at unit gain.
    for (auto& c : rig.graph.getConnections())
        if (c.source.nodeID.uid != 8 && ! c.destination.isMIDI())
            EXPECT_EQ (rig.graph.getConnectionGain (c.source.nodeID, c.source.channelIndex, c.destination.nodeID, c.destination.channelIndex), 1.0f);

    // The matrix is complete again: everything but the synth's empty input is wired as by default.
    auto expected = expectedDefaultConnections (true);
    // Default routes into node 10 are dropped because the synth was configured with no inputs. Its
    // MIDI connections in and out are then added to form the expected set.
    for (auto it = expected.begin(); it != expected.end();)
        it = std::get<2> (*it) == 10 ? expected.erase (it) : std::next (it);
    expected.insert ({ 8, midi, 10, midi });
    expected.insert ({ 10, midi, 9, midi });
    EXPECT_EQ (conns, expected);
}

//==============================================================================
struct FilterCase
{
    // Name used for the test instance and in failure output.
    const char* label;
    // Attribute text pasted verbatim into the case's FILTER element.
    const char* attributes;
    // Whether a node for Fx should exist after the restore.
    bool created;
    int expectedCell;            // row * 6 + column, or -1
    // Joined fake log expected from the restore.
    const char* programLog;      // empty: no program call
    // Uid the created Fx node must end up with.
    juce::uint32 expectedUid;    // when created
};

// Lets googletest print a case by its label instead of dumping raw bytes.
void PrintTo (const FilterCase& c, std::ostream* os) { *os << c.label; }

class FilterAttributes : public ::testing::TestWithParam<FilterCase> {};

TEST_P (FilterAttributes, AreReadAsDocumented)
{
    const auto& p = GetParam();
    Rig rig (Edition::effect(), false);
    const auto desc = rig.fake->add ({ "Fx", 2, 2 });
    const auto plugin = desc.createXml()->toString (juce::XmlElement::TextFormat().withoutHeader().singleLine());

    // A crossover holds uid 5 first, so "taken" cases collide with it.
    const auto crossover = InternalPluginFormat().findInternalDescription ("Crossover").createXml()
                               ->toString (juce::XmlElement::TextFormat().withoutHeader().singleLine());
    // The crossover filter comes first with row -1, so it takes uid 5 and no cell before the
    // case's filter is read.
    rig.doc->restoreFromXml (*parse (filterGraphWith ("<FILTER uid=\"5\" row=\"-1\">" + crossover + "</FILTER>"
                                                      "<FILTER " + juce::String (p.attributes) + ">" + plugin + "</FILTER>")));

    // The Fx node is found by its processor name, because its uid is itself under test.
    FilterGraph::Node* fx = nullptr;
    for (auto* n : rig.graph.getNodes())
        if (n->getProcessor()->getName() == "Fx")
            fx = n;

    ASSERT_EQ (fx != nullptr, p.created);
    EXPECT_EQ (rig.fake->log.joinIntoString ("|"), juce::String (p.programLog));

    if (fx == nullptr)
        return;

    EXPECT_EQ (fx->nodeID.uid, p.expectedUid);

    // The Fx node must occupy exactly the expected cell, or no cell when expectedCell is -1. For
    // example, row 1, column 2 gives 1 * 6 + 2 = 8.
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ (rig.doc->getCellNodeId (i / 6, i % 6) == fx->nodeID, i == p.expectedCell) << "cell " << i;

    for (int i = 0; i < 24; ++i)   // every cell holds a node of its own
        EXPECT_NE (rig.graph.getNodeForId (rig.doc->getCellNodeId (i / 6, i % 6)), nullptr);
}

INSTANTIATE_TEST_SUITE_P (Table, FilterAttributes, ::testing::Values (
    FilterCase { "NoUidTakesTheNextFree",   "row=\"1\" column=\"2\"",         true,  8, "Fx program 0", 6 },   // after the crossover's 5
    FilterCase { "TakenUidIsSkipped",       "uid=\"5\" row=\"1\" column=\"2\"", false, -1, "", 0 },
    FilterCase { "RowMinusOneIsNoCell",     "uid=\"9\" row=\"-1\"",           true, -1, "Fx program 0", 9 },
    FilterCase { "NoRowOrColumnIsCell00",   "uid=\"9\"",                      true,  0, "Fx program 0", 9 },
    FilterCase { "RowSevenIsNoCell",        "uid=\"9\" row=\"7\"",            true, -1, "Fx program 0", 9 },
    FilterCase { "ColumnSixIsNoCell",       "uid=\"9\" row=\"0\" column=\"6\"", true, -1, "Fx program 0", 9 },
    FilterCase { "NegativeProgramIsLeft",   "uid=\"9\" program=\"-1\"",       true,  0, "", 9 },
    FilterCase { "ProgramIsSelected",       "uid=\"9\" program=\"3\"",        true,  0, "Fx program 3", 9 },
    FilterCase { "NegativeUidIsSkipped",    "uid=\"-4\"",                     false, -1, "", 0 }),
    [] (const auto& info) { return std::string (info.param.label); });

/** Collects what is logged while it exists. */
struct LogCapture final : juce::Logger
{
    // Installs itself as the current logger and puts the previous logger back on destruction, so
    // captures must end in reverse order of creation.
    LogCapture() : previous (juce::Logger::getCurrentLogger())  { juce::Logger::setCurrentLogger (this); }
    ~LogCapture() override                                      { juce::Logger::setCurrentLogger (previous); }
    // Each logged message is kept as one entry, so the line count equals the number of log calls.
    void logMessage (const juce::String& message) override      { lines.add (message); }

    juce::Logger* previous;
    juce::StringArray lines;
};

TEST (FilterGraphXml, EverySkippedNodeIsLoggedWithItsReasonAndItsPositionReportedEmpty)
{
    Rig rig (Edition::effect(), false);
    // Adding the VST3 format lets the GoneVst3 description match a format, so that case is refused
    // for its missing file rather than for lacking a compatible format.
    rig.formats.addFormat (new juce::VST3PluginFormat());
    const auto text = [] (const juce::PluginDescription& d) { return d.createXml()->toString (juce::XmlElement::TextFormat().withoutHeader().singleLine()); };
    const auto fx = text (rig.fake->add ({ "Fx" }));
    const auto goneFake = text (rig.fake->add ({ "Gone", 2, 2, 0, false, false, false, false, 55 }, true));

    juce::PluginDescription goneVst3;
    goneVst3.name = "GoneVst3";
    goneVst3.pluginFormatName = "VST3";
    // Points at a path under testHome whose missing file the expected reason reports.
    goneVst3.fileOrIdentifier = testHome().getChildFile ("missing/GoneVst3.vst3").getFullPathName();

    struct Case { const char* label; juce::String filter; const char* reason; };
    // Each bad filter sits between valid filters with uids 30 and 31. The "taken uid" case reuses
    // 30 to collide with the first of them.
    const Case cases[] {
        { "negative uid",       "<FILTER uid=\"-2\">" + fx + "</FILTER>",                                    "(uid -2): its uid is negative" },
        { "taken uid",          "<FILTER uid=\"30\">" + fx + "</FILTER>",                                    "(uid 30): its uid is taken" },
        { "missing fake file",  "<FILTER uid=\"40\">" + goneFake + "</FILTER>",                              "does not exist" },
        { "missing VST3 file",  "<FILTER uid=\"41\">" + text (goneVst3) + "</FILTER>",                       "GoneVst3.vst3\" does not exist" },
        { "unknown format",     "<FILTER uid=\"42\"><PLUGIN name=\"X\" format=\"Nope\" file=\"/bin/sh\"/></FILTER>", "No compatible plug-in format" },
        { "no description",     "<FILTER uid=\"43\"/>",                                                     "no plug-in description" },
    };

    for (const auto& c : cases)
    {
        // A fresh capture per case means only that restore's messages are counted, and exactly one
        // line must appear.
        LogCapture log;
        rig.doc->restoreFromXml (*parse (filterGraphWith ("<FILTER uid=\"30\">" + fx + "</FILTER>" + c.filter
                                                          + "<FILTER uid=\"31\">" + fx + "</FILTER>")));

        ASSERT_EQ (log.lines.size(), 1) << c.label << ": " << log.lines.joinIntoString ("\n");
        EXPECT_TRUE (log.lines[0].startsWith ("Skipped the node")) << log.lines[0];
        EXPECT_TRUE (log.lines[0].contains (c.reason)) << c.label << ": " << log.lines[0];

        // The two loaded nodes come first; the mapping records must skip the one between.
        EXPECT_EQ (rig.host.lastPositions.at, (std::vector<int> { 1, 0, 2 })) << c.label;
        // Index 1 of the graph holds uid 31, which confirms the skipped node left no entry between
        // the two loaded ones.
        EXPECT_EQ (rig.graph.getNode (1)->nodeID.uid, 31u) << c.label;
    }
}

TEST (FilterGraphXml, MissingSendAmountMeansFullyProcessed)
{
    Rig rig (Edition::effect(), false);
    const auto plugin = rig.fake->add ({ "Fx" }).createXml()->toString (juce::XmlElement::TextFormat().withoutHeader());
    rig.doc->restoreFromXml (*parse (filterGraphWith ("<FILTER uid=\"40\">" + plugin + "</FILTER>")));
    // The filter has no sendAmount attribute, so the restored property must default to 1.0.
    EXPECT_EQ ((double) rig.graph.getNodeForId (FilterGraph::NodeID (40))->properties["sendAmount"], 1.0);
}

TEST (FilterGraphXml, BadOutsideInputIsRefusedAndLosesNothingElse)
{
    Rig rig (Edition::effect(), false);
    const auto fx = rig.fake->add ({ "Fx" }).createXml()->toString (juce::XmlElement::TextFormat().withoutHeader());
    const auto gone = rig.fake->add ({ "Gone", 2, 2, 0, false, false, false, false, 55 }, true)
                          .createXml()->toString (juce::XmlElement::TextFormat().withoutHeader());

    // Two filters carry undecodable state, one names a missing file, one has state that decodes,
    // and one names an unknown format.
    rig.doc->restoreFromXml (*parse (filterGraphWith (
        "<FILTER uid=\"30\" row=\"0\" column=\"1\">" + fx + "<STATE>-1.AAAA</STATE></FILTER>"
        "<FILTER uid=\"31\" row=\"0\" column=\"2\">" + fx + "<STATE>999999999.</STATE></FILTER>"
        "<FILTER uid=\"32\" row=\"0\" column=\"3\">" + gone + "</FILTER>"
        "<FILTER uid=\"33\" row=\"0\" column=\"4\">" + fx + "<STATE>3.gI1X</STATE></FILTER>"
        "<FILTER uid=\"34\" row=\"1\" column=\"1\"><PLUGIN name=\"X\" format=\"Nope\" file=\"/bin/sh\"/></FILTER>")));

    // The three created Fx nodes each get a program call. Only uid 33's state "abc" is applied;
    // the bad states are refused without losing their nodes.
    EXPECT_EQ (rig.fake->log, juce::StringArray ({ "Fx program 0", "Fx program 0", "Fx program 0", "Fx state abc" }));
    EXPECT_EQ (rig.cellUid (0, 1), 30u);
    EXPECT_EQ (rig.cellUid (0, 4), 33u);
    EXPECT_EQ (rig.processorOf (rig.cell (0, 3))->getName(), "BypassPlugin");   // the missing file
    EXPECT_EQ (rig.processorOf (rig.cell (1, 1))->getName(), "BypassPlugin");   // no such format
    // Only the three Fx nodes are created by the fake format. The missing file never reaches
    // creation.
    EXPECT_EQ (rig.fake->creations, 3);
}

TEST (FilterGraphXml, AMissingFileFallsBackOnAKnownPluginWithTheSameId)
{
    Rig rig (Edition::effect(), false);
    FakeConfig here { "Fx" };
    here.uniqueId = 99;
    const auto installed = rig.fake->add (here);
    // The installed description is registered as a known plug-in with uniqueId 99.
    rig.known.addType (installed);

    auto elsewhere = installed;
    // The saved description points at a different file. Restore must fall back on the known
    // plug-in that shares id 99.
    elsewhere.fileOrIdentifier = "C:\\Plugins\\Fx.dll";
    rig.doc->restoreFromXml (*parse (filterGraphWith ("<FILTER uid=\"30\">" + elsewhere.createXml()->toString() + "</FILTER>")));

    // With no row or column given, the node lands in cell (0,0).
    EXPECT_EQ (rig.processorOf (rig.cell (0, 0))->getName(), "Fx");
}

//==============================================================================
struct LayoutCase
{
    const char* label;
    const char* layoutXml;
    // Number of input buses expected on both the plug-in and the returned layout.
    int inputBuses;
    // Expected channel sets of input buses 0 and 2, checked only when that many buses exist.
    juce::AudioChannelSet bus0, bus2;
};

void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.label; }

class BusLayoutReader : public ::testing::TestWithParam<LayoutCase> {};

TEST_P (BusLayoutReader, ShapesTheBusesAsTheElementSays)
{
    const auto& p = GetParam();
    juce::StringArray log;
    FakeConfig c { "Flex", 2, 2 };
    // Flexible buses allow the reader to add or remove buses instead of only reshaping existing
    // ones.
    c.flexibleBuses = true;
    FakePlugin plugin (c, log);

    auto layout = plugin.getBusesLayout();
    FilterGraph::readBusLayoutFromXml (layout, plugin, *parse (p.layoutXml), true);

    // The reader must change the plug-in's own bus count as well as fill the layout passed in.
    EXPECT_EQ (plugin.getBusCount (true), p.inputBuses);
    ASSERT_EQ (layout.inputBuses.size(), p.inputBuses);
    if (p.inputBuses > 0)
        EXPECT_EQ (layout.inputBuses[0], p.bus0);
    if (p.inputBuses > 2)
        EXPECT_EQ (layout.inputBuses[2], p.bus2);
}

INSTANTIATE_TEST_SUITE_P (Table, BusLayoutReader, ::testing::Values (
    LayoutCase { "IndexTwoAddsBuses", "<LAYOUT><INPUTS><BUS index=\"0\" layout=\"L R\"/><BUS index=\"2\" layout=\"C\"/></INPUTS></LAYOUT>",
                 3, juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono() },
    LayoutCase { "MissingDirectionRemovesBuses", "<LAYOUT><OUTPUTS/></LAYOUT>", 0, {}, {} },
    LayoutCase { "Disabled", "<LAYOUT><INPUTS><BUS index=\"0\" layout=\"disabled\"/></INPUTS></LAYOUT>",
                 1, juce::AudioChannelSet::disabled(), {} },
    LayoutCase { "DiscreteEight", "<LAYOUT><INPUTS><BUS index=\"0\" layout=\"1 2 3 4 5 6 7 8\"/></INPUTS></LAYOUT>",
                 1, juce::AudioChannelSet::discreteChannels (8), {} },
    LayoutCase { "HugeIndexIsIgnored", "<LAYOUT><INPUTS><BUS index=\"0\"/><BUS index=\"10000000\" layout=\"C\"/></INPUTS></LAYOUT>",
                 1, juce::AudioChannelSet::stereo(), {} },
    LayoutCase { "HugeDiscreteChannelIsIgnored", "<LAYOUT><INPUTS><BUS index=\"0\" layout=\"2000000000\"/></INPUTS></LAYOUT>",
                 1, juce::AudioChannelSet::stereo(), {} }),
    [] (const auto& info) { return std::string (info.param.label); });

TEST (FilterGraphXml, BuiltInNodesKeepTheirFixedLayout)
{
    Rig rig (Edition::effect());
    auto xml = rig.doc->createXml();
    // The child at index 1 is the crossover. Its first output bus is rewritten as stereo in the
    // saved document.
    auto* crossoverLayout = xml->getChildElement (1)->getChildByName ("LAYOUT");
    crossoverLayout->getChildByName ("OUTPUTS")->getChildElement (0)->setAttribute ("layout", "L R");

    rig.doc->restoreFromXml (*xml);
    // The crossover keeps 8 channels on output bus 0, because built-in nodes ignore stored
    // layouts.
    EXPECT_EQ (rig.doc->crossoverNode->getProcessor()->getChannelCountOfBus (false, 0), 8);
}

//==============================================================================
TEST (FilterGraphXml, MissingStagesAreCreatedAfterTheHighestId)
{
    Rig rig (Edition::effect());
    auto xml = rig.doc->createXml();
    // Removing the child at index 3 four times drops the four stage filters from the document.
    for (int uid = 4; uid <= 7; ++uid)
        xml->removeChildElement (xml->getChildElement (3), true);

    rig.doc->restoreFromXml (*xml);

    for (int k = 0; k < 4; ++k)
    {
        ASSERT_NE (rig.doc->volPanMuteNodes[(size_t) k], nullptr);
        const auto id = rig.doc->volPanMuteNodes[(size_t) k]->nodeID.uid;
        // Recreated stages take uids 32 to 35, after the highest uid still in the document.
        EXPECT_EQ (id, 32u + (juce::uint32) k);
        // Each recreated stage is wired from its channel 0 into cell (0,5), and from channel 1 of
        // the cell in row 3, column k+1.
        EXPECT_TRUE (rig.connections().count ({ id, 0, rig.cellUid (0, 5), 0 }));
        EXPECT_TRUE (rig.connections().count ({ rig.cellUid (3, k + 1), 1, id, 1 }));
    }
}

TEST (FilterGraphXml, StagesAfterTheFirstAreTakenByPosition)
{
    Rig rig (Edition::effect(), false);
    const auto fx = rig.fake->add ({ "Fx" }).createXml()->toString (juce::XmlElement::TextFormat().withoutHeader());
    const auto stage = InternalPluginFormat().findInternalDescription ("VolPanAndMutePlugin").createXml()->toString();

    // Only the first filter is a VolPanAndMute stage. The next two are plain Fx, yet they fill
    // stage slots 1 and 2 by their position.
    rig.doc->restoreFromXml (*parse (filterGraphWith ("<FILTER uid=\"1\" row=\"-1\">" + stage + "</FILTER>"
                                                      "<FILTER uid=\"2\" row=\"-1\">" + fx + "</FILTER>"
                                                      "<FILTER uid=\"3\" row=\"-1\">" + fx + "</FILTER>")));

    EXPECT_EQ (rig.doc->volPanMuteNodes[0]->nodeID.uid, 1u);
    EXPECT_EQ (rig.doc->volPanMuteNodes[1]->nodeID.uid, 2u);
    EXPECT_EQ (rig.doc->volPanMuteNodes[2]->nodeID.uid, 3u);
    // With only three candidate filters, the fourth stage slot stays empty.
    EXPECT_EQ (rig.doc->volPanMuteNodes[3], nullptr);
}

TEST (FilterGraphXml, RepeatedRestoresDoNotPileUpRoutes)
{
    Rig rig (Edition::effect());
    auto xml = rig.doc->createXml();
    rig.doc->restoreFromXml (*xml);
    rig.doc->restoreFromXml (*xml);

    // Cell (0,5) keeps 4 inputs and cell (0,0) keeps 1 output after two restores, so routes are
    // replaced rather than appended.
    EXPECT_EQ (rig.doc->getCellInputs (0, 5)->getNumChildElements(), 4);
    EXPECT_EQ (rig.doc->getCellOutputs (0, 0)->getNumChildElements(), 1);
    EXPECT_EQ (rig.connections(), expectedDefaultConnections (false));
}

// A restored node takes its saved bus layout before the graph ever prepared it: releasing
// it then would deactivate a plug-in that was never activated.
TEST (FilterGraphXml, RestoringNeverReleasesAPlugInThatWasNotPrepared)
{
    for (const bool prepared : { false, true })
    {
        SCOPED_TRACE (prepared ? "prepared graph" : "unprepared graph");
        Rig rig (Edition::effect());
        rig.fake->add ({ "StereoFx", 2, 2 });
        auto original = rig.putFake ("StereoFx", 0, 1);
        // The prepared variant checks that a restored node is still activated when the graph has
        // been prepared.
        if (prepared)
            rig.graph.prepareToPlay (48000.0, 64);

        auto xml = rig.doc->createXml();
        // Looking up the node's own index checks that the saved filter has a LAYOUT, so the
        // restore takes the layout path.
        ASSERT_NE (xml->getChildElement (rig.graph.getNodes().indexOf (original.get()))->getChildByName ("LAYOUT"), nullptr);
        // Dropping the test's reference leaves the old node held only by the graph that the
        // restore replaces.
        original = nullptr;

        // Each restore is followed by flushing the graph's pending update, and the cycle runs
        // twice.
        for (int k = 0; k < 2; ++k)
        {
            rig.doc->restoreFromXml (*xml);
            rig.graph.handleUpdateNowIfNeeded();
        }

        // The fake counts calls that are not paired up, so zero means no release without a
        // matching prepare.
        EXPECT_EQ (rig.fake->unpairedCalls, 0);
        auto* restored = dynamic_cast<FakePlugin*> (rig.processorOf (rig.cell (0, 1)));
        ASSERT_NE (restored, nullptr);
        // The restored plug-in is active exactly when the graph was prepared.
        EXPECT_EQ (restored->active, prepared);

        rig.graph.releaseResources();
        EXPECT_EQ (rig.fake->unpairedCalls, 0);
    }
}

//==============================================================================
class FakeWindow final : public FilterGraph::PluginWindowHandle
{
public:
    // fronts refers to a counter owned by the test, which must outlive the window.
    FakeWindow (FilterGraph::Node* n, int k, int& frontCount) : node (n), kind (k), fronts (frontCount) {}
    FilterGraph::Node* getNode() const override { return node.get(); }
    int getKind() const override                { return kind; }
    // Each bringToFront adds one, so the count shows how many windows were raised.
    void bringToFront() override                { ++fronts; }
    FilterGraph::Node::Ptr node;
    int kind;
    int& fronts;
};

TEST (FilterGraphWindows, StoredWindowAttributesOpenOnlyKnownKinds)
{
    struct Case { const char* attributes; int windows; int kind; };
    // Only uiopen_ attributes with a known kind and value 1 open a window. An empty kind suffix is
    // ignored.
    for (auto c : { Case { "uiopen_Generic=\"1\" uiLastX_Generic=\"40\"", 1, FilterGraph::generic },
                    Case { "uiopen_Generic=\"0\" uiLastX_Generic=\"40\"", 0, -1 },
                    Case { "uiopen_=\"1\"", 0, -1 },
                    Case { "uiopen_Normal=\"1\"", 1, FilterGraph::generic } })   // no editor of its own
    {
        Rig rig (Edition::effect(), false);
        int fronts = 0;
        // The factory returns a FakeWindow sharing the local fronts counter, so opened and raised
        // windows can be counted.
        rig.doc->setPluginWindowFactory ([&] (FilterGraph::Node::Ptr n, int kind, auto&, juce::Component*)
                                         { return std::make_unique<FakeWindow> (n.get(), kind, fronts); });
        const auto fx = rig.fake->add ({ "Fx" }).createXml()->toString();
        rig.doc->restoreFromXml (*parse (filterGraphWith ("<FILTER uid=\"50\" " + juce::String (c.attributes) + ">" + fx + "</FILTER>")));

        EXPECT_EQ (rig.doc->getNumPluginWindows(), c.windows) << c.attributes;
        EXPECT_EQ (fronts, c.windows);
        auto* node = rig.graph.getNodeForId (FilterGraph::NodeID (50));
        // Only the Generic cases store window properties; uiLastY_Generic reads 0 when only
        // uiLastX was given.
        if (c.kind == FilterGraph::generic && juce::String (c.attributes).contains ("Generic"))
        {
            EXPECT_EQ ((int) node->properties["uiLastX_Generic"], 40);
            EXPECT_EQ ((int) node->properties["uiLastY_Generic"], 0);
            EXPECT_EQ ((int) node->properties["uiopen_Generic"], 1);
        }
        // The empty-kind attribute must not be kept as a node property.
        EXPECT_FALSE (node->properties.contains ("uiopen_"));
    }
}

TEST (FilterGraphWindows, AreReusedAndCloseWhenTheirNodeGoes)
{
    Rig rig (Edition::effect());
    int fronts = 0;
    rig.doc->setPluginWindowFactory ([&] (FilterGraph::Node::Ptr n, int kind, auto&, juce::Component*)
                                     { return std::make_unique<FakeWindow> (n.get(), kind, fronts); });
    rig.fake->add ({ "Fx" });
    auto node = rig.putFake ("Fx", 1, 1);

    auto* w = rig.doc->getOrCreatePluginWindow (node.get(), FilterGraph::generic);
    ASSERT_NE (w, nullptr);
    // A second request for the same node and kind returns the existing window, and a null node
    // yields no window.
    EXPECT_EQ (rig.doc->getOrCreatePluginWindow (node.get(), FilterGraph::generic), w);
    EXPECT_EQ (rig.doc->getOrCreatePluginWindow (nullptr, FilterGraph::generic), nullptr);

    // Putting another Fx into cell (1,1) replaces the node. Its window closes later, so the test
    // pumps messages until none remain, giving up at the 2000 limit.
    rig.putFake ("Fx", 1, 1);
    ASSERT_TRUE (pumpUntil ([&] { return rig.doc->getNumPluginWindows() == 0; }, 2000));
}
