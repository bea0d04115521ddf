// The 256 host parameters: names and texts that follow their mapping, values forwarded
// between host and nodes without echoes, send amounts, gestures, learn mode, mappings
// that follow their node through cell edits, and a stress run across threads.

#include "tests/processor/EngineTestHelpers.h"
#include "processor/MappedAudioParameterFloat.h"
#include "processor/StateChunk.h"

#include "graph/FilterGraph.h"
#include "graph/InternalPluginFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace varnibox::test
{
namespace
{

/** A node parameter that counts how often it is set. */
class CountingParameter final : public juce::AudioProcessorParameter
{
public:
    explicit CountingParameter (const juce::String& nameIn) : name (nameIn) {}

    float getValue() const override                               { return value.load(); }
    void setValue (float v) override                              { ++setCalls; value = v; }
    float getDefaultValue() const override                        { return 0.5f; }
    juce::String getName (int maximumLength) const override       { return name.substring (0, maximumLength); }
    juce::String getLabel() const override                        { return {}; }
    juce::String getText (float v, int) const override            { return "eq " + juce::String (v, 2); }
    float getValueForText (const juce::String& t) const override  { return t.getFloatValue(); }

    const juce::String name;
    std::atomic<float> value { 0.5f };
    std::atomic<int> setCalls { 0 };
};

/** The host's view of a parameter (JUCE keeps a float parameter's own accessors private). */
float valueOf (const juce::AudioProcessorParameter& p) { return p.getValue(); }

/** A node named "EQ" with three parameters ("Gain", "Freq", a 60-character name) that
    inverts its input, and may report a change of its first parameter while it renders. */
class EqProbe final : public ProcessorStub<>
{
public:
    EqProbe()
        : ProcessorStub (BusesProperties().withInput  ("In",  juce::AudioChannelSet::stereo(), true)
                                          .withOutput ("Out", juce::AudioChannelSet::stereo(), true))
    {
        for (auto* name : { "Gain", "Freq", "A parameter name that runs on far past fifty characters!!!!!" })
        {
            auto p = std::make_unique<CountingParameter> (name);
            params.push_back (p.get());
            addParameter (p.release());
        }
    }

    const juce::String getName() const override { return "EQ"; }
    void prepareToPlay (double, int) override {}

    void processBlock (juce::AudioBuffer<float>& b, juce::MidiBuffer&) override
    {
        b.applyGain (-1.0f);

        if (reportWhileRendering.load())
            params[0]->setValueNotifyingHost ((float) (++blocks % 100) / 100.0f);

        if (renderUnderOwnLock.load())
        {
            insideRender = true;
            const std::lock_guard<std::mutex> guard (ownLock);    // as a plug-in guarding its state does
        }
    }

    std::vector<CountingParameter*> params;
    std::atomic<bool> reportWhileRendering { false };
    int blocks = 0;

    std::mutex ownLock;
    std::atomic<bool> renderUnderOwnLock { false }, insideRender { false };
};

/** What the host sees of the processor. */
struct FakeHost final : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        changes.push_back ({ index, value });
    }

    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override
    {
        parameterInfoChanges += d.parameterInfoChanged ? 1 : 0;
    }

    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { gestures.push_back ({ index, true }); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override   { gestures.push_back ({ index, false }); }

    juce::SpinLock lock;
    std::vector<std::pair<int, float>> changes;
    std::vector<std::pair<int, bool>> gestures;
    std::atomic<int> parameterInfoChanges { 0 };
};

struct ChangeCounter final : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
    int count = 0;
};

class HostParameters : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetStores();
        filter = std::make_unique<QuadrixFilter> (Edition::effect());
        filter->addListener (&host);
    }

    void TearDown() override
    {
        filter->removeListener (&host);
        filter.reset();
        ProcessStores::resetForTests();
    }

    /** Adds an EQ probe at the end of the node list, heard by the processor as the
        document's nodes are; returns its 1-based position. */
    int addProbe (EqProbe*& probe)
    {
        auto owner = std::make_unique<EqProbe>();
        probe = owner.get();
        nodes.push_back (filter->addNode (std::move (owner)));
        probe->addListener (filter.get());
        return filter->getNumNodes();
    }

    MappedAudioParameterFloat& hostParam (int index) { return *filter->getHostParameter (index); }

    juce::String suffixOf (int position)
    {
        return " (" + juce::String (position) + ": EQ)";
    }

    FakeHost host;
    std::unique_ptr<QuadrixFilter> filter;
    std::vector<AudioProcessorGraph::Node::Ptr> nodes;
};

TEST_F (HostParameters, StartAsTwoHundredFiftySixGenericParameters)
{
    const auto& params = filter->getParameters();
    ASSERT_EQ (params.size(), 256);

    for (int i = 0; i < 256; ++i)
    {
        auto* p = dynamic_cast<MappedAudioParameterFloat*> (params[i]);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p, filter->getHostParameter (i));
        EXPECT_EQ (p->getParameterID(), "param" + juce::String (i + 1));
        EXPECT_EQ (p->getName (100), "param" + juce::String (i + 1));
        EXPECT_FLOAT_EQ (valueOf (*p), 0.5f);
        EXPECT_TRUE (p->isAutomatable());
        EXPECT_EQ (p->getLabel(), "");
        EXPECT_EQ (p->getMappedNode(), nullptr);
        EXPECT_EQ (filter->getParameterMapping (i).node, 0);
    }

    EXPECT_EQ (filter->getHostParameter (256), nullptr);
}

TEST_F (HostParameters, NamesAndTextsFollowTheMapping)
{
    EqProbe* probe = nullptr;
    const int pos = addProbe (probe);
    const auto suffix = suffixOf (pos);
    const auto longName = probe->params[2]->getName (100);
    ASSERT_GT (longName.length(), 50);

    struct Row { int index, param, maxLength; juce::String expected; };
    const Row rows[] = {
        { 0, 1, 100, "Gain" + suffix },
        { 1, 2, 100, "Freq" + suffix },
        { 2, 4, 100, "Dry/Wet" + suffix },                        // one past the parameter count
        { 3, 3, 100, longName.substring (0, 50) + suffix },
        { 3, 3, 8,   longName.substring (0, 8) },
    };

    for (const auto& r : rows)
    {
        filter->setParameterMapping (r.index, pos, r.param, true);
        EXPECT_EQ (hostParam (r.index).getName (r.maxLength), r.expected) << r.index << "/" << r.param;
        EXPECT_EQ (hostParam (r.index).getMappedNode().get(), filter->getNode (pos - 1).get());
    }

    // Texts: the node parameter's own text while mapped to one; three decimals otherwise.
    EXPECT_EQ (hostParam (0).getText (0.25f, 10), "eq 0.25");
    EXPECT_EQ (hostParam (2).getText (0.5f, 16), "0.500");         // the send amount
    EXPECT_EQ (hostParam (9).getText (0.5f, 16), "0.500");         // unmapped
    EXPECT_EQ (hostParam (9).getText (0.125f, 2), "0.125");        // the limit is the node's business

    // Unmapping gives the name the parameter was made with; so does a position with no node.
    filter->setParameterMapping (4, pos, 1, true);
    filter->setParameterMapping (4, 0, 0, true);
    EXPECT_EQ (hostParam (4).getName (100), "param5");
    EXPECT_EQ (hostParam (4).getMappedNode(), nullptr);
    filter->setParameterMapping (5, filter->getNumNodes() + 5, 1, true);
    EXPECT_EQ (hostParam (5).getName (100), "param6");
    EXPECT_EQ (filter->getParameterMapping (5).node, filter->getNumNodes() + 5);

    // One per notifying call that changed a name: the repeated mapping of record 3 and the
    // record past the end (its name was already "param6") tell the host nothing.
    EXPECT_EQ (host.parameterInfoChanges.load(), 6);
    filter->setParameterMapping (6, pos, 1, false);
    EXPECT_EQ (host.parameterInfoChanges.load(), 6);
}

TEST_F (HostParameters, HostChangesReachTheMappedNodeParameterOnce)
{
    EqProbe* probe = nullptr;
    const int pos = addProbe (probe);
    filter->setParameterMapping (0, pos, 2, true);

    hostParam (0).setValueNotifyingHost (0.25f);
    EXPECT_FLOAT_EQ (probe->params[1]->getValue(), 0.25f);
    EXPECT_EQ (probe->params[1]->setCalls.load(), 1);
    EXPECT_EQ (probe->params[0]->setCalls.load(), 0);

    // The node already has the value: nothing is set.
    probe->params[1]->setValue (0.75f);
    probe->params[1]->setCalls = 0;
    hostParam (0).setValueNotifyingHost (0.75f);
    EXPECT_EQ (probe->params[1]->setCalls.load(), 0);

    // A record that points past the end of the node list forwards nothing.
    filter->setParameterMapping (1, filter->getNumNodes() + 1, 2, true);
    hostParam (1).setValueNotifyingHost (0.1f);
    EXPECT_EQ (probe->params[1]->setCalls.load(), 0);
    EXPECT_FLOAT_EQ (probe->params[1]->getValue(), 0.75f);
}

TEST_F (HostParameters, ANodesChangeReachesTheHostOnceAndIsNotEchoed)
{
    EqProbe* probe = nullptr;
    const int pos = addProbe (probe);
    filter->setParameterMapping (7, pos, 1, true);
    const int infoChangesBefore = host.parameterInfoChanges.load();

    probe->params[0]->setValueNotifyingHost (0.25f);

    EXPECT_FLOAT_EQ (valueOf (hostParam (7)), 0.25f);
    ASSERT_EQ (host.changes.size(), 1u);
    EXPECT_EQ (host.changes[0].first, 7);
    EXPECT_FLOAT_EQ (host.changes[0].second, 0.25f);
    EXPECT_EQ (probe->params[0]->setCalls.load(), 1) << "only the node's own change, nothing sent back";
    EXPECT_EQ (host.parameterInfoChanges.load(), infoChangesBefore) << "no name changed";

    // An unmapped parameter of the node reaches nobody.
    probe->params[1]->setValueNotifyingHost (0.9f);
    EXPECT_EQ (host.changes.size(), 1u);

    // The next host change goes to the node again.
    hostParam (7).setValueNotifyingHost (0.6f);
    EXPECT_FLOAT_EQ (probe->params[0]->getValue(), 0.6f);
}

TEST_F (HostParameters, AReReportedValueDoesNotSwallowTheNextHostChange)
{
    EqProbe* probe = nullptr;
    const int pos = addProbe (probe);
    filter->setParameterMapping (0, pos, 1, true);
    hostParam (0).setValueNotifyingHost (0.4f);
    ASSERT_FLOAT_EQ (probe->params[0]->getValue(), 0.4f);

    probe->params[0]->setValueNotifyingHost (0.4f);    // the value the host parameter already has
    EXPECT_TRUE (host.changes.size() == 1u) << "only the host's own change";

    hostParam (0).setValueNotifyingHost (0.8f);
    EXPECT_FLOAT_EQ (probe->params[0]->getValue(), 0.8f);
}

TEST_F (HostParameters, TwoHostParametersOnOneNodeParameter)
{
    EqProbe* probe = nullptr;
    const int pos = addProbe (probe);
    filter->setParameterMapping (3, pos, 1, true);
    filter->setParameterMapping (12, pos, 1, true);

    hostParam (12).setValueNotifyingHost (0.2f);
    EXPECT_FLOAT_EQ (probe->params[0]->getValue(), 0.2f);
    hostParam (3).setValueNotifyingHost (0.3f);
    EXPECT_FLOAT_EQ (probe->params[0]->getValue(), 0.3f);

    host.changes.clear();
    probe->params[0]->setValueNotifyingHost (0.9f);
    ASSERT_EQ (host.changes.size(), 1u);
    EXPECT_EQ (host.changes[0].first, 3) << "the lower index reports";
    EXPECT_FLOAT_EQ (valueOf (hostParam (12)), 0.2f);
}

TEST_F (HostParameters, GesturesPassToTheHostAndHoldBackOneHostChange)
{
    EqProbe* probe = nullptr;
    const int pos = addProbe (probe);
    filter->setParameterMapping (2, pos, 2, true);

    probe->params[1]->beginChangeGesture();
    ASSERT_EQ (host.gestures.size(), 1u);
    EXPECT_EQ (host.gestures[0], std::make_pair (2, true));

    probe->params[1]->setCalls = 0;
    hostParam (2).setValueNotifyingHost (0.1f);               // the host echoing the gesture's start
    EXPECT_EQ (probe->params[1]->setCalls.load(), 0);

    // The node's own moves inside the gesture reach the host, even an unchanged value.
    probe->params[1]->setValueNotifyingHost (0.7f);
    probe->params[1]->setValueNotifyingHost (0.7f);
    EXPECT_FLOAT_EQ (valueOf (hostParam (2)), 0.7f);

    probe->params[1]->endChangeGesture();
    ASSERT_EQ (host.gestures.size(), 2u);
    EXPECT_EQ (host.gestures[1], std::make_pair (2, false));

    probe->params[1]->setCalls = 0;
    hostParam (2).setValueNotifyingHost (0.3f);
    EXPECT_EQ (probe->params[1]->setCalls.load(), 1);
    EXPECT_FLOAT_EQ (probe->params[1]->getValue(), 0.3f);

    // Gestures of unmapped parameters, and any gesture in learn mode, stay with the node.
    probe->params[0]->beginChangeGesture();
    filter->setLearnMode (true);
    probe->params[1]->beginChangeGesture();
    EXPECT_EQ (host.gestures.size(), 2u);
}

TEST_F (HostParameters, DryWetSetsTheSendAmountAndTheAudioFollows)
{
    using IO = AudioProcessorGraph::AudioGraphIOProcessor;
    EqProbe* probe = nullptr;
    const int pos = addProbe (probe);
    auto probeNode = filter->getNode (pos - 1);
    auto* in  = findIONode (*filter, IO::audioInputNode);
    auto* out = findIONode (*filter, IO::audioOutputNode);
    filter->disconnectNode (in->nodeID);
    filter->disconnectNode (out->nodeID);

    for (int ch = 0; ch < 2; ++ch)
    {
        ASSERT_TRUE (filter->addConnection ({ { in->nodeID, ch }, { probeNode->nodeID, ch } }));
        ASSERT_TRUE (filter->addConnection ({ { probeNode->nodeID, ch }, { out->nodeID, ch } }));
    }

    constexpr int blockSize = 64;
    filter->prepareToPlay (48000.0, blockSize);
    pumpMessages (20);

    auto render = [&]
    {
        juce::AudioBuffer<float> b (2, blockSize);
        for (int i = 0; i < blockSize; ++i)
            for (int ch = 0; ch < 2; ++ch)
                b.setSample (ch, i, 0.01f * (float) (i + 1) * (ch == 0 ? 1.0f : -0.5f));
        juce::MidiBuffer midi;
        filter->processBlock (b, midi);
        return b;
    };

    auto expectGain = [&] (const juce::AudioBuffer<float>& b, float gain)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                ASSERT_NEAR (b.getSample (ch, i), gain * 0.01f * (float) (i + 1) * (ch == 0 ? 1.0f : -0.5f), 1.0e-6f) << ch << ", " << i;
    };

    expectGain (render(), -1.0f);    // fully wet: inverted

    ChangeCounter documentChanges;
    filter->getFilterGraph().addChangeListener (&documentChanges);
    filter->setParameterMapping (0, pos, 4, true);             // one past the probe's three parameters
    hostParam (0).setValueNotifyingHost (0.3f);

    EXPECT_DOUBLE_EQ ((double) probeNode->properties["sendAmount"], (double) 0.3f);
    for (auto* p : probe->params)
        EXPECT_EQ (p->setCalls.load(), 0);

    pumpMessages (30);
    EXPECT_GE (documentChanges.count, 1);
    expectGain (render(), 0.3f * -1.0f + 0.7f);
    filter->getFilterGraph().removeChangeListener (&documentChanges);
    filter->releaseResources();
}

TEST_F (HostParameters, LearnModeFillsTheNextFreeRecord)
{
    EqProbe* probe = nullptr;
    const int pos = addProbe (probe);
    ChangeCounter editor;
    filter->addChangeListener (&editor);
    filter->setParameterMapping (0, pos, 1, true);     // record 0 taken: learning starts at 1
    filter->setLearnMode (true);
    host.changes.clear();

    struct Row { int reportedParam; int expectedRecord; int expectedChangeMessages; };
    const Row rows[] = {
        { 2, 1, 1 },      // param index 2 -> record 1 maps (pos, 3)
        { 2, -1, 0 },     // already mapped: nothing, not even a change message
        { 0, -1, 0 },     // mapped by record 0 before learning began
        { 1, 2, 1 },
    };

    for (const auto& r : rows)
    {
        editor.count = 0;
        probe->params[(size_t) r.reportedParam]->setValueNotifyingHost (0.123f);
        pumpMessages (5);
        EXPECT_EQ (editor.count, r.expectedChangeMessages) << r.reportedParam;

        if (r.expectedRecord >= 0)
        {
            EXPECT_EQ (filter->getParameterMapping (r.expectedRecord).node, pos);
            EXPECT_EQ (filter->getParameterMapping (r.expectedRecord).param, r.reportedParam + 1);
            EXPECT_EQ (hostParam (r.expectedRecord).getName (100),
                       probe->params[(size_t) r.reportedParam]->getName (50) + suffixOf (pos));
        }
    }

    EXPECT_EQ (filter->getParameterMapping (3).node, 0);
    EXPECT_TRUE (host.changes.empty()) << "no value reaches the host while learning";
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ (valueOf (hostParam (i)), 0.5f);

    // Every record in use: nothing is mapped, but the editor hears of each report.
    for (int i = 0; i < QuadrixFilter::numParameterMappings; ++i)
        if (filter->getParameterMapping (i).node == 0)
            filter->setParameterMapping (i, pos, 100 + i, false);

    filter->setParameterMapping (1, pos, 99, false);   // the probe's third parameter is free again

    editor.count = 0;
    probe->params[2]->setValueNotifyingHost (0.4f);
    pumpMessages (5);
    probe->params[2]->setValueNotifyingHost (0.6f);
    pumpMessages (5);
    EXPECT_EQ (editor.count, 2);
    EXPECT_EQ (filter->getParameterMapping (1).param, 99);
    for (int i = 3; i < QuadrixFilter::numParameterMappings; ++i)
        ASSERT_EQ (filter->getParameterMapping (i).param, 100 + i);

    filter->setLearnMode (false);
    filter->removeChangeListener (&editor);
}

TEST_F (HostParameters, LearnModeIgnoresTheDocumentsOwnInsertsAndRestores)
{
    auto& doc = filter->getFilterGraph();

    // Move every built-in parameter off its default, so that a restore really sets values.
    for (auto* n : filter->getNodes())
        for (auto* p : n->getProcessor()->getParameters())
            p->setValue (0.37f);

    auto saved = doc.createXml();
    ASSERT_NE (saved, nullptr);
    ChangeCounter editor;
    filter->addChangeListener (&editor);
    filter->setLearnMode (true);

    doc.restoreFromXml (*saved);
    EXPECT_NE (doc.addPluginToCell (InternalPluginFormat().findInternalDescription ("BypassPlugin"), 1, 2), nullptr);
    doc.insertNodeIntoCell (std::make_unique<EqProbe>(), {}, 2, 3, nullptr);
    pumpMessages (20);

    for (int i = 0; i < QuadrixFilter::numParameterMappings; ++i)
        ASSERT_EQ (filter->getParameterMapping (i).node, 0) << i;
    EXPECT_TRUE (host.changes.empty());

    // A user's move of a node in a cell is learnt.
    auto cellNode = filter->getNodeForId (doc.getCellNodeId (2, 3));
    ASSERT_NE (cellNode, nullptr);
    cellNode->getProcessor()->getParameters()[1]->setValueNotifyingHost (0.9f);
    EXPECT_EQ (filter->getParameterMapping (0).param, 2);
    EXPECT_EQ (filter->getNode (filter->getParameterMapping (0).node - 1).get(), cellNode);

    filter->setLearnMode (false);
    filter->removeChangeListener (&editor);
}

TEST_F (HostParameters, AMappingFollowsItsPlugInWhenAnotherCellIsReplaced)
{
    auto& doc = filter->getFilterGraph();
    auto first = doc.insertNodeIntoCell (std::make_unique<EqProbe>(), {}, 0, 1, nullptr);
    auto second = doc.insertNodeIntoCell (std::make_unique<EqProbe>(), {}, 1, 4, nullptr);
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    auto* secondProbe = dynamic_cast<EqProbe*> (second->getProcessor());

    auto positionOf = [&] (const AudioProcessorGraph::Node::Ptr& n) { return filter->getNodes().indexOf (n.get()) + 1; };
    ASSERT_LT (positionOf (first), positionOf (second));
    filter->setParameterMapping (0, positionOf (second), 1, true);
    filter->setParameterMapping (1, positionOf (first), 2, true);
    EXPECT_EQ (hostParam (0).getName (100), "Gain" + suffixOf (positionOf (second)));

    // The first cell gets another plug-in: its node leaves the list, later nodes move up.
    doc.insertNodeIntoCell (std::make_unique<EqProbe>(), {}, 0, 1, nullptr);
    pumpMessages (10);

    EXPECT_EQ (filter->getParameterMapping (0).node, positionOf (second));
    EXPECT_EQ (hostParam (0).getName (100), "Gain" + suffixOf (positionOf (second))) << "the name moves with the node";
    EXPECT_EQ (filter->getParameterMapping (1).node, 0) << "the replaced node's mapping is cleared";
    EXPECT_EQ (hostParam (1).getName (100), "param2");
    EXPECT_EQ (hostParam (1).getMappedNode(), nullptr);

    hostParam (0).setValueNotifyingHost (0.15f);
    EXPECT_FLOAT_EQ (secondProbe->params[0]->getValue(), 0.15f);

    host.changes.clear();
    secondProbe->params[0]->setValueNotifyingHost (0.65f);
    ASSERT_EQ (host.changes.size(), 1u);
    EXPECT_EQ (host.changes[0].first, 0);
}

TEST_F (HostParameters, ACellEditClearsTheReplacedNodesMappingsWithOneNoticeAndLaterOnesFollow)
{
    auto& doc = filter->getFilterGraph();
    auto positionOf = [&] (const AudioProcessorGraph::Node* n) { return filter->getNodes().indexOf (n) + 1; };
    auto mappedNodeOf = [&] (int record) { return filter->getNode (filter->getParameterMapping (record).node - 1); };

    const auto* replaced = filter->getNodeForId (doc.getCellNodeId (1, 2));
    const auto last = filter->getNode (filter->getNumNodes() - 1);
    const int p = positionOf (replaced);
    ASSERT_GT (p, 2);
    ASSERT_GT (positionOf (last.get()), p);

    filter->setParameterMapping (3, p, 1, true);
    filter->setParameterMapping (7, p, 2, true);
    filter->setParameterMapping (9, 2, 1, true);                                  // before p
    filter->setParameterMapping (11, positionOf (last.get()), 1, true);           // past p
    const auto nameOf9 = hostParam (9).getName (100);
    const auto nameOfLast = [&] { return "Dry/Wet (" + juce::String (positionOf (last.get())) + ": " + last->getProcessor()->getName() + ")"; };
    EXPECT_EQ (hostParam (11).getName (100), nameOfLast());
    int before = host.parameterInfoChanges.load();

    doc.insertNodeIntoCell (std::make_unique<EqProbe>(), {}, 1, 2, nullptr);

    for (int record : { 3, 7 })
    {
        EXPECT_EQ (filter->getParameterMapping (record).node, 0) << record;
        EXPECT_EQ (filter->getParameterMapping (record).param, 0) << record;
        EXPECT_EQ (hostParam (record).getName (100), "param" + juce::String (record + 1));
        EXPECT_EQ (hostParam (record).getMappedNode(), nullptr);
    }

    EXPECT_EQ (filter->getParameterMapping (9).node, 2);
    EXPECT_EQ (hostParam (9).getName (100), nameOf9);
    EXPECT_EQ (mappedNodeOf (11), last);
    EXPECT_EQ (hostParam (11).getName (100), nameOfLast()) << "the name moves with the node";
    EXPECT_EQ (host.parameterInfoChanges.load() - before, 1) << "one notice for both cleared records and the moved one";

    // The moved record still drives its node: the placeholder's only parameter is its send amount.
    ASSERT_EQ (last->getProcessor()->getParameters().size(), 0);
    hostParam (11).setValueNotifyingHost (0.3f);
    EXPECT_DOUBLE_EQ ((double) last->properties["sendAmount"], (double) 0.3f);

    // Another cell, whose node nothing maps: the records still follow, and only the moved
    // record's new name is announced, once.
    before = host.parameterInfoChanges.load();
    doc.insertNodeIntoCell (std::make_unique<EqProbe>(), {}, 0, 0, nullptr);
    EXPECT_EQ (host.parameterInfoChanges.load() - before, 1);
    EXPECT_EQ (mappedNodeOf (11), last);
    EXPECT_EQ (hostParam (11).getName (100), nameOfLast());
    EXPECT_EQ (filter->getParameterMapping (9).node, 2);
    EXPECT_EQ (hostParam (9).getName (100), nameOf9);

    // A cell past every mapped node: nothing moves, nothing is announced.
    const auto lastCellNode = filter->getNodeForId (doc.getCellNodeId (3, 5));
    ASSERT_NE (lastCellNode, nullptr);
    filter->setParameterMapping (11, 0, 0, true);
    filter->setParameterMapping (12, positionOf (lastCellNode) - 1, 1, true);
    before = host.parameterInfoChanges.load();
    doc.insertNodeIntoCell (std::make_unique<EqProbe>(), {}, 3, 5, nullptr);
    EXPECT_EQ (host.parameterInfoChanges.load(), before);
}

//==============================================================================
// A "FILTER" that cannot be loaded is skipped and every later node lands one place earlier.
// Mapping records name nodes by position, so each load path must move them with their node.
enum class LoadPath { stateChunk, graphFile, preset };
enum class Target { a, victim, b, none };

struct SkipCase
{
    const char* label;
    Target mapped;          // the node record 4 maps when the state is saved
    bool sendAmount;        // on its send amount instead of its first parameter
    bool skipVictim;        // the middle node cannot be loaded back
    Target drives;          // what record 4 drives after the load
};

void PrintTo (const SkipCase& c, std::ostream* os) { *os << c.label; }

class SkippedPlugIn : public HostParameters,
                      public ::testing::WithParamInterface<std::tuple<LoadPath, SkipCase>>
{
protected:
    using NodePtr = AudioProcessorGraph::Node::Ptr;

    /** Three nodes appended in cell order: A, then the victim, then B. */
    void SetUp() override
    {
        HostParameters::SetUp();
        auto& doc = filter->getFilterGraph();
        const auto description = InternalPluginFormat().findInternalDescription ("VolPanAndMutePlugin");

        juce::uint32* uids[] = { &uidA, &uidVictim, &uidB };

        for (int row = 0; row < 3; ++row)
        {
            auto node = doc.addPluginToCell (description, row, 1);
            ASSERT_NE (node, nullptr);
            *uids[row] = node->nodeID.uid;
        }
    }

    NodePtr nodeOf (Target t) const
    {
        const auto uid = t == Target::a ? uidA : t == Target::victim ? uidVictim : t == Target::b ? uidB : 0u;
        return filter->getNodeForId (AudioProcessorGraph::NodeID (uid));
    }

    int positionOf (Target t) const    { return filter->getNodes().indexOf (nodeOf (t).get()) + 1; }

    /** The victim's plug-in becomes one whose file is gone. */
    void breakVictim (juce::XmlElement& network) const
    {
        for (auto* f : network.getChildWithTagNameIterator ("FILTER"))
        {
            if ((juce::uint32) f->getIntAttribute ("uid") != uidVictim)
                continue;

            auto* plugin = f->getChildByName ("PLUGIN");
            ASSERT_NE (plugin, nullptr);
            plugin->setAttribute ("format", "VST3");
            plugin->setAttribute ("file", testHome().getChildFile ("gone/Victim.vst3").getFullPathName());
        }
    }

    /** Saves the present state in the path's form, breaks the victim in it when asked, and
        loads it back into the same processor. */
    void saveAndLoad (LoadPath path, bool skipVictim)
    {
        auto& doc = filter->getFilterGraph();

        switch (path)
        {
            case LoadPath::stateChunk:
            {
                juce::MemoryBlock chunk;
                filter->getStateInformation (chunk);
                juce::String whyNot;
                auto xml = StateChunk::readDocument (chunk.getData(), chunk.getSize(), whyNot);
                ASSERT_NE (xml, nullptr) << whyNot;
                if (skipVictim)
                    breakVictim (*xml->getFirstChildElement());
                chunk.reset();
                juce::AudioProcessor::copyXmlToBinary (*xml, chunk);
                noticesBefore = host.parameterInfoChanges.load();
                filter->setStateInformation (chunk.getData(), (int) chunk.getSize());
                break;
            }

            case LoadPath::graphFile:
            {
                const auto file = testHome().getChildFile ("skipped.quadrix");
                ASSERT_TRUE (doc.saveDocument (file).wasOk());
                auto root = juce::parseXML (file);
                ASSERT_NE (root, nullptr);
                if (skipVictim)
                    breakVictim (*root->getFirstChildElement());
                ASSERT_TRUE (root->writeTo (file));
                noticesBefore = host.parameterInfoChanges.load();
                ASSERT_TRUE (doc.loadDocument (file).wasOk());
                break;
            }

            case LoadPath::preset:
            {
                // A preset is the network element renamed, without mapping records.
                auto preset = doc.createXml();
                preset->setTagName ("PRESET");
                if (skipVictim)
                    breakVictim (*preset);
                noticesBefore = host.parameterInfoChanges.load();
                doc.restoreFromXml (*preset);
                break;
            }
        }
    }

    juce::uint32 uidA = 0, uidVictim = 0, uidB = 0;
    int noticesBefore = 0;
};

TEST_P (SkippedPlugIn, MappingsKeepDrivingThePlugInTheyDroveWhenSaved)
{
    const auto path = std::get<0> (GetParam());
    const auto& c = std::get<1> (GetParam());
    constexpr int record = 4, control = 5;

    const int numParams = nodeOf (c.mapped)->getProcessor()->getParameters().size();
    filter->setParameterMapping (record, positionOf (c.mapped), c.sendAmount ? numParams + 1 : 1, true);
    filter->setParameterMapping (control, positionOf (Target::a), 2, true);          // a node before the victim
    const auto controlName = hostParam (control).getName (100);
    const auto baseName = hostParam (record).getName (100).upToFirstOccurrenceOf (" (", false, false);
    const auto processorName = nodeOf (c.mapped)->getProcessor()->getName();

    saveAndLoad (path, c.skipVictim);
    ASSERT_FALSE (HasFatalFailure());
    ASSERT_EQ (nodeOf (Target::victim) == nullptr, c.skipVictim);

    // Every node's values before the host moves anything.
    std::map<juce::uint32, std::vector<float>> valuesBefore;
    for (auto* n : filter->getNodes())
    {
        auto& v = valuesBefore[n->nodeID.uid];
        for (auto* p : n->getProcessor()->getParameters())
            v.push_back (p->getValue());
        v.push_back ((float) (double) n->properties.getWithDefault ("sendAmount", 1.0));
    }

    hostParam (record).setValueNotifyingHost (0.2f);
    hostParam (control).setValueNotifyingHost (0.7f);

    const auto driven = nodeOf (c.drives);
    const auto a = nodeOf (Target::a);

    for (auto* n : filter->getNodes())
    {
        const auto& before = valuesBefore[n->nodeID.uid];
        const auto& params = n->getProcessor()->getParameters();

        for (int i = 0; i <= params.size(); ++i)
        {
            const float now = i < params.size() ? params[i]->getValue()
                                                : (float) (double) n->properties.getWithDefault ("sendAmount", 1.0);
            float expected = before[(size_t) i];

            if (n == driven.get() && i == (c.sendAmount ? params.size() : 0))
                expected = 0.2f;
            if (n == a.get() && i == 1)
                expected = 0.7f;

            EXPECT_NEAR (now, expected, 1.0e-3f) << "node " << n->nodeID.uid << " (" << n->getProcessor()->getName()
                                                 << ") value " << i;
        }
    }

    const auto m = filter->getParameterMapping (record);

    if (c.drives == Target::none)
    {
        EXPECT_EQ (m.node, 0);
        EXPECT_EQ (m.param, 0);
        EXPECT_EQ (hostParam (record).getName (100), "param5");
        EXPECT_EQ (hostParam (record).getMappedNode(), nullptr);
    }
    else
    {
        EXPECT_EQ (m.node, positionOf (c.drives));
        EXPECT_EQ (hostParam (record).getName (100), baseName + " (" + juce::String (m.node) + ": " + processorName + ")");
        EXPECT_EQ (hostParam (record).getMappedNode(), driven);
    }

    EXPECT_EQ (hostParam (control).getName (100), controlName);

    // A cleared record's new name, or one that moved with its node past the skipped one, is
    // announced once; a state chunk's read always tells the host once more, whatever changed.
    const int expectedNotices = (c.skipVictim ? 1 : 0) + (path == LoadPath::stateChunk ? 1 : 0);
    EXPECT_EQ (host.parameterInfoChanges.load() - noticesBefore, expectedNotices);
}

// The nodes come back with their own values, while the host parameters would keep what they
// held before the load. A host reads its parameters once the state is in (a VST3 host reads
// the edit controller's copies), so each mapped one must show what it drives by then, and the
// host must hear of it.
TEST_P (SkippedPlugIn, EachMappedHostParameterShowsTheValueOfWhatItDrivesAfterTheLoad)
{
    const auto path = std::get<0> (GetParam());
    const auto& c = std::get<1> (GetParam());
    constexpr int record = 4, control = 5;

    auto mapped = nodeOf (c.mapped);
    const int numParams = mapped->getProcessor()->getParameters().size();
    filter->setParameterMapping (record, positionOf (c.mapped), c.sendAmount ? numParams + 1 : 1, true);
    filter->setParameterMapping (control, positionOf (Target::a), 2, true);

    // The nodes move while the host parameters stay at their defaults: set without a report.
    if (c.sendAmount)
        mapped->properties.set ("sendAmount", 0.25);
    else
        mapped->getProcessor()->getParameters()[0]->setValue (0.3f);
    nodeOf (Target::a)->getProcessor()->getParameters()[1]->setValue (0.8f);
    mapped = nullptr;
    ASSERT_FLOAT_EQ (valueOf (hostParam (record)), 0.5f);
    ASSERT_FLOAT_EQ (valueOf (hostParam (control)), 0.5f);
    host.changes.clear();

    saveAndLoad (path, c.skipVictim);
    ASSERT_FALSE (HasFatalFailure());

    struct Expected { int index; float value; };
    std::vector<Expected> expected;
    const auto a = nodeOf (Target::a);
    expected.push_back ({ control, a->getProcessor()->getParameters()[1]->getValue() });
    EXPECT_NEAR (expected.back().value, 0.8f, 5.0e-3f) << "the node's own value came back";

    if (c.drives != Target::none)
    {
        const auto driven = nodeOf (c.drives);
        const float value = c.sendAmount ? (float) (double) driven->properties["sendAmount"]
                                         : driven->getProcessor()->getParameters()[0]->getValue();
        EXPECT_NEAR (value, c.sendAmount ? 0.25f : 0.3f, 5.0e-3f) << "the node's own value came back";
        expected.push_back ({ record, value });
    }

    for (const auto& e : expected)
    {
        EXPECT_FLOAT_EQ (valueOf (hostParam (e.index)), e.value) << "host parameter " << e.index;

        const auto told = std::find_if (host.changes.begin(), host.changes.end(),
                                        [&] (const auto& change) { return change.first == e.index; });
        ASSERT_NE (told, host.changes.end()) << "the host was not told of host parameter " << e.index;
        EXPECT_FLOAT_EQ (told->second, e.value);
    }
}

INSTANTIATE_TEST_SUITE_P (Table, SkippedPlugIn, ::testing::Combine (
    ::testing::Values (LoadPath::stateChunk, LoadPath::graphFile, LoadPath::preset),
    ::testing::Values (SkipCase { "SkippedInTheMiddle",               Target::b,      false, true,  Target::b },
                       SkipCase { "TheMappedNodeItselfSkipped",       Target::victim, false, true,  Target::none },
                       SkipCase { "PastTheSkippedOneOntoASendAmount", Target::b,      true,  true,  Target::b },
                       SkipCase { "NothingSkipped",                   Target::victim, false, false, Target::victim })),
    [] (const auto& info)
    {
        const auto path = std::get<0> (info.param);
        return std::string (path == LoadPath::stateChunk ? "StateChunk" : path == LoadPath::graphFile ? "GraphFile" : "Preset")
                + "_" + std::get<1> (info.param).label;
    });

//==============================================================================
// A host thread automates, a reader asks for names and texts, a plug-in thread remaps
// (as learn mode does) and the audio thread renders a node that reports while it runs,
// all while the message thread adds and removes nodes.
class HostParametersStress : public HostParameters {};

TEST_F (HostParametersStress, AutomationNamesAndEditsAcrossThreads)
{
    using IO = AudioProcessorGraph::AudioGraphIOProcessor;
    EqProbe* a = nullptr;
    EqProbe* b = nullptr;
    const int posA = addProbe (a);
    const int posB = addProbe (b);
    auto* in  = findIONode (*filter, IO::audioInputNode);
    auto* out = findIONode (*filter, IO::audioOutputNode);
    filter->addConnection ({ { in->nodeID, 0 }, { filter->getNode (posA - 1)->nodeID, 0 } });
    filter->addConnection ({ { filter->getNode (posA - 1)->nodeID, 0 }, { out->nodeID, 0 } });
    a->reportWhileRendering = true;

    filter->setParameterMapping (0, posA, 1, false);
    filter->setParameterMapping (1, posB, 4, false);
    const std::set<juce::String> expectedNames { "Gain" + suffixOf (posA), "Gain" + suffixOf (posB) };

    filter->prepareToPlay (48000.0, 32);
    pumpMessages (10);

    std::atomic<bool> stop { false };
    std::atomic<int> badNames { 0 };
    constexpr int rounds = 400;

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 32);
        juce::MidiBuffer midi;
        while (! stop.load())
        {
            buffer.clear();
            filter->processBlock (buffer, midi);
        }
    });

    std::thread automation ([&]
    {
        for (int i = 0; i < rounds * 4; ++i)
        {
            hostParam (0).setValueNotifyingHost ((float) (i % 10) / 10.0f);
            hostParam (1).setValueNotifyingHost ((float) (i % 7) / 7.0f);
        }
    });

    std::thread remapper ([&]
    {
        for (int i = 0; i < rounds * 4; ++i)
            filter->setParameterMapping (128, (i & 1) != 0 ? posA : posB, 1, false);
    });

    std::thread reader ([&]
    {
        for (int i = 0; i < rounds * 4; ++i)
        {
            const auto name = hostParam (128).getName (128);
            const auto text = hostParam (128).getText (0.5f, 16);

            if (expectedNames.count (name) == 0 && name != "param129")
                ++badNames;
            if (text != "eq 0.50" && text != "0.500")
                ++badNames;
        }
    });

    for (int i = 0; i < rounds / 4; ++i)
    {
        auto extra = filter->addNode (std::make_unique<EqProbe>());
        filter->removeNode (extra.get());
        pumpMessages (1);
    }

    automation.join();
    remapper.join();
    reader.join();
    stop = true;
    audio.join();
    filter->releaseResources();
    pumpMessages (20);

    EXPECT_EQ (badNames.load(), 0);
    EXPECT_TRUE (expectedNames.count (hostParam (128).getName (128)) == 1);
    EXPECT_EQ (filter->getParameterMapping (0).node, posA);
}

// A plug-in reports from its own thread while holding its own lock, and the audio thread,
// inside a block, waits for that lock in the plug-in's render call. The report must get
// through without waiting for the block, or the two threads would wait on each other.
TEST_F (HostParametersStress, ANodeReportingUnderItsOwnLockDuringABlockGetsThrough)
{
    EqProbe* probe = nullptr;
    const int pos = addProbe (probe);
    filter->setParameterMapping (0, pos, 1, false);
    filter->setParameterMapping (1, pos, 2, false);
    filter->prepareToPlay (48000.0, 32);
    pumpMessages (10);
    probe->renderUnderOwnLock = true;

    std::unique_lock<std::mutex> pluginHolds (probe->ownLock);

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 32);
        juce::MidiBuffer midi;
        buffer.clear();
        filter->processBlock (buffer, midi);    // holds the callback lock, then waits for the plug-in
    });

    ASSERT_TRUE (pumpUntil ([&] { return probe->insideRender.load(); }, 5000));

    auto report = std::async (std::launch::async, [&]
    {
        probe->params[0]->setValueNotifyingHost (0.25f);
        filter->getHostParameter (1)->setValueNotifyingHost (0.75f);   // and the host automates meanwhile
    });

    const bool through = report.wait_for (std::chrono::seconds (5)) == std::future_status::ready;
    pluginHolds.unlock();
    audio.join();

    if (! through)
    {
        ADD_FAILURE() << "the report waited for the block being rendered";
        std::_Exit (1);    // the threads are stuck for good
    }

    EXPECT_FLOAT_EQ (valueOf (hostParam (0)), 0.25f);
    EXPECT_FLOAT_EQ (probe->params[1]->getValue(), 0.75f);
    filter->releaseResources();
}

} // namespace
} // namespace varnibox::test
