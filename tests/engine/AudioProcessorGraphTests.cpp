// Nodes, connections, gains, I/O nodes and the preparation lifecycle of the processing graph.

#include "tests/engine/GraphTestProcessors.h"

#include <functional>
#include <thread>

namespace varnibox::test
{
namespace
{

// Builds a test processor from the given options, or from Options' own defaults when none are
// passed; the unique_ptr hands ownership to whichever addNode call receives it.
std::unique_ptr<TestProcessor> makeProcessor (TestProcessor::Options o = {}) { return std::make_unique<TestProcessor> (o); }

// Resets the caller's flag to a fresh false value shared with the new processor. The tests read it
// as true once the processor has been destroyed, so they can see whether the graph deleted
// something it no longer owns.
std::unique_ptr<TestProcessor> makeWatchedProcessor (std::shared_ptr<std::atomic<bool>>& destroyed)
{
    destroyed = std::make_shared<std::atomic<bool>> (false);
    auto p = makeProcessor();
    p->destroyedFlag = destroyed;
    return p;
}

// A refused addNode returns null, which maps to 0 here, so a refusal fails the comparison instead
// of dereferencing a null node.
juce::uint32 idOf (const Graph::Node::Ptr& n) { return n != nullptr ? n->nodeID.uid : 0u; }

//==============================================================================
TEST (AudioProcessorGraphNodes, AutomaticIdsCountUpAndRestartAfterClear)
{
    Graph g;
    EXPECT_EQ (idOf (g.addNode (makeProcessor())), 1u);
    EXPECT_EQ (idOf (g.addNode (makeProcessor())), 2u);
    // Clearing a graph that still holds nodes restarts the automatic counter, so the next node is
    // 1 again. ClearOnAnEmptyGraphKeepsTheLastId below shows the opposite case.
    g.clear();
    EXPECT_EQ (g.getNumNodes(), 0);
    EXPECT_EQ (idOf (g.addNode (makeProcessor())), 1u);
}

TEST (AudioProcessorGraphNodes, ExplicitIdRaisesTheNextAutomaticOne)
{
    Graph g;
    EXPECT_EQ (idOf (g.addNode (makeProcessor(), NodeID (7))), 7u);
    // An explicit id of 7 moves the counter past it, so the next automatic id is 8.
    EXPECT_EQ (idOf (g.addNode (makeProcessor())), 8u);
    // An explicit id below the counter leaves the counter alone: 3 is taken, yet the next
    // automatic id is 9, not 4.
    EXPECT_EQ (idOf (g.addNode (makeProcessor(), NodeID (3))), 3u);
    EXPECT_EQ (idOf (g.addNode (makeProcessor())), 9u);
}

TEST (AudioProcessorGraphNodes, TakenIdIsRefusedAndTheNewProcessorDestroyed)
{
    Graph g;
    ASSERT_NE (g.addNode (makeProcessor(), NodeID (5)), nullptr);

    std::shared_ptr<std::atomic<bool>> destroyed;
    // Id 5 is already taken, so the graph refuses this node. It must still destroy the processor
    // it was handed, and the node count stays at 1.
    EXPECT_EQ (g.addNode (makeWatchedProcessor (destroyed), NodeID (5)), nullptr);
    EXPECT_TRUE (destroyed->load());
    EXPECT_EQ (g.getNumNodes(), 1);
}

TEST (AudioProcessorGraphNodes, ClearOnAnEmptyGraphKeepsTheLastId)
{
    Graph g;
    EXPECT_EQ (idOf (g.addNode (makeProcessor())), 1u);
    EXPECT_NE (g.removeNode (NodeID (1)), nullptr);
    // The graph is already empty here, so this clear resets nothing. The counter stays past 1 and
    // the next automatic id is 2.
    g.clear();
    EXPECT_EQ (idOf (g.addNode (makeProcessor())), 2u);
}

TEST (AudioProcessorGraphNodes, SameProcessorTwiceIsRefusedAndTheFirstNodeKeepsIt)
{
    // Both with a fresh ID and with the node's own ID: the processor must survive.
    for (juce::uint32 secondId : { 0u, 1u })
    {
        SCOPED_TRACE (secondId);
        GraphRig rig;
        std::shared_ptr<std::atomic<bool>> destroyed;
        auto first = rig.graph.addNode (makeWatchedProcessor (destroyed), NodeID (10));
        ASSERT_NE (first, nullptr);

        auto* p = first->getProcessor();
        // A secondId of 0 passes NodeID (0), which asks for a fresh automatic id. A secondId of 1
        // passes 10, the first node's own id.
        const NodeID id (secondId == 0 ? 0 : 10);
        // A second unique_ptr now claims a processor the first node already owns. The refusal must
        // not delete it: destroyed stays false and the first node still points at p.
        EXPECT_EQ (rig.graph.addNode (std::unique_ptr<juce::AudioProcessor> (p), id), nullptr);
        EXPECT_FALSE (destroyed->load());
        EXPECT_EQ (first->getProcessor(), p);

        // The first node still works.
        ASSERT_TRUE (rig.connect (rig.audioIn, 0, first->nodeID, 0));
        ASSERT_TRUE (rig.connect (first->nodeID, 0, rig.audioOut, 0));
        rig.prepare();
        const auto out = rig.render (makeSignal (2, 64, ramp), 64);
        // The ramp must arrive unchanged along audioIn → first → audioOut, which shows the refused
        // second addNode left the first node intact.
        EXPECT_EQ (out.getSample (0, 5), (float) ramp (0, 5));
    }
}

TEST (AudioProcessorGraphNodes, TheGraphItselfIsRefusedWithoutBeingDestroyed)
{
    Graph g;
    // The graph cannot contain itself. It lives on the stack, so the refusal must not delete it. A
    // null processor is refused too, and neither call adds a node.
    EXPECT_EQ (g.addNode (std::unique_ptr<juce::AudioProcessor> (&g)), nullptr);
    EXPECT_EQ (g.addNode (nullptr), nullptr);
    EXPECT_EQ (g.getNumNodes(), 0);
}

TEST (AudioProcessorGraphNodes, RemovingAMiddleNodeShiftsLaterNodesAndUnlinksIt)
{
    GraphRig rig;   // nodes 1 (in) and 2 (out)
    NodeID a, b, c;
    rig.add ({}, &a);
    std::shared_ptr<std::atomic<bool>> destroyed;
    // Node b is added directly so that it carries the watched flag.
    auto bNode = rig.graph.addNode (makeWatchedProcessor (destroyed));
    b = bNode->nodeID;
    // Dropping the local pointer leaves only the graph and, once prepared, its render sequence
    // holding b.
    bNode = nullptr;
    rig.add ({}, &c);

    // Wires in → a → b → c → out on both channels, so removing b cuts the chain in the middle.
    for (int ch = 0; ch < 2; ++ch)
    {
        ASSERT_TRUE (rig.connect (rig.audioIn, ch, a, ch));
        ASSERT_TRUE (rig.connect (a, ch, b, ch));
        ASSERT_TRUE (rig.connect (b, ch, c, ch));
        ASSERT_TRUE (rig.connect (c, ch, rig.audioOut, ch));
    }

    rig.prepare();
    // getNode takes a position, not an id. With in, out, a, b and c added in that order, position
    // 3 is b. After the removal, c moves into that position and the count drops from 5 to 4.
    EXPECT_EQ (rig.graph.getNode (3)->nodeID, b);

    auto removed = rig.graph.removeNode (b);
    ASSERT_NE (removed, nullptr);
    EXPECT_EQ (rig.graph.getNumNodes(), 4);
    EXPECT_EQ (rig.graph.getNode (3)->nodeID, c);
    // An id that names no node gives null and changes nothing.
    EXPECT_EQ (rig.graph.removeNode (NodeID (999)), nullptr);

    // No remaining node may still list the removed node as an input or an output.
    for (auto* n : rig.graph.getNodes())
    {
        for (const auto& e : n->getInputs())  EXPECT_NE (e.otherNode, removed.get());
        for (const auto& e : n->getOutputs()) EXPECT_NE (e.otherNode, removed.get());
    }

    // The caller's pointer and the running sequence both keep the processor alive.
    removed = nullptr;
    EXPECT_FALSE (destroyed->load());
    // The rebuild replaces the sequence built at prepare(), which dropped the last reference to
    // b's processor; only then does the flag turn true.
    rig.rebuild();
    EXPECT_TRUE (destroyed->load());
}

//==============================================================================
struct LegalityCase
{
    const char* name;
    // Channel indices may be midiChannelIndex. srcOuts and dstIns set the channel counts that the
    // indices are checked against.
    int srcCh, dstCh, srcOuts, dstIns;
    // toSelf aims the connection back at its own source. alreadyThere adds the same connection
    // first, at gain 0.25.
    bool producesMidi, acceptsMidi, toSelf, alreadyThere;
    bool expected;
};

class AudioProcessorGraphConnectionLegality : public ::testing::TestWithParam<LegalityCase> {};

TEST_P (AudioProcessorGraphConnectionLegality, AddsOrRefusesAndRefusalChangesNothing)
{
    const auto& tc = GetParam();
    Graph g;
    TestProcessor::Options so, dO;
    // Each side varies only the counts that matter to the connection; the source's input and the
    // destination's output are fixed at 1.
    so.ins = 1; so.outs = tc.srcOuts; so.producesMidi = tc.producesMidi;
    dO.ins = tc.dstIns; dO.outs = 1; dO.acceptsMidi = tc.acceptsMidi;
    const auto a = g.addNode (makeProcessor (so))->nodeID;
    const auto b = g.addNode (makeProcessor (dO))->nodeID;
    const auto dest = tc.toSelf ? a : b;

    if (tc.alreadyThere)
    {
        // The first copy carries gain 0.25, so a refused duplicate at 0.75 can be checked for
        // leaving that gain alone.
        ASSERT_TRUE (g.addConnection ({ { a, tc.srcCh }, { dest, tc.dstCh }, 0.25f }));
    }

    const auto before = g.getConnections();
    const Graph::Connection c { { a, tc.srcCh }, { dest, tc.dstCh }, 0.75f };

    // canConnect and addConnection must agree on every row.
    EXPECT_EQ (g.canConnect (c), tc.expected);
    EXPECT_EQ (g.addConnection (c), tc.expected);

    if (! tc.expected)
    {
        // A refusal leaves the connection list equal to the snapshot taken before the attempt.
        EXPECT_EQ (g.getConnections(), before);
        if (tc.alreadyThere)
        {
            EXPECT_EQ (g.getConnectionGain (a, tc.srcCh, dest, tc.dstCh), 0.25f);
        }
    }
    else
    {
        EXPECT_TRUE (g.isConnected (c));
    }
}

// Short name for the MIDI pseudo-channel used in the table rows below.
constexpr int midi = Graph::midiChannelIndex;

// With 2 outputs, source channel 2 is out of range because only 0 and 1 exist. duplicateOtherGain
// differs from the existing connection only in gain and is still refused as a duplicate.
INSTANTIATE_TEST_SUITE_P (Table, AudioProcessorGraphConnectionLegality, ::testing::Values (
    LegalityCase { "audio",                 0, 1, 2, 2, false, false, false, false, true  },
    LegalityCase { "midi",                  midi, midi, 2, 2, true, true, false, false, true  },
    LegalityCase { "midiToAudio",           midi, 0, 2, 2, true, true, false, false, false },
    LegalityCase { "audioToMidi",           0, midi, 2, 2, true, true, false, false, false },
    LegalityCase { "negativeChannel",      -1, 0, 2, 2, false, false, false, false, false },
    LegalityCase { "toSelf",                0, 0, 2, 2, false, false, true,  false, false },
    LegalityCase { "sourceChannelTooHigh",  2, 0, 2, 2, false, false, false, false, false },
    LegalityCase { "destChannelTooHigh",    0, 2, 2, 2, false, false, false, false, false },
    LegalityCase { "midiFromNonProducer",   midi, midi, 2, 2, false, true, false, false, false },
    LegalityCase { "midiIntoNonAcceptor",   midi, midi, 2, 2, true, false, false, false, false },
    LegalityCase { "duplicateOtherGain",    0, 0, 2, 2, false, false, false, true,  false }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST (AudioProcessorGraphConnections, GainsAreStoredButListedAsOne)
{
    Graph g;
    const auto a = g.addNode (makeProcessor())->nodeID;
    const auto b = g.addNode (makeProcessor())->nodeID;

    ASSERT_TRUE (g.addConnection ({ { a, 0 }, { b, 1 }, 0.5f }));
    const auto listed = g.getConnections();
    ASSERT_EQ (listed.size(), 1u);
    // getConnections reports every gain as 1.0; the stored 0.5 is only visible through
    // getConnectionGain.
    EXPECT_EQ (listed[0].gain, 1.0f);
    EXPECT_EQ (g.getConnectionGain (a, 0, b, 1), 0.5f);

    // Same endpoints with another gain count as the same connection: refused, and the stored 0.5
    // stays.
    EXPECT_FALSE (g.addConnection ({ { a, 0 }, { b, 1 }, 0.7f }));
    EXPECT_EQ (g.getConnectionGain (a, 0, b, 1), 0.5f);

    EXPECT_TRUE (g.removeConnection ({ { a, 0 }, { b, 1 }, 123.0f }));   // gain ignored
    EXPECT_FALSE (g.removeConnection ({ { a, 0 }, { b, 1 } }));
    ASSERT_TRUE (g.addConnection ({ { a, 0 }, { b, 1 }, 0.7f }));
    EXPECT_EQ (g.getConnectionGain (a, 0, b, 1), 0.7f);

    // -1 marks a lookup that found no connection, whether the channel or the node is missing.
    EXPECT_EQ (g.getConnectionGain (a, 1, b, 1), -1.0f);           // missing connection
    EXPECT_EQ (g.getConnectionGain (a, 0, NodeID (99), 1), -1.0f); // missing destination
}

TEST (AudioProcessorGraphConnections, ListingIsOrderedAndEachConnectionOnce)
{
    Graph g;
    const auto a = g.addNode (makeProcessor())->nodeID;
    const auto b = g.addNode (makeProcessor())->nodeID;
    const auto c = g.addNode (makeProcessor())->nodeID;
    ASSERT_TRUE (g.addConnection ({ { b, 1 }, { c, 0 } }));
    ASSERT_TRUE (g.addConnection ({ { a, 1 }, { c, 1 } }));
    ASSERT_TRUE (g.addConnection ({ { a, 0 }, { b, 0 } }));
    ASSERT_TRUE (g.addConnection ({ { a, 0 }, { c, 0 } }));

    // The listing comes back sorted by source before destination, not in insertion order, and
    // holds each connection once.
    const std::vector<Graph::Connection> expected {
        { { a, 0 }, { b, 0 } }, { { a, 0 }, { c, 0 } }, { { a, 1 }, { c, 1 } }, { { b, 1 }, { c, 0 } } };
    EXPECT_EQ (g.getConnections(), expected);

    EXPECT_TRUE (g.isConnected (a, c));
    // Connections are directed: a feeds c, but c does not feed a.
    EXPECT_FALSE (g.isConnected (c, a));
    EXPECT_TRUE (g.isAnInputTo (*g.getNodeForId (a), *g.getNodeForId (c)));
    EXPECT_FALSE (g.isAnInputTo (*g.getNodeForId (c), *g.getNodeForId (a)));

    // a takes part in three connections, so disconnecting it returns true and leaves only b → c. A
    // second call finds nothing to remove and returns false.
    EXPECT_TRUE (g.disconnectNode (a));
    EXPECT_FALSE (g.disconnectNode (a));
    EXPECT_EQ (g.getConnections().size(), 1u);
}

TEST (AudioProcessorGraphConnections, RemoveIllegalConnectionsAfterAChannelCountDrops)
{
    Graph g;
    auto four = makeProcessor ({ 4, 4 });
    // The raw pointer lets the test change the processor's channels after the graph owns it.
    auto* fourRaw = four.get();
    const auto a = g.addNode (std::move (four))->nodeID;
    const auto b = g.addNode (makeProcessor ({ 4, 4 }))->nodeID;

    for (int ch = 0; ch < 4; ++ch)
        ASSERT_TRUE (g.addConnection ({ { a, ch }, { b, ch } }));

    // Output channels drop from 4 to 2, so the connections from a's channels 2 and 3 become
    // illegal without the graph being told.
    fourRaw->setChannels (4, 2);
    ASSERT_EQ (fourRaw->getTotalNumOutputChannels(), 2);

    // The first call drops the two illegal connections and returns true. The second call at 458
    // finds none and returns false.
    EXPECT_TRUE (g.removeIllegalConnections());
    const std::vector<Graph::Connection> expected { { { a, 0 }, { b, 0 } }, { { a, 1 }, { b, 1 } } };
    EXPECT_EQ (g.getConnections(), expected);
    EXPECT_FALSE (g.removeIllegalConnections());
}

//==============================================================================
struct BypassCase
{
    const char* name;
    bool hasParameter;
    float parameterValue;
    bool flag;
    bool expected;
};

class AudioProcessorGraphBypass : public ::testing::TestWithParam<BypassCase> {};

TEST_P (AudioProcessorGraphBypass, ParameterDecidesWhenPresentElseTheFlag)
{
    const auto& tc = GetParam();
    Graph g;
    TestProcessor::Options o;
    o.bypassParameter = tc.hasParameter;
    auto node = g.addNode (makeProcessor (o));
    auto* p = static_cast<TestProcessor*> (node->getProcessor());

    // setBypassed also moves the parameter, as the next test shows. Setting the flag first lets
    // the parameter value written after it be the one that decides.
    node->setBypassed (tc.flag);
    if (tc.hasParameter)
        p->bypass->setValueNotifyingHost (tc.parameterValue);

    EXPECT_EQ (node->isBypassed(), tc.expected);
}

// When the parameter is present it overrides the flag: 0 with the flag on reads as not bypassed,
// and 0.5 with the flag off already reads as bypassed.
INSTANTIATE_TEST_SUITE_P (Table, AudioProcessorGraphBypass, ::testing::Values (
    BypassCase { "noParameterFlagOn",  false, 0.0f, true,  true  },
    BypassCase { "noParameterFlagOff", false, 0.0f, false, false },
    BypassCase { "parameterZero",      true,  0.0f, true,  false },
    BypassCase { "parameterHalf",      true,  0.5f, false, true  },
    BypassCase { "parameterOne",       true,  1.0f, false, true  }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (AudioProcessorGraphBypass, SetBypassedMovesTheParameter)
{
    Graph g;
    TestProcessor::Options o;
    o.bypassParameter = true;
    auto node = g.addNode (makeProcessor (o));
    node->setBypassed (true);
    EXPECT_EQ (static_cast<TestProcessor*> (node->getProcessor())->bypass->get(), 1.0f);
    node->setBypassed (false);
    EXPECT_EQ (static_cast<TestProcessor*> (node->getProcessor())->bypass->get(), 0.0f);
}

//==============================================================================
struct ChannelCounts { int ins, outs; };

// Dereferences the node without a null check, so id must name a node in g.
ChannelCounts countsOf (Graph& g, NodeID id)
{
    auto* p = g.getNodeForId (id)->getProcessor();
    return { p->getTotalNumInputChannels(), p->getTotalNumOutputChannels() };
}

TEST (AudioProcessorGraphIONodes, StereoGraphGivesStereoAudioNodesAndSilentMidiNodes)
{
    GraphRig rig (true);
    // In a stereo graph the audio input node has 0 inputs and 2 outputs, the audio output node the
    // reverse, and both MIDI nodes carry no audio channels.
    const std::pair<NodeID, ChannelCounts> expected[] {
        { rig.audioIn, { 0, 2 } }, { rig.audioOut, { 2, 0 } }, { rig.midiIn, { 0, 0 } }, { rig.midiOut, { 0, 0 } } };

    for (const auto& [id, counts] : expected)
    {
        const auto actual = countsOf (rig.graph, id);
        EXPECT_EQ (actual.ins, counts.ins) << id.uid;
        EXPECT_EQ (actual.outs, counts.outs) << id.uid;
    }

    EXPECT_TRUE (rig.graph.getNodeForId (rig.midiIn)->getProcessor()->producesMidi());
    EXPECT_TRUE (rig.graph.getNodeForId (rig.midiOut)->getProcessor()->acceptsMidi());
    EXPECT_EQ (rig.graph.getNodeForId (rig.audioIn)->getProcessor()->getName(), "Audio Input");
    EXPECT_EQ (rig.graph.getNodeForId (rig.midiOut)->getProcessor()->getName(), "MIDI Output");
}

TEST (AudioProcessorGraphIONodes, InputNodeMirrorsEveryInputBus)
{
    struct SideChainGraph : Graph
    {
        // Two input buses, stereo and mono, so the input node has more than one bus to mirror.
        SideChainGraph() : Graph (BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                                   .withInput ("Side", juce::AudioChannelSet::mono(), true)
                                                   .withOutput ("Output", juce::AudioChannelSet::stereo(), true)) {}
    } g;

    // The input node presents each of the graph's input buses as one of its own output buses, with
    // matching layouts. It has no enabled input bus, and 2 + 1 gives 3 output channels.
    auto* in = g.addNode (std::make_unique<IO> (IO::audioInputNode))->getProcessor();
    ASSERT_EQ (in->getBusCount (false), 2);
    EXPECT_EQ (in->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());
    EXPECT_EQ (in->getChannelLayoutOfBus (false, 1), juce::AudioChannelSet::mono());
    EXPECT_FALSE (in->getBus (true, 0)->isEnabled());
    EXPECT_EQ (in->getTotalNumOutputChannels(), 3);
    EXPECT_EQ (in->getTotalNumInputChannels(), 0);

    juce::PluginDescription d;
    static_cast<IO*> (in)->fillInPluginDescription (d);
    EXPECT_EQ (d.name, "Audio Input");
    EXPECT_EQ (d.pluginFormatName, "Internal");
    EXPECT_EQ (d.category, "I/O devices");
    EXPECT_EQ (d.numOutputChannels, 2);     // the graph's output count, as hosts have always seen it
}

TEST (AudioProcessorGraphIONodes, LayoutChangeReachesIONodesAtUnchangedSettings)
{
    GraphRig rig;
    rig.prepare (48000.0, 512);

    auto layout = rig.graph.getBusesLayout();
    layout.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
    ASSERT_TRUE (rig.graph.setBusesLayout (layout));

    // Same rate and block size as before, yet the new mono layout must still reach both I/O nodes.
    rig.prepare (48000.0, 512);
    EXPECT_EQ (countsOf (rig.graph, rig.audioIn).outs, 1);
    EXPECT_EQ (countsOf (rig.graph, rig.audioOut).ins, 1);
}

//==============================================================================
TEST (AudioProcessorGraphLifecycle, PrepareOnAnotherThreadLeavesAWorkingGraph)
{
    GraphRig rig;
    auto& p = rig.add ({});
    const auto mid = rig.lastAdded;
    for (int ch = 0; ch < 2; ++ch)
    {
        ASSERT_TRUE (rig.connect (rig.audioIn, ch, mid, ch));
        ASSERT_TRUE (rig.connect (mid, ch, rig.audioOut, ch));
    }

    // Preparation runs on a separate thread, and the graph must still render correctly afterwards
    // on this one.
    std::thread ([&] { rig.graph.prepareToPlay (44100.0, 128); }).join();
    EXPECT_EQ (p.prepareCount, 1);

    rig.graph.setNonRealtime (false);
    const auto in = makeSignal (2, 128, ramp);
    const auto out = rig.render (in, 128);
    // Channel 1 passes through the middle node unchanged.
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ (out.getSample (1, i), in.getSample (1, i)) << i;

    // The same settings again: nothing is released.
    rig.prepare (44100.0, 128);
    EXPECT_EQ (p.releaseCount, 0);
    EXPECT_EQ (p.prepareCount, 1);

    // A new block size: released, then prepared with the new values.
    rig.prepare (44100.0, 256);
    EXPECT_EQ (p.releaseCount, 1);
    EXPECT_EQ (p.prepareCount, 2);
    EXPECT_EQ (p.getBlockSize(), 256);

    // Releasing the graph releases the node: this is its second release.
    rig.graph.releaseResources();
    EXPECT_EQ (p.releaseCount, 2);

    juce::AudioBuffer<float> block (2, 64);
    block.applyGain (0.0f);
    block.setSample (0, 3, 1.0f);
    juce::MidiBuffer midiIn;
    midiIn.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 5);
    // After release, a block comes back silent and the MIDI input is emptied.
    rig.graph.processBlock (block, midiIn);
    EXPECT_EQ (block.getMagnitude (0, 64), 0.0f);
    EXPECT_TRUE (midiIn.isEmpty());
}

// Every path that prepares or releases nodes pairs the two per node: no release of a node
// that was never prepared (or already released), no second preparation without a release.
struct PairingCase
{
    const char* name;
    std::function<Graph::Node::Ptr (GraphRig&, NodeID)> steps;    // returns a removed node to keep alive
    int prepares, releases;
};

class AudioProcessorGraphPairing : public ::testing::TestWithParam<PairingCase> {};

TEST_P (AudioProcessorGraphPairing, EveryReleaseFollowsAPreparation)
{
    const auto& c = GetParam();
    GraphRig rig;
    auto& p = rig.add ({});
    const auto id = rig.lastAdded;
    for (int ch = 0; ch < 2; ++ch)
    {
        ASSERT_TRUE (rig.connect (rig.audioIn, ch, id, ch));
        ASSERT_TRUE (rig.connect (id, ch, rig.audioOut, ch));
    }

    // Holds any removed node so that p, which refers to its processor, stays valid through the
    // checks below.
    const auto kept = c.steps (rig, id);

    // The processor's counters of an unpaired release or prepare must stay at zero on every path.
    EXPECT_EQ (p.releasesWhileInactive, 0);
    EXPECT_EQ (p.preparesWhileActive, 0);
    EXPECT_EQ (p.prepareCount, c.prepares);
    EXPECT_EQ (p.releaseCount, c.releases);
}

// One mono input bus and one mono output bus.
Graph::BusesLayout monoLayout()
{
    Graph::BusesLayout l;
    l.inputBuses.add (juce::AudioChannelSet::mono());
    l.outputBuses.add (juce::AudioChannelSet::mono());
    return l;
}

// For NewSettingsThenReleaseThenPrepareAgain: the first prepare gives 1/0, the new sample rate
// releases and prepares again for 2/1, the release gives 2/2, and the final prepare gives 3/2.
INSTANTIATE_TEST_SUITE_P (Paths, AudioProcessorGraphPairing, ::testing::Values (
    PairingCase { "ReleaseOfANeverPreparedGraph", [] (GraphRig& r, NodeID) { r.graph.releaseResources(); return nullptr; }, 0, 0 },
    PairingCase { "ReleaseTwice", [] (GraphRig& r, NodeID) { r.prepare(); r.graph.releaseResources(); r.graph.releaseResources(); return nullptr; }, 1, 1 },
    PairingCase { "NewSettingsThenReleaseThenPrepareAgain", [] (GraphRig& r, NodeID)
                  { r.prepare (48000.0, 64); r.prepare (44100.0, 64); r.graph.releaseResources(); r.prepare(); return nullptr; }, 3, 2 },
    PairingCase { "LayoutOfANodeNotYetPrepared", [] (GraphRig& r, NodeID id)
                  {
                      // As a restored network does: the node is added, then takes its saved layout.
                      EXPECT_TRUE (r.graph.setNodeBusesLayout (*r.graph.getNodeForId (id), monoLayout()));
                      // The layout change came before any preparation, so it releases nothing and
                      // this prepare is the first: 1 prepare, 0 releases.
                      r.prepare();
                      return nullptr;
                  }, 1, 0 },
    PairingCase { "LayoutOfANodeAddedWhilePrepared", [] (GraphRig& r, NodeID id)
                  {
                      r.prepare();
                      // This node arrives after the graph was prepared and has not been prepared
                      // itself yet.
                      auto& late = r.add ({});
                      // Changing the layout of a node not yet prepared must not release it.
                      EXPECT_TRUE (r.graph.setNodeBusesLayout (*r.graph.getNodeForId (r.lastAdded), monoLayout()));
                      EXPECT_EQ (late.releasesWhileInactive, 0);
                      EXPECT_EQ (late.releaseCount, 0);
                      // The rebuild prepares the late node exactly once and leaves it active.
                      r.rebuild();
                      EXPECT_EQ (late.prepareCount, 1);
                      EXPECT_TRUE (late.active);
                      return nullptr;
                  }, 1, 0 },
    PairingCase { "LayoutOfAPreparedNode", [] (GraphRig& r, NodeID id)
                  {
                      r.prepare();
                      // A prepared node that takes a new layout is released and prepared again,
                      // which gives 2 prepares and 1 release.
                      EXPECT_TRUE (r.graph.setNodeBusesLayout (*r.graph.getNodeForId (id), monoLayout()));
                      EXPECT_TRUE (r.graph.isRendering());      // prepared again at once
                      return nullptr;
                  }, 2, 1 },
    PairingCase { "ARemovedNodeIsLeftToItsProcessor", [] (GraphRig& r, NodeID id)
                  {
                      r.prepare();
                      auto removed = r.graph.removeNode (id);
                      // After removal, none of the rebuilds, releases, clears or prepares reach
                      // the removed node: its counts stay at 1 prepare and 0 releases.
                      r.rebuild();
                      r.graph.releaseResources();
                      r.graph.clear();
                      r.prepare();
                      r.graph.releaseResources();
                      return removed;
                  }, 1, 0 }),
    [] (const ::testing::TestParamInfo<PairingCase>& info) { return std::string (info.param.name); });

TEST (AudioProcessorGraphLifecycle, NodeWithANewLayoutRendersWithIt)
{
    GraphRig rig;
    auto& p = rig.add ({});
    const auto id = rig.lastAdded;
    ASSERT_TRUE (rig.connect (rig.audioIn, 0, id, 0));
    ASSERT_TRUE (rig.connect (id, 0, rig.audioOut, 0));
    rig.prepare (48000.0, 32);

    // The node is prepared again with one input channel and stays active without a separate
    // prepare call.
    ASSERT_TRUE (rig.graph.setNodeBusesLayout (*rig.graph.getNodeForId (id), monoLayout()));
    EXPECT_EQ (p.getTotalNumInputChannels(), 1);
    EXPECT_EQ (p.active, true);

    const auto in = makeSignal (2, 32, ramp);
    const auto out = rig.render (in, 32);
    // Channel 0 still passes unchanged through the node with its mono layout.
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ (out.getSample (0, i), in.getSample (0, i)) << i;
}

TEST (AudioProcessorGraphLifecycle, NeverPreparedRendersSilence)
{
    GraphRig rig;
    ASSERT_TRUE (rig.connect (rig.audioIn, 0, rig.audioOut, 0));
    auto block = makeSignal (2, 32, ramp);
    juce::MidiBuffer m;
    // A graph that was never prepared outputs silence even though input is wired straight to
    // output.
    rig.graph.processBlock (block, m);
    EXPECT_EQ (block.getMagnitude (0, 32), 0.0f);
}

TEST (AudioProcessorGraphLifecycle, PrecisionReachesNodesThatSupportIt)
{
    GraphRig rig;
    TestProcessor::Options single;
    single.doublePrecision = false;
    auto& d = rig.add ({});
    auto& s = rig.add (single);
    // The precision is set before preparation. Only d supports double precision, so s stays at
    // single.
    rig.graph.setProcessingPrecision (juce::AudioProcessor::doublePrecision);
    rig.prepare();
    EXPECT_EQ (d.getProcessingPrecision(), juce::AudioProcessor::doublePrecision);
    EXPECT_EQ (s.getProcessingPrecision(), juce::AudioProcessor::singlePrecision);
}

TEST (AudioProcessorGraphLifecycle, EditsRebuildAsynchronouslyOnlyOncePrepared)
{
    GraphRig rig;

    struct Counter : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
        int count = 0;
    } listener;
    rig.graph.addChangeListener (&listener);

    ASSERT_TRUE (rig.connect (rig.audioIn, 0, rig.audioOut, 0));
    // Before preparation, an edit leaves no update pending, and dispatching sends exactly one
    // change message.
    EXPECT_FALSE (rig.graph.isUpdatePending());
    rig.graph.dispatchPendingMessages();
    EXPECT_EQ (listener.count, 1);

    rig.prepare (48000.0, 32);
    const auto in = makeSignal (2, 32, ramp);
    // Only channel 0 is wired so far, so channel 1 renders silent.
    EXPECT_EQ (rig.render (in, 32).getSample (1, 4), 0.0f);

    ASSERT_TRUE (rig.connect (rig.audioIn, 1, rig.audioOut, 1));
    // Once prepared, an edit only marks an update as pending. Rendering keeps the old wiring until
    // the rebuild.
    EXPECT_TRUE (rig.graph.isUpdatePending());
    EXPECT_EQ (rig.render (in, 32).getSample (1, 4), 0.0f);     // old wiring until the rebuild

    rig.rebuild();
    EXPECT_EQ (rig.render (in, 32).getSample (1, 4), in.getSample (1, 4));
    rig.graph.removeChangeListener (&listener);
}

TEST (AudioProcessorGraphLifecycle, OfflineBlockAfterReleaseIsSilentAndDoesNotHang)
{
    GraphRig rig;
    ASSERT_TRUE (rig.connect (rig.audioIn, 0, rig.audioOut, 0));
    rig.prepare();
    rig.graph.releaseResources();
    rig.graph.setNonRealtime (true);

    // Off the message thread, as a host's offline render would.
    juce::AudioBuffer<float> block = makeSignal (2, 64, ramp);
    // An offline block after release must return silence from a non-message thread instead of
    // waiting.
    std::thread ([&] {
        juce::MidiBuffer m;
        rig.graph.processBlock (block, m);
    }).join();
    EXPECT_EQ (block.getMagnitude (0, 64), 0.0f);
}

TEST (AudioProcessorGraphLifecycle, ManufacturerNameComesFromTheCommonBase)
{
    Graph g;
    // The graph and the I/O node both report the same manufacturer name.
    EXPECT_EQ (g.getManufacturerName(), "VELK");
    EXPECT_EQ (g.getName(), "Audio Graph");
    IO io (IO::audioInputNode);
    EXPECT_EQ (io.getManufacturerName(), "VELK");
}

} // namespace
} // namespace varnibox::test
