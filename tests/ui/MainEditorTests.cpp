// The main editor over a real processor: the parameter map's three lists and the host
// parameter they drive, learn, the oversampling and filter-kind controls, A/B with the copy
// button and a state round trip, loading plug-in files into a cell, the layout, and opening
// and closing the editor many times, and the space bar that the editor passes on to the host
// window it is embedded in.

#include "ui/VarniboxAudioProcessorEditor.h"
#include "processor/MappedAudioParameterFloat.h"
#include "processor/StateChunk.h"
#include "ui/library/CustomPluginListComponent.h"
#include "graph/ScopedSigPipeBlock.h"
#include "tests/support/PluginHosting.h"
#include "tests/support/ProcessorStub.h"
#include "tests/support/TestArtefacts.h"
#include "tests/ui/UiTestHelpers.h"
#include "tests/graph/FilterGraphTestRig.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef KeyPress     // Xlib's event type, beside juce::KeyPress

#include <atomic>

#include <dlfcn.h>

namespace varnibox::test
{
namespace
{

/** A node with three parameters, the middle one without a name. */
class Named3 final : public ProcessorStub<>
{
public:
    // Stereo in and out, and three float parameters from 0 to 1 at 0.5; the parameter list later
    // shows "a" as number 1 and "c" as number 3.
    Named3() : ProcessorStub (BusesProperties().withInput ("In", juce::AudioChannelSet::stereo(), true)
                                               .withOutput ("Out", juce::AudioChannelSet::stereo(), true))
    {
        addParameter (new juce::AudioParameterFloat (juce::ParameterID { "a", 1 }, "a", 0.0f, 1.0f, 0.5f));
        // The empty name keeps this parameter off the editor's list while it keeps its number 2,
        // so "c" still has ID 4 there.
        addParameter (new juce::AudioParameterFloat (juce::ParameterID { "b", 1 }, "", 0.0f, 1.0f, 0.5f));
        addParameter (new juce::AudioParameterFloat (juce::ParameterID { "c", 1 }, "c", 0.0f, 1.0f, 0.5f));
    }

    const juce::String getName() const override                   { return "X"; }
    void prepareToPlay (double, int) override                     {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
};

/** A node that answers only the index-based parameter calls, as a bridged plug-in does. */
class LegacyOnly final : public ProcessorStub<>
{
public:
    // getParameters() stays empty, so the editor can only reach "Drive" and "Tone" through the
    // index-based calls overridden below.
    LegacyOnly() : ProcessorStub (BusesProperties().withInput ("In", juce::AudioChannelSet::stereo(), true)
                                                   .withOutput ("Out", juce::AudioChannelSet::stereo(), true)) {}

    const juce::String getName() const override                   { return "Bridged"; }
    void prepareToPlay (double, int) override                     {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}

    // Those index-based calls are deprecated, so overriding them would warn without this guard.
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdeprecated-declarations")
    int getNumParameters() override                               { return 2; }
    const juce::String getParameterName (int i) override          { return i == 0 ? "Drive" : "Tone"; }
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE
};

/** A node without parameters. */
class NoParams final : public ProcessorStub<>
{
public:
    // With nothing of its own to list, its parameter list holds only "---" and "Dry/Wet" as number
    // 1.
    NoParams() : ProcessorStub (BusesProperties().withInput ("In", juce::AudioChannelSet::stereo(), true)
                                                 .withOutput ("Out", juce::AudioChannelSet::stereo(), true)) {}

    const juce::String getName() const override                   { return "Y"; }
    void prepareToPlay (double, int) override                     {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
};

using Items = std::vector<std::pair<juce::String, int>>;

// Copies each item's text and ID in display order, so a whole list compares with one EXPECT_EQ and
// a failure prints both lists.
Items itemsOf (const juce::ComboBox& box)
{
    Items items;
    for (int i = 0; i < box.getNumItems(); ++i)
        items.push_back ({ box.getItemText (i), box.getItemId (i) });
    return items;
}

// The description comes from the filter's own format manager, so the filter can create the plug-in
// it describes.
juce::PluginDescription describeTestPlugin (QuadrixFilter& filter)
{
    return describePlugin (filter.getFormatManager(), "VST3", buildArtefact (VARNIBOX_ARTEFACT_VbxTestMultiParam_VST3).getFullPathName());
}

/** Stands in for the scanning worker: answers with fixed descriptions and notes the thread
    it was asked on; its destruction is recorded. */
class FakeWorkerScanner final : public juce::KnownPluginList::CustomScanner
{
public:
    // Either pointer may be null; a null one is simply not written to.
    FakeWorkerScanner (juce::Array<juce::PluginDescription> a, std::atomic<bool>* askedOnMessageThread, std::atomic<int>* destroyed)
        : answer (std::move (a)), onMessageThread (askedOnMessageThread), destroyedCount (destroyed) {}

    ~FakeWorkerScanner() override
    {
        if (destroyedCount != nullptr)
            ++*destroyedCount;
    }

    // Ignores the format and the file, and adds a copy of each stored description; it always
    // reports success.
    bool findPluginTypesFor (juce::AudioPluginFormat&, juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String&) override
    {
        // Each call overwrites the flag, so it tells where the most recent request ran.
        if (onMessageThread != nullptr)
            *onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();

        for (const auto& d : answer)
            result.add (new juce::PluginDescription (d));

        return true;
    }

private:
    juce::Array<juce::PluginDescription> answer;
    std::atomic<bool>* onMessageThread;
    std::atomic<int>* destroyedCount;
};

/** A worker that holds its answer (none) until its job is told to stop, and notes whether
    it was destroyed on the message thread. */
class HeldWorkerScanner final : public juce::KnownPluginList::CustomScanner
{
public:
    // Holds references only: the atomics must outlive the scanner, which may be destroyed after
    // the test has waited for it.
    HeldWorkerScanner (std::atomic<bool>& enteredIn, std::atomic<int>& destroyedIn)
        : entered (enteredIn), destroyed (destroyedIn) {}

    ~HeldWorkerScanner() override
    {
        // 1 marks destruction on the message thread and 2 on another; 0 stays until it is
        // destroyed, which is what the test waits for.
        destroyed = juce::MessageManager::getInstance()->isThisTheMessageThread() ? 1 : 2;
    }

    bool findPluginTypesFor (juce::AudioPluginFormat&, juce::OwnedArray<juce::PluginDescription>&,
                             const juce::String&) override
    {
        // Set before waiting, so the test knows the inspection job has started and is inside this
        // call.
        entered = true;
        // The 20 s limit ends the wait even if the job is never told to stop.
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;

        // Polls the stop request every 5 ms.
        while (! shouldExit() && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (5);

        // Returns failure with no descriptions, so a stopped job has nothing to insert.
        return false;
    }

private:
    std::atomic<bool>& entered;
    std::atomic<int>& destroyed;
};

// Each test gets a new effect-edition filter with the host view listening; the editor is made only
// when a test calls openEditor.
class MainEditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Stores are reset before the filter exists, and again in TearDown after it has gone.
        resetStores();
        filter = std::make_unique<QuadrixFilter> (Edition::effect());
        // From here on, every parameter change and latency notice the filter sends to its host
        // lands in host.
        filter->addListener (&host);
    }

    // Alerts go first, then the editor before the filter it was made from; the listener is removed
    // and the extra node references released before the filter is destroyed.
    void TearDown() override
    {
        dismissAlerts();
        editor.reset();
        filter->removeListener (&host);
        extraNodes.clear();
        filter.reset();
        ProcessStores::resetForTests();
    }

    void openEditor()
    {
        // createEditor hands over a plain editor; the cast yields null unless it is the main
        // editor, and a null one fails the test.
        editor.reset (dynamic_cast<VarniboxAudioProcessorEditor*> (filter->createEditor()));
        ASSERT_NE (editor, nullptr);
    }

    /** Adds a node at the end of the node list; returns its 1-based position. */
    int addNode (std::unique_ptr<juce::AudioProcessor> p)
    {
        // The node reference is kept until TearDown; as the node goes at the end, the new count is
        // its 1-based place, e.g. 5 after a fifth node.
        extraNodes.push_back (filter->addNode (std::move (p)));
        return filter->getNumNodes();
    }

    // The name the host reads for a slot, at most 128 characters.
    juce::String hostName (int slot)  { return filter->getHostParameter (slot)->getName (128); }
    // The cast reaches the base class's normalised value, the one the host sees.
    float hostValue (int slot)        { return static_cast<juce::AudioProcessorParameter*> (filter->getHostParameter (slot))->getValue(); }

    // Stands in for the host: records what the filter reports to its listeners.
    struct HostView final : juce::AudioProcessorListener
    {
        // Appended as (host index, value); tests clear the list before the change they check and
        // read its last entry.
        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override { changes.push_back ({ index, value }); }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override
        {
            // Only notices that flag a latency change are counted, not every processor change.
            latencyNotices += d.latencyChanged ? 1 : 0;
        }
        std::vector<std::pair<int, float>> changes;
        int latencyNotices = 0;
    };

    HostView host;
    std::unique_ptr<QuadrixFilter> filter;
    std::unique_ptr<VarniboxAudioProcessorEditor> editor;
    // Nodes added by the tests, held so they outlive the editor and are released just before the
    // filter.
    std::vector<AudioProcessorGraph::Node::Ptr> extraNodes;
};

//==============================================================================
TEST_F (MainEditorTest, ListsShowTheNodesAndTheirParameters)
{
    // Each position is the node count after its add, so x < legacy < y.
    const int x = addNode (std::make_unique<Named3>());
    const int legacy = addNode (std::make_unique<LegacyOnly>());
    const int y = addNode (std::make_unique<NoParams>());
    openEditor();
    pumpMessages (50);

    // A new editor: slot 1, no node or parameter chosen yet; every node but the I/O ones.
    EXPECT_EQ (editor->getSlotBox().getNumItems(), 256);
    // Item i reads "param. i+1": the 256th, at index 255, is "param. 256".
    EXPECT_EQ (editor->getSlotBox().getItemText (255), "param. 256");
    EXPECT_EQ (editor->getSlotBox().getSelectedId(), 1);

    // The node list: "---" with ID 1, then each listed node with ID position + 1.
    const auto nodes = itemsOf (editor->getNodeBox());
    ASSERT_FALSE (nodes.empty());
    EXPECT_EQ (nodes.front(), (std::pair<juce::String, int> { "---", 1 }));
    for (const auto& [text, id] : nodes)
    {
        EXPECT_FALSE (text.contains ("Audio Input") || text.contains ("Audio Output")) << text;
        // ID id names the node at position id - 1, which is getNode (id - 2): ID 4 must read "3: "
        // and the name of getNode (2).
        if (id > 1)
        {
            EXPECT_EQ (text, juce::String (id - 1) + ": " + filter->getNode (id - 2)->getProcessor()->getName());
        }
    }
    EXPECT_EQ (nodes.back(), (std::pair<juce::String, int> { juce::String (y) + ": Y", y + 1 }));
    // Every node but two, plus the "---" item: with 8 nodes, 7 items.
    EXPECT_EQ ((int) nodes.size(), filter->getNumNodes() - 2 + 1);

    struct Case { int position; Items expected; };
    // Parameter number n has ID n + 1 and "---" ID 1; X's nameless "b" (number 2, ID 3) is
    // missing, and Dry/Wet follows each node's own parameters as number 4, 3 or 1.
    const Case cases[] = {
        { x,      { { "---", 1 }, { "a", 2 }, { "c", 4 }, { "Dry/Wet", 5 } } },
        { legacy, { { "---", 1 }, { "Drive", 2 }, { "Tone", 3 }, { "Dry/Wet", 4 } } },
        { y,      { { "---", 1 }, { "Dry/Wet", 2 } } },
    };

    for (const auto& c : cases)
    {
        // Choosing a node only fills the parameter list and maps slot 1 to the node, with no
        // parameter yet.
        choose (editor->getNodeBox(), c.position + 1);
        EXPECT_EQ (itemsOf (editor->getParameterBox()), c.expected) << c.position;

        // The slot, unmapped at first, is mapped to the chosen node at once, to no parameter yet.
        EXPECT_EQ (filter->getParameterMapping (0).node, c.position);
        // Parameter 0 means none, so the host still sees slot 1's default name "param1".
        EXPECT_EQ (filter->getParameterMapping (0).param, 0);
        EXPECT_EQ (editor->getParameterBox().getSelectedId(), 1);
        EXPECT_EQ (hostName (0), "param1");
    }
}

// The effect filter from SetUp is replaced by an instrument one, editor and listener first,
// keeping TearDown's order.
TEST_F (MainEditorTest, InstrumentEditionListsNoMidiNodes)
{
    editor.reset();
    filter->removeListener (&host);
    filter.reset();
    filter = std::make_unique<QuadrixFilter> (Edition::instrument());
    filter->addListener (&host);
    // The graph does hold a MIDI input, so its absence from the list below comes from the editor
    // leaving it out.
    ASSERT_NE (filter->getFilterGraph().findNodeByName ("MIDI Input"), nullptr);
    openEditor();

    for (const auto& [text, id] : itemsOf (editor->getNodeBox()))
        EXPECT_FALSE (text.contains ("MIDI Input") || text.contains ("MIDI Output")) << text;
}

TEST_F (MainEditorTest, TheMapListsDriveTheHostParameterBothWays)
{
    const int x = addNode (std::make_unique<Named3>());
    const int y = addNode (std::make_unique<NoParams>());
    auto* xNode = filter->getNode (x - 1).get();
    // The filter listens to X's processor, so a change of "c" can travel on to the host; it is
    // removed again before TearDown.
    xNode->getProcessor()->addListener (filter.get());
    openEditor();
    pumpMessages (50);

    // The host sees the parameter name followed by the node's list text, e.g. "c (3: X)" when X
    // sits at position 3.
    const auto suffix = " (" + juce::String (x) + ": X)";
    // Slot ID 3 is host parameter index 2, the index the mapping and host names use below.
    choose (editor->getSlotBox(), 3);                      // host parameter 3
    choose (editor->getNodeBox(), x + 1);
    // ID 4 is parameter number 3, "c", stored as param 3.
    choose (editor->getParameterBox(), 4);                 // "c"
    EXPECT_EQ (filter->getParameterMapping (2).node, x);
    EXPECT_EQ (filter->getParameterMapping (2).param, 3);
    EXPECT_EQ (hostName (2), "c" + suffix);

    // Host to node, node to host.
    auto* c = xNode->getProcessor()->getParameters()[2];
    // Host to node: the mapped value reaches "c" at once.
    filter->getHostParameter (2)->setValueNotifyingHost (0.25f);
    EXPECT_FLOAT_EQ (c->getValue(), 0.25f);
    // Cleared so only the notice caused by the node's own change is checked.
    host.changes.clear();
    c->setValueNotifyingHost (0.75f);
    EXPECT_FLOAT_EQ (hostValue (2), 0.75f);
    ASSERT_FALSE (host.changes.empty());
    // The node's change reaches the host as a change of host parameter 2.
    EXPECT_EQ (host.changes.back().first, 2);

    // Applied in order, each starting from the mapping the step before left: "---" and re-choosing
    // X keep param 4, "---" as parameter clears it to 0 and the default name "param3", and Y keeps
    // number 1, which on Y is Dry/Wet.
    struct Step { const char* what; juce::ComboBox& box; int id; int node, param; juce::String name; };
    const Step steps[] = {
        { "Dry/Wet",            editor->getParameterBox(), 5,     x, 4, "Dry/Wet" + suffix },
        { "node ---",           editor->getNodeBox(),      1,     x, 4, "Dry/Wet" + suffix },
        { "the same node",      editor->getNodeBox(),      x + 1, x, 4, "Dry/Wet" + suffix },
        { "parameter ---",      editor->getParameterBox(), 1,     x, 0, "param3" },
        { "a",                  editor->getParameterBox(), 2,     x, 1, "a" + suffix },
        { "node without it",    editor->getNodeBox(),      y + 1, y, 1, "Dry/Wet (" + juce::String (y) + ": Y)" },
    };

    for (const auto& s : steps)
    {
        choose (s.box, s.id);
        EXPECT_EQ (filter->getParameterMapping (2).node, s.node) << s.what;
        EXPECT_EQ (filter->getParameterMapping (2).param, s.param) << s.what;
        EXPECT_EQ (hostName (2), s.name) << s.what;
    }

    // A mapped parameter number the new node does not have: it drives nothing, and the host
    // is not left with the old name.
    choose (editor->getNodeBox(), x + 1);
    // "c", number 3, is mapped, then Y, whose only number is 1, is chosen: the mapping is cleared
    // to 0 and the host name falls back to "param3".
    choose (editor->getParameterBox(), 4);                 // "c", number 3
    choose (editor->getNodeBox(), y + 1);                  // Y has numbers 1 (Dry/Wet) only
    EXPECT_EQ (filter->getParameterMapping (2).node, y);
    EXPECT_EQ (filter->getParameterMapping (2).param, 0);
    EXPECT_EQ (hostName (2), "param3");

    // Another slot shows its own mapping, and choosing it maps nothing.
    filter->setParameterMapping (9, x, 1, true);
    choose (editor->getSlotBox(), 10);
    EXPECT_EQ (editor->getNodeBox().getSelectedId(), x + 1);
    EXPECT_EQ (editor->getParameterBox().getSelectedId(), 2);
    EXPECT_EQ (filter->getParameterMapping (2).node, y);

    // Removed while X's processor and the filter both still exist.
    xNode->getProcessor()->removeListener (filter.get());
}

// Replacing a cell removes its placeholder and appends the new node, so every node of a
// replaced cell sits at a place in the list below its ID. The name the host sees and the
// node list must still give one number for one node, also after nodes moved up.
TEST_F (MainEditorTest, TheHostsNameAndTheNodeListGiveANodeTheSameNumber)
{
    auto& doc = filter->getFilterGraph();
    struct Cell { int row, column, slot; };
    // Each cell drives its own slot: indices 0, 4, 9 and 17, chosen through slot IDs 1, 5, 10 and
    // 18.
    const Cell cells[] = { { 0, 1, 0 }, { 2, 3, 4 }, { 3, 5, 9 }, { 1, 4, 17 } };

    for (const auto& c : cells)
        ASSERT_NE (doc.insertNodeIntoCell (std::make_unique<Named3>(), {}, c.row, c.column, nullptr), nullptr);

    openEditor();
    pumpMessages (20);

    // A cell's node's 1-based place in the node list; a node not found gives 0, which the
    // ASSERT_GE catches.
    auto positionOf = [&] (const Cell& c) { return filter->getNodes().indexOf (filter->getNodeForId (doc.getCellNodeId (c.row, c.column))) + 1; };
    auto checkAll = [&] (const char* when)
    {
        for (const auto& c : cells)
        {
            SCOPED_TRACE (juce::String (when) + ", cell " + juce::String (c.row) + "/" + juce::String (c.column));
            const int position = positionOf (c);
            ASSERT_GE (position, 1);

            // Choosing the slot shows its mapping; the node list's text, e.g. "5: X", must also be
            // the bracket in the host name "a (5: X)".
            choose (editor->getSlotBox(), c.slot + 1);
            const auto listed = editor->getNodeBox().getText();
            EXPECT_EQ (listed, juce::String (position) + ": X");
            EXPECT_EQ (hostName (c.slot), "a (" + listed + ")");
        }
    };

    for (const auto& c : cells)
    {
        const int position = positionOf (c);
        // If a place equalled the node's ID, a wrong number shown would still pass, so each cell
        // must have them differ.
        ASSERT_NE ((juce::uint32) position, doc.getCellNodeId (c.row, c.column).uid) << "the table must tell the two numbers apart";

        choose (editor->getSlotBox(), c.slot + 1);
        choose (editor->getNodeBox(), position + 1);
        // ID 2 is parameter number 1, "a".
        choose (editor->getParameterBox(), 2);              // "a"
        ASSERT_EQ (filter->getParameterMapping (c.slot).node, position);
    }

    checkAll ("mapped");

    // The cell before all of them gets a new node: every mapped one moves up a place.
    ASSERT_NE (doc.insertNodeIntoCell (std::make_unique<NoParams>(), {}, 0, 0, nullptr), nullptr);
    pumpMessages (20);
    checkAll ("moved up");
}

// A host restores a session before it shows the editor, or while the editor is open: either
// way the map shows the restored mapping of the selected slot.
TEST_F (MainEditorTest, TheMapShowsTheRestoredMappingOfTheSelectedSlot)
{
    // The crossover's place and a volume/pan/mute stage's place give two distinct mappings to save
    // and restore.
    auto* crossover = filter->getFilterGraph().crossoverNode.get();
    ASSERT_NE (crossover, nullptr);
    const int crossoverPosition = filter->getNodes().indexOf (crossover) + 1;
    const auto& crossoverParams = crossover->getProcessor()->getParameters();
    ASSERT_GE (crossoverParams.size(), 2);
    const int stagePosition = filter->getNodes().indexOf (filter->getFilterGraph().volPanMuteNodes[1].get()) + 1;
    ASSERT_GE (stagePosition, 1);

    // Slot 0 maps to the crossover's number 2 and slot 2 to the stage's number 1; the session
    // holds both.
    filter->setParameterMapping (0, crossoverPosition, 2, true);
    filter->setParameterMapping (2, stagePosition, 1, true);
    juce::MemoryBlock session;
    filter->getStateInformation (session);

    struct Case { const char* label; bool openDuringRestore; int slot, position, param; };
    // The first two differ only in whether the editor exists during the restore; the third selects
    // slot 2 before restoring.
    const Case cases[] = {
        { "editor opened after the restore", false, 0, crossoverPosition, 2 },
        { "editor open during the restore",  true,  0, crossoverPosition, 2 },
        { "another slot chosen before it",   true,  2, stagePosition,     1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        auto restored = std::make_unique<QuadrixFilter> (Edition::effect());
        std::unique_ptr<VarniboxAudioProcessorEditor> view;
        auto open = [&] { view.reset (dynamic_cast<VarniboxAudioProcessorEditor*> (restored->createEditor())); };

        if (c.openDuringRestore)
        {
            open();
            choose (view->getSlotBox(), c.slot + 1);
            // Before the restore the selected node is not yet the mapped one, so the later check
            // sees a real change.
            ASSERT_NE (view->getNodeBox().getSelectedId(), c.position + 1);     // nothing mapped yet
        }

        restored->setStateInformation (session.getData(), (int) session.getSize());

        if (! c.openDuringRestore)
        {
            // The host opens the editor later, once every message of the restore has run.
            pumpMessages (50);
            open();
        }

        ASSERT_NE (view, nullptr);
        // Shown means the node list at ID position + 1 and the parameter list at ID param + 1,
        // e.g. 3 for the crossover's number 2.
        const auto shown = [&] { return view->getNodeBox().getSelectedId() == c.position + 1
                                         && view->getParameterBox().getSelectedId() == c.param + 1; };
        // Waits up to 5 s; on failure it prints the node place and parameter number the lists
        // show.
        EXPECT_TRUE (pumpUntil (shown, 5000)) << "node " << view->getNodeBox().getSelectedId() - 1
                                               << ", parameter " << view->getParameterBox().getSelectedId() - 1;

        // It stays shown once the messages the restore left behind have run.
        pumpMessages (20);
        EXPECT_TRUE (shown());
        EXPECT_EQ (view->getSlotBox().getSelectedId(), c.slot + 1);
        // Displaying the slot must not have written a different mapping.
        EXPECT_EQ (restored->getParameterMapping (c.slot).node, c.position) << "showing it mapped nothing else";

        // Editor before processor, as in TearDown.
        view.reset();
        restored.reset();
    }
}

// Slot index 7 is mapped to node 99, beyond any node; the change message must make the editor
// clear it and give back the default name "param8".
TEST_F (MainEditorTest, AChangeMessageClearsMappingsPastTheLastNode)
{
    openEditor();
    filter->setParameterMapping (7, 99, 1, false);
    filter->sendChangeMessage();
    pumpMessages (50);
    EXPECT_EQ (filter->getParameterMapping (7).node, 0);
    EXPECT_EQ (filter->getParameterMapping (7).param, 0);
    EXPECT_EQ (hostName (7), "param8");
}

TEST_F (MainEditorTest, LearnButtonShowsTheRealModeAndLearnsFromAPlugIn)
{
    const auto description = describeTestPlugin (*filter);
    ASSERT_FALSE (description.name.isEmpty());
    // The test plug-in goes into cell 1/0; its place in the node list is what learn must find.
    auto node = filter->getFilterGraph().addPluginToCell (description, 1, 0);
    ASSERT_NE (node, nullptr);
    const int position = filter->getNodes().indexOf (node.get()) + 1;

    // Learn mode is switched on before the editor exists, so the button must read it from the
    // filter.
    filter->setLearnMode (true);
    openEditor();
    EXPECT_TRUE (editor->getLearnButton().getToggleState()) << "reopened while learning";
    // Each press flips learn mode: off, then on again.
    press (editor->getLearnButton());
    EXPECT_FALSE (filter->isLearnMode());
    press (editor->getLearnButton());
    EXPECT_TRUE (filter->isLearnMode());

    // The plug-in reports a change of its second parameter: the first free slot takes it.
    auto* tone = node->getProcessor()->getParameters()[1];
    tone->beginChangeGesture();
    tone->setValueNotifyingHost (0.3f);
    tone->endChangeGesture();
    // The learned mapping shows up through messages, so this waits up to 3 s for the node list to
    // show the plug-in's ID.
    ASSERT_TRUE (pumpUntil ([&] { return editor->getNodeBox().getSelectedId() == position + 1; }, 3000));
    EXPECT_EQ (filter->getParameterMapping (0).node, position);
    // Number 2 for index 1, in slot 0, the first free one.
    EXPECT_EQ (filter->getParameterMapping (0).param, 2);
    EXPECT_EQ (editor->getParameterBox().getText(), tone->getName (100));

    // Learn off again; the mapped parameter now reaches the host.
    press (editor->getLearnButton());
    EXPECT_FALSE (filter->isLearnMode());
    // With learn off, the node's value reaches host slot 0 to within 1e-6.
    tone->setValueNotifyingHost (0.6f);
    EXPECT_NEAR (hostValue (0), 0.6f, 1.0e-6f);
}

TEST_F (MainEditorTest, OversamplingAndFilterControlsChangeTheGraph)
{
    // Prepared for real time first, so a real-time factor comes into force as soon as it is
    // chosen.
    filter->prepareToPlay (44100.0, 256);
    openEditor();

    // An item's ID is its factor, with off as 1.
    EXPECT_EQ (itemsOf (editor->getRealtimeOversamplingBox()),
               (Items { { "OS: off", 1 }, { "OS: 2x", 2 }, { "OS: 4x", 4 }, { "OS: 8x", 8 }, { "OS: 16x", 16 } }));
    // Seven offline factors, the last at index 6 being 64x.
    EXPECT_EQ (editor->getOfflineOversamplingBox().getNumItems(), 7);
    EXPECT_EQ (editor->getOfflineOversamplingBox().getItemText (6), "OS: 64x");
    EXPECT_EQ (editor->getRealtimeFilterButton().getButtonText(), "IIR");

    // ID 8 is 8x, set and in force at once.
    choose (editor->getRealtimeOversamplingBox(), 8);
    EXPECT_EQ (filter->getRealtimeOversampling(), 8);
    EXPECT_EQ (filter->getFactorInForce(), 8);

    // The button flips real-time filtering from IIR to FIR and shows the new kind.
    press (editor->getRealtimeFilterButton());
    EXPECT_TRUE (filter->getUseRealtimeFIROversampling());
    EXPECT_EQ (editor->getRealtimeFilterButton().getButtonText(), "FIR");

    // Offline settings wait for the next offline preparation.
    choose (editor->getOfflineOversamplingBox(), 64);
    press (editor->getOfflineFilterButton());
    EXPECT_EQ (filter->getOfflineOversampling(), 64);
    EXPECT_TRUE (filter->getUseOfflineFIROversampling());
    EXPECT_EQ (editor->getOfflineFilterButton().getButtonText(), "FIR");
    // The factor in force stays the real-time 8 until offline preparation.
    EXPECT_EQ (filter->getFactorInForce(), 8);

    // Switching to offline and back brings 64, then 8 again, into force; each switch may take up
    // to 10 s of messages.
    filter->setNonRealtime (true);
    EXPECT_TRUE (pumpUntil ([&] { return filter->getFactorInForce() == 64; }, 10000));
    filter->setNonRealtime (false);
    EXPECT_TRUE (pumpUntil ([&] { return filter->getFactorInForce() == 8; }, 10000));

    // A state read shows in the controls.
    juce::MemoryBlock chunk;
    filter->getStateInformation (chunk);
    juce::String why;
    // The current state is read back as XML so single settings can be edited in it.
    auto xml = StateChunk::readDocument (chunk.getData(), chunk.getSize(), why);
    ASSERT_NE (xml, nullptr);
    // Changed settings are written back as a binary state; after the restore's messages the
    // controls must follow them.
    xml->setAttribute ("realtimeOversampling", 2);
    xml->setAttribute ("useRealtimeFIROversampling", 0);
    xml->setAttribute ("offlineOversampling", 16);
    juce::MemoryBlock changed;
    juce::AudioProcessor::copyXmlToBinary (*xml, changed);
    filter->setStateInformation (changed.getData(), (int) changed.getSize());
    pumpMessages (50);
    EXPECT_EQ (editor->getRealtimeOversamplingBox().getSelectedId(), 2);
    EXPECT_EQ (editor->getOfflineOversamplingBox().getSelectedId(), 16);
    EXPECT_EQ (editor->getRealtimeFilterButton().getButtonText(), "IIR");
}

TEST_F (MainEditorTest, ABSwapsCopiesAndSurvivesAStateRoundTrip)
{
    openEditor();
    auto* crossover = filter->getFilterGraph().crossoverNode->getProcessor();
    ASSERT_GT (crossover->getParameters().size(), 0);
    auto* band = crossover->getParameters()[0];
    const float original = band->getValue();

    EXPECT_TRUE (editor->getAButton().getToggleState());
    EXPECT_FALSE (editor->getBButton().getToggleState());

    // The band is moved to the other side of 0.5, so the changed value always differs from the
    // original.
    band->setValueNotifyingHost (original < 0.5f ? 0.9f : 0.1f);
    const float changed = band->getValue();

    // Pressing A while on A swaps to side 1: the buttons flip and the band comes back at its
    // original value, the one stored for the other side.
    press (editor->getAButton());
    EXPECT_EQ (filter->getStateChunk().getCurrentState(), 1);
    EXPECT_FALSE (editor->getAButton().getToggleState());
    EXPECT_TRUE (editor->getBButton().getToggleState());
    // The parameter is looked up again from the graph after each swap before it is read.
    band = filter->getFilterGraph().crossoverNode->getProcessor()->getParameters()[0];
    EXPECT_FLOAT_EQ (band->getValue(), original);

    // Swapping back restores the changed value on side 0.
    press (editor->getBButton());
    EXPECT_EQ (filter->getStateChunk().getCurrentState(), 0);
    EXPECT_TRUE (editor->getAButton().getToggleState());
    band = filter->getFilterGraph().crossoverNode->getProcessor()->getParameters()[0];
    EXPECT_FLOAT_EQ (band->getValue(), changed);

    // "<--->": the stored side is the current state.
    press (editor->getCopyButton());
    // The stored side is compared with a fresh state of the current one.
    juce::MemoryBlock current;
    filter->getStateInformation (current);
    juce::String why;
    auto stored = StateChunk::readDocument (filter->getStateChunk().getStoredState().getData(),
                                            filter->getStateChunk().getStoredState().getSize(), why);
    auto now = StateChunk::readDocument (current.getData(), current.getSize(), why);
    ASSERT_NE (stored, nullptr);
    ASSERT_NE (now, nullptr);
    // pluginTime and storedState are removed from both documents before comparing, so only the
    // other settings must match; attribute order counts.
    for (auto* doc : { stored.get(), now.get() })
    {
        doc->removeAttribute ("pluginTime");
        doc->removeAttribute ("storedState");
    }
    EXPECT_TRUE (stored->isEquivalentTo (now.get(), false));

    // On side B, the session is saved and restored into a new instance with its editor.
    band->setValueNotifyingHost (original);
    press (editor->getAButton());
    ASSERT_EQ (filter->getStateChunk().getCurrentState(), 1);
    juce::MemoryBlock session;
    filter->getStateInformation (session);
    // The editor goes before the session is restored into a new instance.
    editor.reset();

    auto restored = std::make_unique<QuadrixFilter> (Edition::effect());
    restored->setStateInformation (session.getData(), (int) session.getSize());
    std::unique_ptr<juce::AudioProcessorEditor> restoredEditor (restored->createEditor());
    auto& e = dynamic_cast<VarniboxAudioProcessorEditor&> (*restoredEditor);
    EXPECT_FALSE (e.getAButton().getToggleState());
    EXPECT_TRUE (e.getBButton().getToggleState());

    auto bandOf = [&] { return restored->getFilterGraph().crossoverNode->getProcessor()->getParameters()[0]->getValue(); };
    // Side B holds the changed value; swapping back restores the original, which the session kept
    // as the stored side.
    EXPECT_FLOAT_EQ (bandOf(), changed);
    press (e.getBButton());
    EXPECT_FLOAT_EQ (bandOf(), original);
    EXPECT_TRUE (e.getAButton().getToggleState());

    restoredEditor.reset();
    restored.reset();
}

TEST_F (MainEditorTest, LoadingFilesIntoACell)
{
    openEditor();
    const auto before = filter->getFilterGraph().getCellNodeId (2, 1);

    // Nothing in the file the matrix hands over: the message, and the cell keeps its node.
    ASSERT_TRUE (editor->getMatrixView().onPluginFilesChosen != nullptr);
    // A file that does not exist at cell 2/1: exactly one "Load failed" alert and the cell keeps
    // its node.
    editor->getMatrixView().onPluginFilesChosen ({ testHome().getChildFile ("missing.vst3").getFullPathName() }, 2, 1);
    pumpMessages (100);
    EXPECT_EQ (alertsTitled ("Load failed").size(), 1);
    EXPECT_EQ (filter->getFilterGraph().getCellNodeId (2, 1), before);
    dismissAlerts();

    // A folder scan's scanner in the processor's list is left alone.
    std::atomic<int> folderScannerGone { 0 };
    // The known list's own scanner, counting its destruction; it must survive both loads and go
    // only when replaced with null, making the count 1.
    filter->getKnownPluginList().setCustomScanner (std::make_unique<FakeWorkerScanner> (juce::Array<juce::PluginDescription>(),
                                                                                        nullptr, &folderScannerGone));

    // In process: the test plug-in goes into the cell and joins the known list.
    const auto path = buildArtefact (VARNIBOX_ARTEFACT_VbxTestMultiParam_VST3).getFullPathName();
    // With no worker factory set yet, the test plug-in is loaded into cell 2/1; the wait allows up
    // to 10 s.
    editor->addDroppedPluginFiles ({ path }, 2, 1);
    ASSERT_TRUE (pumpUntil ([&] { return filter->getFilterGraph().getCellNodeId (2, 1) != before; }, 10000));
    auto inCell = filter->getNodeForId (filter->getFilterGraph().getCellNodeId (2, 1));
    ASSERT_NE (inCell, nullptr);
    EXPECT_EQ (inCell->getProcessor()->getName(), "VbxTestMultiParam");
    // The known list now holds one type, the one just loaded.
    EXPECT_EQ (filter->getKnownPluginList().getNumTypes(), 1);
    EXPECT_EQ (folderScannerGone.load(), 0);

    // Through the worker: asked on the pool thread, never on the message thread.
    const auto description = describeTestPlugin (*filter);
    std::atomic<bool> askedOnMessageThread { true };
    // Each inspection gets a new scanner that answers with the test plug-in; the flag starts true,
    // so a scanner never asked also fails the check below.
    editor->setWorkerScannerFactory ([&]
    {
        return std::make_unique<FakeWorkerScanner> (juce::Array<juce::PluginDescription> { description },
                                                    &askedOnMessageThread, nullptr);
    });
    // A different cell, 0/5, so its change can only come from this load.
    const auto previous = filter->getFilterGraph().getCellNodeId (0, 5);
    editor->addDroppedPluginFiles ({ path }, 0, 5);
    ASSERT_TRUE (pumpUntil ([&] { return filter->getFilterGraph().getCellNodeId (0, 5) != previous; }, 10000));
    EXPECT_FALSE (askedOnMessageThread.load());
    EXPECT_EQ (folderScannerGone.load(), 0);

    filter->getKnownPluginList().setCustomScanner (nullptr);
    EXPECT_EQ (folderScannerGone.load(), 1);
}

// A file holding seven plug-in types: the first five go into the cell one after another, each
// replacing the one before; all seven join the known list.
TEST_F (MainEditorTest, AFileWithSevenTypesInsertsTheFirstFive)
{
    // The format manager takes the fake format; each of its seven types is named T1 to T7 with
    // unique IDs 101 to 107.
    auto* fake = new FakeFormat();
    filter->getFormatManager().addFormat (fake);
    juce::Array<juce::PluginDescription> seven;
    for (int i = 1; i <= 7; ++i)
    {
        FakeConfig c { "T" + juce::String (i) };
        c.uniqueId = 100 + i;
        seven.add (fake->add (c));
    }

    openEditor();
    // Every inspection answers with all seven types for the one dropped file.
    editor->setWorkerScannerFactory ([&] { return std::make_unique<FakeWorkerScanner> (seven, nullptr, nullptr); });
    auto& doc = filter->getFilterGraph();
    const auto nameInCell = [&]
    {
        auto* n = filter->getNodeForId (doc.getCellNodeId (2, 3));
        return n != nullptr ? n->getProcessor()->getName() : juce::String();
    };

    editor->addDroppedPluginFiles ({ buildArtefact (VARNIBOX_ARTEFACT_VbxTestMultiParam_VST3).getFullPathName() }, 2, 3);
    // T5 shows once five types went into cell 2/3, each replacing the last.
    ASSERT_TRUE (pumpUntil ([&] { return nameInCell() == "T5"; }, 10000));
    // More messages are run so any sixth or seventh insertion would also show.
    pumpMessages (100);

    // Only five instances were made, and only one T node is left in the network, the last one
    // inserted.
    EXPECT_EQ (fake->creations, 5);
    EXPECT_EQ (nameInCell(), "T5");
    int inNetwork = 0;
    for (auto* n : filter->getNodes())
        inNetwork += n->getProcessor()->getName().startsWith ("T") ? 1 : 0;
    EXPECT_EQ (inNetwork, 1);

    int known = 0;
    // All seven types joined the known list under the format name "Fake", with no failure
    // reported.
    for (const auto& d : filter->getKnownPluginList().getTypes())
        known += d.pluginFormatName == "Fake" ? 1 : 0;
    EXPECT_EQ (known, 7);
    EXPECT_TRUE (alertsTitled ("Load failed").isEmpty());
}

// The host may close the editor while a worker inspects dropped files: the inspection is
// told to stop, the editor goes at once, and nothing is inserted or reported afterwards.
TEST_F (MainEditorTest, ClosingTheEditorWhileAnInspectionRunsStopsIt)
{
    openEditor();
    std::atomic<bool> entered { false };
    std::atomic<int> destroyed { 0 };
    // The scanner holds the inspection until its job is told to stop, or for 20 s.
    editor->setWorkerScannerFactory ([&] { return std::make_unique<HeldWorkerScanner> (entered, destroyed); });

    const auto before = filter->getFilterGraph().getCellNodeId (1, 1);
    editor->addDroppedPluginFiles ({ buildArtefact (VARNIBOX_ARTEFACT_VbxTestMultiParam_VST3).getFullPathName() }, 1, 1);
    // Up to 5 s for the worker to be inside the scanner, so the editor closes during the
    // inspection.
    ASSERT_TRUE (pumpUntil ([&] { return entered.load(); }, 5000));
    EXPECT_TRUE (editor->isInspectingFiles());

    // Destroying the editor must take under 5 s, well below the scanner's own 20 s limit, so the
    // job was told to stop.
    const auto start = juce::Time::getMillisecondCounter();
    editor.reset();
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 5000u);

    // Up to 3 s for the scanner to be destroyed; 1 means on the message thread.
    ASSERT_TRUE (pumpUntil ([&] { return destroyed.load() != 0; }, 3000));
    EXPECT_EQ (destroyed.load(), 1) << "the worker's scanner ends on the message thread";
    pumpMessages (100);
    EXPECT_TRUE (alertsTitled ("Load failed").isEmpty());
    // No alert and the cell keeps its node once the remaining messages ran.
    EXPECT_EQ (filter->getFilterGraph().getCellNodeId (1, 1), before);
}

TEST_F (MainEditorTest, LayoutKeepsTheTopBarInsideAndTheSizeInTheState)
{
    openEditor();
    EXPECT_EQ (editor->getWidth(), 1100);
    EXPECT_EQ (editor->getHeight(), 720);
    EXPECT_EQ (filter->getLastUIWidth(), 1100);
    EXPECT_EQ (filter->getLastUIHeight(), 720);

    // The tabs take the left 250 pixels at full height; the matrix and, below it, the keyboard
    // fill the rest under a 30-pixel top bar, 620 + 70 reaching 720.
    EXPECT_EQ (editor->getMatrixView().getBounds(), juce::Rectangle<int> (250, 30, 850, 620));
    EXPECT_EQ (editor->getKeyboard().getBounds(), juce::Rectangle<int> (250, 650, 850, 70));
    EXPECT_EQ (editor->getTabs().getBounds(), juce::Rectangle<int> (0, 0, 250, 720));
    EXPECT_EQ (editor->getTabs().getTabNames(), juce::StringArray ("Plugin library", "User presets"));
    ASSERT_NE (editor->getPluginList(), nullptr);
    EXPECT_EQ (editor->getTabs().getTabContentComponent (0), static_cast<juce::Component*> (editor->getPluginList()));
    EXPECT_EQ (editor->getTabs().getTabContentComponent (1), static_cast<juce::Component*> (&editor->getPresetsView()));
    // The matrix shares the editor's look and feel, a MyLookAndFeel.
    EXPECT_EQ (&editor->getMatrixView().getLookAndFeel(), &editor->getLookAndFeel());
    EXPECT_NE (dynamic_cast<MyLookAndFeel*> (&editor->getLookAndFeel()), nullptr);

    juce::Component* bar[] = { &editor->getSlotBox(), &editor->getNodeBox(), &editor->getParameterBox(),
                               &editor->getLearnButton(), &editor->getRealtimeOversamplingBox(),
                               &editor->getRealtimeFilterButton(), &editor->getOfflineOversamplingBox(),
                               &editor->getOfflineFilterButton(), &editor->getAButton(), &editor->getCopyButton(),
                               &editor->getBButton() };
    // Controls run left to right inside x 250 to 1100 and never overlap the one before.
    for (size_t i = 0; i < std::size (bar); ++i)
    {
        EXPECT_GE (bar[i]->getX(), 250) << i;
        EXPECT_LE (bar[i]->getRight(), 1100) << i;
        if (i > 0)
        {
            EXPECT_LE (bar[i - 1]->getRight(), bar[i]->getX()) << i;
        }
    }

    // Each control's place and size in the top bar: the gap after the one before it (texts
    // painted in between take their width in a plain 12-pixel font, rounded up), its width.
    const auto textWidth = [] (const char* t) { return (int) std::ceil (juce::Font (12.0f).getStringWidthFloat (t)); };
    struct Place { const char* what; int gap; int width; };
    const Place places[] = {
        { "slot list",          textWidth ("Parameter map: ") + 255, 80 },     // from the editor's left edge
        { "node list",          1,                                   80 },
        { "parameter list",     1,                                   80 },
        { "Learn",              5,                                   textWidth ("Learn") + 5 },
        { "real-time list",     textWidth ("Realtime OS: ") + 15,    65 },
        { "real-time filter",   3,                                   40 },
        { "offline list",       textWidth ("Offline OS: ") + 6,      65 },
        { "offline filter",     3,                                   40 },
        { "A",                  9,                                   20 },
        { "<--->",              3,                                   45 },
        { "B",                  3,                                   20 },
    };
    // Keeps the places table and the controls list the same length.
    static_assert (std::size (places) == std::size (bar));
    // Each control must sit at y 5, 20 high, its gap past the right edge of the one before.
    int right = 0;
    for (size_t i = 0; i < std::size (bar); ++i)
    {
        EXPECT_EQ (bar[i]->getBounds(), juce::Rectangle<int> (right + places[i].gap, 5, places[i].width, 20)) << places[i].what;
        right = bar[i]->getRight();
    }

    juce::MemoryBlock chunk;
    filter->getStateInformation (chunk);
    juce::String why;
    auto xml = StateChunk::readDocument (chunk.getData(), chunk.getSize(), why);
    ASSERT_NE (xml, nullptr);
    // The state carries the editor's height, 720.
    EXPECT_EQ (xml->getIntAttribute ("lastUIHeight"), 720);

    // Top-bar gaps paint black.
    const auto image = editor->createComponentSnapshot ({ 0, 0, 1100, 30 });
    EXPECT_EQ (image.getPixelAt (editor->getBButton().getRight() + 2, 15).getARGB(), 0xff000000u);
}

TEST_F (MainEditorTest, ChangeMessagesAnnounceLatencyOnlyWhenItMoved)
{
    openEditor();
    host.latencyNotices = 0;
    // Three change messages with no latency change must bring no latency notice.
    for (int i = 0; i < 3; ++i)
    {
        filter->sendChangeMessage();
        pumpMessages (30);
    }
    EXPECT_EQ (host.latencyNotices, 0);

    filter->setFixedLatency (123);                 // tells the host itself, once
    // The notice the fixed latency sends itself is counted out, so later change messages may add
    // at most one.
    const int afterFixed = host.latencyNotices;
    filter->sendChangeMessage();
    pumpMessages (30);
    filter->sendChangeMessage();
    pumpMessages (30);
    EXPECT_LE (host.latencyNotices - afterFixed, 1);
}

TEST_F (MainEditorTest, OpensAndClosesRepeatedly)
{
    for (int i = 0; i < 8; ++i)
    {
        std::unique_ptr<juce::AudioProcessorEditor> e (filter->createEditor());
        e->addToDesktop (0);
        e->setVisible (true);
        auto& main = dynamic_cast<VarniboxAudioProcessorEditor&> (*e);
        // Rounds alternate between the two tabs, and each opens a rename dialog the editor must
        // take with it when destroyed.
        main.getTabs().setCurrentTabIndex (i % 2);
        main.getPresetsView().showRenameDialog ("Blank state");
        filter->sendChangeMessage();
        pumpMessages (20);
        e.reset();
        pumpMessages (20);
    }

    // No rename alert is left after eight rounds, and the first preset keeps the name "Blank
    // state".
    EXPECT_TRUE (alertsTitled ("Rename preset").isEmpty());
    EXPECT_EQ (filter->getStoredPresets()->getChildElement (0)->getStringAttribute ("name"), "Blank state");
}

/** A window of another program, as a host makes one to embed an editor in: a plain X window
    on a connection of its own, which notes the space bars sent to it. */
class ForeignHostWindow
{
public:
    // Xlib is loaded at run time; without it, or without a display, mapped stays false and the
    // test skips.
    ForeignHostWindow()
    {
        auto* x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);

        if (x11 == nullptr)
            return;

        // Casts each symbol to the type of the member it fills.
        const auto load = [x11] (auto& f, const char* name) { f = reinterpret_cast<std::remove_reference_t<decltype (f)>> (dlsym (x11, name)); };
        load (openDisplay, "XOpenDisplay");
        load (closeDisplay, "XCloseDisplay");
        load (rootWindow, "XDefaultRootWindow");
        load (createWindow, "XCreateSimpleWindow");
        load (destroyWindow, "XDestroyWindow");
        load (selectInput, "XSelectInput");
        load (mapWindow, "XMapWindow");
        load (sync, "XSync");
        load (pending, "XPending");
        load (nextEvent, "XNextEvent");
        load (lookupKeysym, "XLookupKeysym");

        // Without a display connection the constructor stops here, leaving the window unmapped.
        if (lookupKeysym == nullptr || (display = openDisplay (nullptr)) == nullptr)
            return;

        // A 1200 x 800 window at the root's origin with no border.
        window = createWindow (display, rootWindow (display), 0, 0, 1200, 800, 0, 0, 0);
        // Key and structure events are selected, so key presses and the MapNotify waited for below
        // arrive.
        selectInput (display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        mapWindow (display, window);
        // Flushes the requests before waiting for the window to be mapped, up to 5 s.
        sync (display, False);
        mapped = waitFor ([] (const XEvent& e) { return e.type == MapNotify; });
    }

    ~ForeignHostWindow()
    {
        // Only an opened display has a window and connection to release.
        if (display != nullptr)
        {
            destroyWindow (display, window);
            closeDisplay (display);
        }
    }

    bool isOnScreen() const    { return mapped; }
    ::Window handle() const    { return window; }

    /** Space bars pressed in this window since the last call, until a second passes without
        a key. */
    int spacesPressed()
    {
        // Every key event restarts the one-second wait; only presses of the space key are counted.
        int spaces = 0;

        while (waitFor ([] (const XEvent& e) { return e.type == xKeyPress || e.type == KeyRelease; }, 1000))
            spaces += lastWasSpace ? 1 : 0;

        return spaces;
    }

private:
    // Xlib's KeyPress event type, spelled out because its macro was undefined to free the name for
    // juce::KeyPress.
    static constexpr int xKeyPress = 2;

    template <typename Match>
    bool waitFor (Match match, int timeoutMs = 5000)
    {
        // The wait ends at this deadline, or as soon as an event matches.
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (juce::Time::getMillisecondCounter() < end)
        {
            // Drains all pending events, updating lastWasSpace for each, so after a match it
            // describes the matching event.
            while (pending (display) > 0)
            {
                XEvent e {};
                nextEvent (display, &e);
                // Index 0 reads the unshifted keysym of the key.
                lastWasSpace = e.type == xKeyPress && lookupKeysym (&e.xkey, 0) == XK_space;

                if (match (e))
                    return true;
            }

            // Runs JUCE's message loop for 10 ms between polls, so the editor keeps handling its
            // own messages during the wait.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }

        return false;
    }

    Display* (*openDisplay) (const char*) = nullptr;
    int (*closeDisplay) (Display*) = nullptr;
    ::Window (*rootWindow) (Display*) = nullptr;
    ::Window (*createWindow) (Display*, ::Window, int, int, unsigned, unsigned, unsigned, unsigned long, unsigned long) = nullptr;
    int (*destroyWindow) (Display*, ::Window) = nullptr;
    int (*selectInput) (Display*, ::Window, long) = nullptr;
    int (*mapWindow) (Display*, ::Window) = nullptr;
    int (*sync) (Display*, Bool) = nullptr;
    int (*pending) (Display*) = nullptr;
    int (*nextEvent) (Display*, XEvent*) = nullptr;
    KeySym (*lookupKeysym) (XKeyEvent*, int) = nullptr;

    // Stays null when no display opened, which the destructor relies on.
    Display* display = nullptr;
    ::Window window = 0;
    bool mapped = false, lastWasSpace = false;
};

// Embedded in a host's window, the editor passes a bare space bar that none of its controls
// used on to that window, once; other keys stay. A window of its own has no host to pass
// it to.
TEST_F (MainEditorTest, SpaceBarGoesOnToTheHostWindowAroundTheEditor)
{
    // This window shadows the fixture's host view inside the test.
    ForeignHostWindow host;

    if (! host.isOnScreen())
        GTEST_SKIP() << "needs libX11 and an X display";

    openEditor();
    // The editor is embedded in the foreign window through its native handle, as a host does.
    editor->addToDesktop (0, (void*) host.handle());
    editor->setVisible (true);
    pumpMessages (100);

    struct Case { juce::KeyPress key; bool passedOn; };
    // Only the bare space bar is passed on: keyPressed returns true and the window sees one space;
    // shifted or controlled spaces and "a" return false with none arriving.
    const Case cases[] = {
        { juce::KeyPress (juce::KeyPress::spaceKey), true },
        { juce::KeyPress (juce::KeyPress::spaceKey, juce::ModifierKeys::shiftModifier, 0), false },
        { juce::KeyPress (juce::KeyPress::spaceKey, juce::ModifierKeys::ctrlModifier, 0), false },
        { juce::KeyPress ('a'), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.key.getTextDescription());
        EXPECT_EQ (editor->keyPressed (c.key), c.passedOn);
        EXPECT_EQ (host.spacesPressed(), c.passedOn ? 1 : 0);
    }

    // Moved into a temporary window of its own, the editor has no host window, so a space returns
    // false and nothing reaches the foreign window.
    editor->removeFromDesktop();
    editor->addToDesktop (juce::ComponentPeer::windowIsTemporary);
    pumpMessages (100);
    EXPECT_FALSE (editor->keyPressed (juce::KeyPress (juce::KeyPress::spaceKey)));
    EXPECT_EQ (host.spacesPressed(), 0);
}

} // namespace
} // namespace varnibox::test
