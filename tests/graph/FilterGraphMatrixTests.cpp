/*
 * Checks the default cell network a FilterGraph document builds for both editions, and the
 * operations that edit it. The default network is checked for node order, ids, places, audio
 * wiring and each cell's routing descriptions, and again after a rebuild. Also covered are lookup
 * by name, clear, the title, connectCellPair's channel table, and cell replacement with the
 * positions reported to the host and MIDI handed on. Asynchronous creation is checked, including
 * completions that arrive after the document is gone. Cells are addressed as (row, column) over
 * four rows and six columns. Wiring is compared as sets of (source uid, channel, destination uid,
 * channel) tuples from Rig::connections.
 */
#include "FilterGraphTestRig.h"

#include "tests/support/TestSupport.h"

using namespace varnibox;
using namespace varnibox::test;

namespace
{
    // MIDI links use this channel index at both ends, as in the tuples compared below.
    constexpr int midi = AudioProcessorGraph::midiChannelIndex;

    // true selects the instrument edition, which adds the MIDI input and output nodes.
    const Edition& editionFor (bool isSynth) { return isSynth ? Edition::instrument() : Edition::effect(); }

    // Flattens a routing element into "tag:type" entries, each followed by whichever of row,
    // column, startChan and index it has, in that order. An output of type matrix with row 1 and
    // column 0 gives "output:matrix row=1 column=0"; entries are joined with ", ".
    juce::String routeText (const juce::XmlElement* e)
    {
        juce::StringArray parts;
        for (auto* child : e->getChildIterator())
        {
            juce::String t = child->getTagName() + ":" + child->getStringAttribute ("type");
            for (auto attr : { "row", "column", "startChan", "index" })
                if (child->hasAttribute (attr))
                    t << " " << attr << "=" << child->getStringAttribute (attr);
            parts.add (t);
        }
        return parts.joinIntoString (", ");
    }
}

//==============================================================================
class DefaultNetwork : public ::testing::TestWithParam<bool> {};

// Input, crossover, output and four volume/pan/mute nodes take uids 1 to 7. For the instrument
// only, MIDI in and out follow as 8 and 9. Then come 24 bypass placeholders, giving 31 nodes for
// the effect and 33 for the instrument, each uid one past its index.
TEST_P (DefaultNetwork, NodesComeInTheDocumentedOrderWithTheirIdsAndPlaces)
{
    const bool isSynth = GetParam();
    Rig rig (editionFor (isSynth));

    juce::StringArray expected { "Audio Input", "Crossover", "Audio Output",
                                 "VolPanAndMutePlugin", "VolPanAndMutePlugin", "VolPanAndMutePlugin", "VolPanAndMutePlugin" };
    if (isSynth)
        expected.addArray ({ "MIDI Input", "MIDI Output" });
    for (int i = 0; i < 24; ++i)
        expected.add ("BypassPlugin");

    ASSERT_EQ (rig.graph.getNumNodes(), isSynth ? 33 : 31);

    for (int i = 0; i < expected.size(); ++i)
    {
        auto node = rig.graph.getNode (i);
        EXPECT_EQ (node->nodeID.uid, (juce::uint32) i + 1);
        EXPECT_EQ (node->getProcessor()->getName(), expected[i]) << "position " << i + 1;
    }

    // Fixed nodes outside the matrix have row -1 and set places: input at the origin, crossover at
    // (0.5, 0), output at (1, 1), and the fourth volume/pan/mute node at the origin.
    const std::vector<std::pair<FilterGraph::Node::Ptr, juce::Point<double>>> specials {
        { rig.doc->audioInputNode, { 0.0, 0.0 } }, { rig.doc->crossoverNode, { 0.5, 0.0 } },
        { rig.doc->audioOutputNode, { 1.0, 1.0 } }, { rig.doc->volPanMuteNodes[3], { 0.0, 0.0 } } };

    for (auto& [node, xy] : specials)
    {
        ASSERT_NE (node, nullptr);
        EXPECT_EQ ((double) node->properties["x"], xy.x);
        EXPECT_EQ ((double) node->properties["y"], xy.y);
        EXPECT_EQ ((int) node->properties["row"], -1);
    }

    EXPECT_EQ (rig.doc->volPanMuteNodes[0]->nodeID.uid, 4u);
    EXPECT_EQ (rig.doc->volPanMuteNodes[3]->nodeID.uid, 7u);
    EXPECT_EQ (rig.doc->midiInputNode != nullptr, isSynth);
    if (isSynth)
    {
        EXPECT_EQ (rig.doc->midiInputNode->nodeID.uid, 8u);
        EXPECT_EQ (rig.doc->midiOutputNode->nodeID.uid, 9u);
        EXPECT_EQ ((double) rig.doc->midiOutputNode->properties["y"], 0.9);
    }

    // Cells fill column by column. With the effect's first cell at uid 8, cell (row 2, column 1)
    // is 8 + 1 * 4 + 2 = 14; the instrument's cells start two higher, at 10.
    for (int c = 0; c < 6; ++c)
        for (int r = 0; r < 4; ++r)
        {
            const auto id = rig.cell (r, c);
            EXPECT_EQ (id.uid, (juce::uint32) ((isSynth ? 10 : 8) + c * 4 + r));
            auto* node = rig.graph.getNodeForId (id);
            ASSERT_NE (node, nullptr);
            EXPECT_EQ ((int) node->properties["row"], r);
            EXPECT_EQ ((int) node->properties["column"], c);
        }

    // Building the default network does not mark the document as changed.
    EXPECT_FALSE (rig.doc->hasChangedSinceSaved());
}

// Every connection is checked against the table in expectedDefaultConnections, then each one's
// gain must be exactly 1.0.
TEST_P (DefaultNetwork, ConnectionsFollowTheColumnTableWithUnitGain)
{
    const bool isSynth = GetParam();
    Rig rig (editionFor (isSynth));

    EXPECT_EQ (rig.connections(), expectedDefaultConnections (isSynth));   // no MIDI: placeholders take none

    for (auto& c : rig.graph.getConnections())
        EXPECT_EQ (rig.graph.getConnectionGain (c.source.nodeID, c.source.channelIndex, c.destination.nodeID, c.destination.channelIndex), 1.0f);
}

// Column 0's top cell takes the audio input and its bottom cell feeds the crossover. Columns 1 to
// 4 take a crossover band from channel 2 * (column - 1), so column 3 starts at 4, and each ends at
// the volume/pan/mute node with index column - 1. Column 5's top cell gathers all four of those
// nodes, and its bottom cell feeds the output.
TEST_P (DefaultNetwork, CellsCarryTheirRoutingDescriptions)
{
    Rig rig (editionFor (GetParam()));
    auto& doc = *rig.doc;

    EXPECT_EQ (routeText (doc.getCellInputs (0, 0)), "input:inputNode");
    EXPECT_EQ (routeText (doc.getCellOutputs (0, 0)), "output:matrix row=1 column=0");
    EXPECT_EQ (routeText (doc.getCellOutputs (3, 0)), "output:crossover");
    EXPECT_EQ (routeText (doc.getCellInputs (0, 3)), "input:crossover startChan=4");
    EXPECT_EQ (routeText (doc.getCellInputs (2, 3)), "input:matrix row=1 column=3");
    EXPECT_EQ (routeText (doc.getCellOutputs (3, 4)), "output:volPanMute index=3");
    EXPECT_EQ (routeText (doc.getCellInputs (0, 5)),
               "input:volPanMute index=0, input:volPanMute index=1, input:volPanMute index=2, input:volPanMute index=3");
    EXPECT_EQ (routeText (doc.getCellOutputs (3, 5)), "output:outputNode");
    EXPECT_EQ (routeText (doc.getCellOutputs (1, 5)), "output:matrix row=2 column=5");
}

// A fake is placed in cell (2, 2) and the default network is then built again. Node count, wiring
// and column 5's four inputs (not eight) must match a fresh build, so neither the first build nor
// the edit leaves anything behind.
TEST_P (DefaultNetwork, BuildingAgainLeavesNoTraceOfTheOldNetwork)
{
    Rig rig (editionFor (GetParam()));
    rig.fake->add ({ "Mono", 1, 1 });
    rig.putFake ("Mono", 2, 2);

    rig.doc->createDefaultGraph();

    EXPECT_EQ (rig.graph.getNumNodes(), GetParam() ? 33 : 31);
    EXPECT_EQ (rig.connections(), expectedDefaultConnections (GetParam()));
    EXPECT_EQ (rig.doc->getCellInputs (0, 5)->getNumChildElements(), 4);
}

// Instances are named Effect for false and Instrument for true.
INSTANTIATE_TEST_SUITE_P (Editions, DefaultNetwork, ::testing::Values (false, true),
                          [] (const auto& info) { return info.param ? "Instrument" : "Effect"; });

// Lookup matches the processor name exactly and with case. Of the four VolPanAndMutePlugin nodes
// it returns the one with the lowest uid, 4.
TEST (FilterGraphDocument, FindsNodesByExactName)
{
    Rig rig (Edition::effect());
    EXPECT_EQ (rig.doc->findNodeByName ("VolPanAndMutePlugin")->nodeID.uid, 4u);
    EXPECT_EQ (rig.doc->findNodeByName ("Crossover")->nodeID.uid, 2u);
    EXPECT_EQ (rig.doc->findNodeByName ("crossover"), nullptr);
    EXPECT_EQ (rig.doc->findNodeByName ("Nope"), nullptr);
}

// clear removes every node but keeps the cell table's ids, and the next node added to the empty
// graph gets uid 1.
TEST (FilterGraphDocument, ClearEmptiesTheGraphButKeepsTheCells)
{
    Rig rig (Edition::effect());
    const auto cellBefore = rig.cellUid (1, 1);
    rig.doc->clear();

    EXPECT_EQ (rig.graph.getNumNodes(), 0);
    EXPECT_EQ (rig.cellUid (1, 1), cellBefore);
    rig.fake->add ({});
    EXPECT_EQ (rig.graph.addNode (rig.fake->make ("Fake"))->nodeID.uid, 1u);
}

// The title stays "Unnamed" until the document's file exists on disk, then becomes the file name
// without its extension.
TEST (FilterGraphDocument, TitleIsTheFileNameOnlyWhenTheFileExists)
{
    Rig rig (Edition::effect());
    EXPECT_EQ (rig.doc->getDocumentTitle(), "Unnamed");

    rig.doc->setFile (testHome().getChildFile ("missing.quadrix"));
    EXPECT_EQ (rig.doc->getDocumentTitle(), "Unnamed");

    auto file = testHome().getChildFile ("My Graph.quadrix");
    file.replaceWithText ("x");
    rig.doc->setFile (file);
    EXPECT_EQ (rig.doc->getDocumentTitle(), "My Graph");
}

//==============================================================================
struct PairCase
{
    // Used as the instance name and printed on failure.
    const char* label;
    // nOut is the source's output channel count, start is the first source channel used, and nIn
    // is the destination's input channel count.
    int nOut, start, nIn;
    // producesMidi belongs to the source; midiInputPresent adds a MIDI input node already linked
    // to the destination.
    bool producesMidi, midiInputPresent;
    // Pairs are (source channel, destination channel); MIDI pairs use the midi index.
    std::set<std::pair<int, int>> expected;   // source channel -> destination channel
};

// Lets gtest show the case label instead of the struct's bytes.
void PrintTo (const PairCase& c, std::ostream* os) { *os << c.label; }

class ConnectCellPair : public ::testing::TestWithParam<PairCase> {};

// Both nodes are fakes on a rig without the default network, so only the links under test appear,
// plus the MIDI input's own link when present. That link is expected only when the table has no
// source-to-destination MIDI pair, since a MIDI-producing source takes it over.
TEST_P (ConnectCellPair, WiresTheChannelsOfTheTable)
{
    const auto& p = GetParam();
    // false leaves the graph empty, so the default network adds no connections to compare.
    Rig rig (Edition::instrument(), false);
    rig.fake->add ({ "Src", 0, p.nOut, 0, false, p.producesMidi });
    rig.fake->add ({ "Dst", p.nIn, 2, 0, true });

    const auto src = rig.graph.addNode (rig.fake->make ("Src"))->nodeID;
    const auto dst = rig.graph.addNode (rig.fake->make ("Dst"))->nodeID;
    FilterGraph::NodeID midiIn;

    if (p.midiInputPresent)
    {
        rig.doc->midiInputNode = rig.graph.addNode (std::make_unique<AudioProcessorGraph::AudioGraphIOProcessor> (
                                                        AudioProcessorGraph::AudioGraphIOProcessor::midiInputNode));
        midiIn = rig.doc->midiInputNode->nodeID;
        ASSERT_TRUE (rig.graph.addConnection ({ { midiIn, midi }, { dst, midi } }));
    }

    rig.doc->connectCellPair (src, dst, p.start);

    std::set<Rig::Conn> expected;
    for (auto [from, to] : p.expected)
        expected.insert ({ src.uid, from, dst.uid, to });
    if (p.midiInputPresent && ! expected.count ({ src.uid, midi, dst.uid, midi }))
        expected.insert ({ midiIn.uid, midi, dst.uid, midi });

    EXPECT_EQ (rig.connections(), expected);
}

// Channels pair straight for two into two, one channel spreads to both, and two sum into one. From
// an eight-channel crossover starting at 4, only channels 4 and 5 are used. With no channels on
// either side, nothing is wired.
INSTANTIATE_TEST_SUITE_P (Table, ConnectCellPair, ::testing::Values (
    PairCase { "StereoToStereo",        2, 0, 2, false, false, { { 0, 0 }, { 1, 1 } } },
    PairCase { "MonoSpreadsOverStereo", 1, 0, 2, false, false, { { 0, 0 }, { 0, 1 } } },
    PairCase { "StereoSumsIntoMono",    2, 0, 1, false, false, { { 0, 0 }, { 1, 0 } } },
    PairCase { "CrossoverBandIntoMono", 8, 4, 1, false, false, { { 4, 0 }, { 5, 0 } } },
    PairCase { "CrossoverLastBand",     8, 6, 2, false, false, { { 6, 0 }, { 7, 1 } } },
    PairCase { "NoSourceChannels",      0, 0, 2, false, false, {} },
    PairCase { "NoDestinationChannels", 2, 0, 0, false, false, {} },
    PairCase { "MidiTakesOverFromMidiIn", 2, 0, 2, true, true, { { 0, 0 }, { 1, 1 }, { midi, midi } } },
    PairCase { "MonoSpreadMakesNoMidi", 1, 0, 2, true, true, { { 0, 0 }, { 0, 1 } } }),
    [] (const auto& info) { return std::string (info.param.label); });

// An id with no node behind it, on either side, makes connectCellPair add no connection.
TEST (FilterGraphConnectCellPair, UnknownNodesConnectNothing)
{
    Rig rig (Edition::effect());
    const auto before = rig.connections();
    rig.doc->connectCellPair (FilterGraph::NodeID (999), rig.cell (0, 0), 0);
    rig.doc->connectCellPair (rig.cell (0, 0), FilterGraph::NodeID (999), 0);
    EXPECT_EQ (rig.connections(), before);
}

//==============================================================================
TEST (FilterGraphCells, ReplacingACellRewiresItAndKeepsTheRest)
{
    // Replaces cell (1, 2) with a mono fake and expects only the links touching that cell to
    // change.
    Rig rig (Edition::effect());
    rig.fake->add ({ "Mono", 1, 1 });

    const auto oldId = rig.cell (1, 2);
    const auto above = rig.cellUid (0, 2), below = rig.cellUid (2, 2);

    // Keeps every connection that touches neither end of the node being replaced; those must
    // survive unchanged.
    auto untouched = rig.connections();
    for (auto it = untouched.begin(); it != untouched.end();)
        it = (std::get<0> (*it) == oldId.uid || std::get<2> (*it) == oldId.uid) ? untouched.erase (it) : std::next (it);

    // The node XML gives the new plug-in a program and a base64 state, applied in that order, as
    // the log check at the end shows.
    juce::XmlElement nodeXml ("FILTER");
    nodeXml.setAttribute ("program", 3);
    nodeXml.createNewChildElement ("STATE")->addTextElement ("3.gI1X");

    auto node = rig.putFake ("Mono", 1, 2, &nodeXml);
    ASSERT_NE (node, nullptr);
    const auto id = node->nodeID.uid;

    // A mono cell between stereo neighbours: both channels from above sum into its one input, and
    // its one output spreads to both channels below.
    auto expected = untouched;
    expected.insert ({ above, 0, id, 0 });
    expected.insert ({ above, 1, id, 0 });
    expected.insert ({ id, 0, below, 0 });
    expected.insert ({ id, 0, below, 1 });

    EXPECT_EQ (rig.connections(), expected);
    EXPECT_EQ (rig.graph.getNodeForId (oldId), nullptr);
    EXPECT_EQ (rig.cellUid (1, 2), id);
    EXPECT_EQ ((int) node->properties["row"], 1);
    EXPECT_EQ ((int) node->properties["column"], 2);
    EXPECT_EQ (rig.fake->log, juce::StringArray ({ "Mono program 3", "Mono state abc" }));
}

// A null processor makes insertion fail, and the error reporter gets the title and message. The
// effect network keeps its 31 nodes, the cell's node and all its connections.
TEST (FilterGraphCells, FailedCreationReportsAndChangesNothing)
{
    Rig rig (Edition::effect());
    const auto before = rig.connections();
    const auto cell = rig.cellUid (1, 1);

    EXPECT_EQ (rig.doc->insertNodeIntoCell (nullptr, "boom", 1, 1, nullptr), nullptr);

    EXPECT_EQ (rig.errors, juce::StringArray ({ "Couldn't create plugin | boom" }));
    EXPECT_EQ (rig.graph.getNumNodes(), 31);
    EXPECT_EQ (rig.cellUid (1, 1), cell);
    EXPECT_EQ (rig.connections(), before);
}

// The processor moves its mapping records on these reports (tested with the processor);
// here, that the document reports the right positions.
TEST (FilterGraphCells, ACellEditReportsThePositionItVacates)
{
    Rig rig (Edition::effect());
    rig.fake->add ({ "Mono", 1, 1 });

    // Cell (3, 5) holds a node later in graph order than cell (1, 2)'s; positionOf counts from 1.
    auto* later = rig.processorOf (rig.cell (3, 5));
    const int p = rig.positionOf (rig.processorOf (rig.cell (1, 2)));
    const int laterBefore = rig.positionOf (later);
    rig.host.vacated.clear();     // the default network's own fills

    rig.putFake ("Mono", 1, 2);
    // One report: the replaced node's position p, with movedDown true.
    ASSERT_EQ (rig.host.vacated, (std::vector<std::pair<int, bool>> { { p, true } }));
    // Removing the earlier node shifts the later one down by one.
    EXPECT_EQ (rig.positionOf (later), laterBefore - 1) << "later nodes moved down, as reported";

    // A cell that held no node: the new node's own position, nothing moved.
    Rig empty (Edition::effect(), false);
    empty.fake->add ({ "Mono", 1, 1 });
    // Without the default network the new node is the graph's first, so position 1 is reported
    // with movedDown false.
    empty.putFake ("Mono", 0, 0);
    EXPECT_EQ (empty.host.vacated, (std::vector<std::pair<int, bool>> { { 1, false } }));
}

// Restoring a node from its XML, or the whole document from its own XML, sets the fake's parameter
// through setValueNotifyingHost. The host's listener counts none of those changes; only a change
// the plug-in makes afterwards reaches it.
TEST (FilterGraphCells, TheDocumentsOwnStateChangesAreNotReportedAsTheUsers)
{
    Rig rig (Edition::effect());
    rig.fake->add ({ "Mono", 1, 1 });

    juce::XmlElement nodeXml ("FILTER");
    // The ten bytes spell "param:0.25", which the fake turns into a parameter value of 0.25 when
    // restored.
    juce::MemoryBlock state ("param:0.25", 10);
    nodeXml.createNewChildElement ("STATE")->addTextElement (state.toBase64Encoding());

    auto node = rig.putFake ("Mono", 1, 2, &nodeXml);
    EXPECT_EQ (rig.host.listener.parameterChanges, 0);

    auto copy = FilterGraph::createNodeXml (*node);
    // Rebuilds the document from its own XML, so the plug-in in cell (1, 2) is made anew and
    // restored from the saved state.
    rig.doc->restoreFromXml (*rig.doc->createXml());
    EXPECT_EQ (rig.host.listener.parameterChanges, 0);

    auto* restored = dynamic_cast<FakePlugin*> (rig.processorOf (rig.cell (1, 2)));
    ASSERT_NE (restored, nullptr);
    EXPECT_FLOAT_EQ (restored->param->getValue(), 0.25f);

    restored->param->setValueNotifyingHost (0.75f);        // a change of the plug-in's own reaches the processor
    EXPECT_EQ (rig.host.listener.parameterChanges, 1);
}

// In the instrument edition a MIDI-producing node in cell (0, 1) feeds the synth below it instead
// of the MIDI input doing so. Replacing the producer with a bypass placeholder links the MIDI
// input straight to the synth again.
TEST (FilterGraphCells, RemovingACellNodeHandsItsMidiOnToTheMidiInput)
{
    Rig rig (Edition::instrument());
    // Two in, two out, and it accepts and produces MIDI and is a MIDI effect.
    rig.fake->add ({ "Arp", 2, 2, 0, true, true, true });
    rig.fake->add ({ "Synth", 0, 2, 0, true });

    auto producer = rig.putFake ("Arp", 0, 1);
    auto synth = rig.putFake ("Synth", 1, 1);
    const auto midiIn = rig.doc->midiInputNode->nodeID.uid, midiOut = rig.doc->midiOutputNode->nodeID.uid;
    const auto p = producer->nodeID.uid, s = synth->nodeID.uid;

    auto c = rig.connections();
    EXPECT_TRUE (c.count ({ p, midi, s, midi }));
    EXPECT_FALSE (c.count ({ midiIn, midi, s, midi }));
    EXPECT_TRUE (c.count ({ midiIn, midi, p, midi }));       // an instrument-edition node takes MIDI in...
    EXPECT_TRUE (c.count ({ p, midi, midiOut, midi }));      // ...and sends what it makes to the MIDI output

    rig.doc->addPluginToCell (InternalPluginFormat().findInternalDescription ("BypassPlugin"), 0, 1);

    c = rig.connections();
    EXPECT_TRUE (c.count ({ midiIn, midi, s, midi }));
    EXPECT_EQ (rig.graph.getNodeForId (FilterGraph::NodeID (p)), nullptr);
}

// Even fakes that accept or produce MIDI get no MIDI links in the effect edition, so every
// connection must be audio.
TEST (FilterGraphCells, TheEffectEditionMakesNoMidiConnections)
{
    Rig rig (Edition::effect());
    rig.fake->add ({ "Arp", 2, 2, 0, true, true });
    rig.fake->add ({ "Synth", 0, 2, 0, true });
    rig.putFake ("Synth", 1, 1);
    rig.putFake ("Arp", 2, 1);

    for (auto& c : rig.graph.getConnections())
        EXPECT_FALSE (c.source.isMIDI()) << c.source.nodeID.uid << " -> " << c.destination.nodeID.uid;
}

TEST (FilterGraphCells, NodesOutsideTheMatrixKeepTheirPosition)
{
    Rig rig (Edition::effect());
    rig.fake->add ({ "Mono", 1, 1 });
    // Placed outside the matrix at the given x/y with row and column -1; in the effect network it
    // takes the next uid, 32.
    auto node = rig.doc->insertNodeAtPosition (rig.fake->make ("Mono"), {}, { 0.25, 0.75 });

    ASSERT_NE (node, nullptr);
    EXPECT_EQ (node->nodeID.uid, 32u);
    EXPECT_EQ ((double) node->properties["x"], 0.25);
    EXPECT_EQ ((double) node->properties["y"], 0.75);
    EXPECT_EQ ((int) node->properties["row"], -1);
    EXPECT_EQ ((int) node->properties["column"], -1);

    // A null processor fails here too, through the same error reporter as a cell insert.
    EXPECT_EQ (rig.doc->insertNodeAtPosition (nullptr, "nope", {}), nullptr);
    EXPECT_EQ (rig.errors, juce::StringArray ({ "Couldn't create plugin | nope" }));
}

//==============================================================================
TEST (FilterGraphAsync, AFailedCreationLeavesTheCellAlone)
{
    // The description names a format that is not registered, so creation fails through a later
    // message. pumpUntil runs the message loop until the error arrives or its 2000 limit passes,
    // and the cell and its wiring must be as before.
    Rig rig (Edition::effect());
    const auto cell = rig.cellUid (1, 2);
    const auto before = rig.connections();

    juce::PluginDescription nope;
    nope.name = "X";
    nope.pluginFormatName = "Nope";
    rig.doc->addPluginAsync (nope, 1, 2);

    ASSERT_TRUE (pumpUntil ([&] { return ! rig.errors.isEmpty(); }, 2000));
    EXPECT_EQ (rig.errors[0], "Couldn't create plugin | No compatible plug-in format exists for this plug-in");
    EXPECT_EQ (rig.cellUid (1, 2), cell);
    EXPECT_EQ (rig.connections(), before);
}

TEST (FilterGraphAsync, APluginArrivesInItsCellWithTheMovedNodesState)
{
    Rig rig (Edition::effect());
    const auto desc = rig.fake->add ({ "Mono", 1, 1 });
    auto xml = std::make_unique<juce::XmlElement> ("FILTER");
    xml->setAttribute ("program", 4);

    // The moved node's XML travels with the request and is applied once the plug-in lands in cell
    // (2, 3), as the program 4 log entry shows.
    rig.doc->addPluginAsync (desc, 2, 3, std::move (xml));
    ASSERT_TRUE (pumpUntil ([&] { return rig.processorOf (rig.cell (2, 3))->getName() == "Mono"; }, 2000));
    EXPECT_EQ (rig.fake->log, juce::StringArray ({ "Mono program 4" }));
}

TEST (FilterGraphAsync, ACompletionAfterTheDocumentIsGoneDoesNothing)
{
    // Only the document goes: the formats and the graph stay, so both completions still
    // arrive and anything they did to the graph would show.
    Rig rig (Edition::effect());
    const auto desc = rig.fake->add ({ "Mono", 1, 1 });
    rig.doc->addPluginAsync (desc, 2, 3);
    rig.doc->addPluginAsync (juce::PluginDescription(), 2, 3);
    // The document is destroyed while both requests are pending; the fake is still made, and the
    // refused description still answers.
    rig.doc.reset();
    const auto nodesLeft = rig.graph.getNumNodes();

    ASSERT_TRUE (pumpUntil ([&] { return rig.fake->creations == 1; }, 2000)) << "the plug-in was never made";
    pumpMessages (50);   // the refused description's answer comes by its own message

    // Neither completion changed the graph: the node count holds, no connections remain, and no
    // program, state or error was recorded.
    EXPECT_EQ (rig.graph.getNumNodes(), nodesLeft);
    EXPECT_TRUE (rig.connections().empty());
    EXPECT_TRUE (rig.fake->log.isEmpty()) << rig.fake->log.joinIntoString (", ");
    EXPECT_TRUE (rig.errors.isEmpty()) << rig.errors.joinIntoString (", ");
}
