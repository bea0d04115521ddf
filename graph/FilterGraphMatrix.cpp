// The matrix of the graph document: cells, their routing descriptions and wiring.

#include "graph/FilterGraph.h"

#include "base/CheckedBase64.h"
#include "graph/InternalPluginFormat.h"

namespace varnibox
{

namespace
{
    using Connection = AudioProcessorGraph::Connection;
    using NodeID = AudioProcessorGraph::NodeID;

    // The pseudo-channel index that graph connections use for MIDI instead of audio.
    constexpr int midiChannel = AudioProcessorGraph::midiChannelIndex;

    // Takes the channel count of bus 0 in the given direction, or 0 when the processor has no bus
    // that way, so a node without a main bus gets no audio wires.
    int mainBusChannels (const juce::AudioProcessor& p, bool isInput)
    {
        return p.getBusCount (isInput) > 0 ? p.getChannelCountOfBus (isInput, 0) : 0;
    }

    // The child's tag follows the parent: "input" under an INPUTS list and "output" otherwise, so
    // one helper fills both description lists. The element is returned so callers can add their
    // own attributes.
    juce::XmlElement& addRoute (juce::XmlElement& parent, const juce::String& type)
    {
        auto* e = parent.createNewChildElement (parent.hasTagName ("INPUTS") ? "input" : "output");
        e->setAttribute ("type", type);
        return *e;
    }

    // The row and column written here are read back by connectFromDescriptions and removeCellNode
    // to find the neighbouring cell.
    void addMatrixRoute (juce::XmlElement& parent, int row, int column)
    {
        auto& e = addRoute (parent, "matrix");
        e.setAttribute ("row", row);
        e.setAttribute ("column", column);
    }
}

//==============================================================================
void FilterGraph::connectCellPair (NodeID sourceId, NodeID destinationId, int s)
{
    // Wires the main audio outputs of sourceId, starting at channel s, into the main inputs of
    // destinationId. It adapts between mono and stereo and never uses more than two channels. If
    // either ID names no node in the graph, it returns without wiring anything, so the default
    // NodeID that the lambdas in connectFromDescriptions return for a bad index is harmless here.
    auto* source = graph.getNodeForId (sourceId);
    auto* destination = graph.getNodeForId (destinationId);

    if (source == nullptr || destination == nullptr)
        return;

    const int nOut = source->getProcessor() != nullptr ? mainBusChannels (*source->getProcessor(), false) : 0;
    const int nIn  = destination->getProcessor() != nullptr ? mainBusChannels (*destination->getProcessor(), true) : 0;
    // Counts the source channels from s onward. For example, a source with 8 outputs and s = 6
    // leaves 2, and a stereo source with s = 0 also leaves 2.
    const int available = nOut - s;

    auto connect = [&] (int from, int to) { graph.addConnection ({ { sourceId, from }, { destinationId, to } }); };

    // A mono remainder feeding a multi-channel input is copied to inputs 0 and 1, so both sides of
    // a stereo destination hear it.
    if (available == 1 && nIn > 1)
    {
        connect (s, 0);
        connect (s, 1);
        return;
    }

    // Two or more channels into a mono input: channels s and s + 1 both land on input 0, where the
    // graph sums them.
    if (available > 1 && nIn == 1)
    {
        connect (s, 0);
        connect (s + 1, 0);
        return;
    }

    // One-to-one pairing, capped at two. With nOut = 2, nIn = 2 and s = 0 this gives 0→0 and 1→1.
    // When s is at or past the source's channel count, available is 0 or less and no audio is
    // wired.
    for (int i = 0; i < juce::jmin (available, 2); ++i)
        connect (s + i, i);

    // The destination takes its MIDI from the cell before it rather than from the MIDI input.
    if (source->getProcessor() != nullptr && source->getProcessor()->producesMidi())
    {
        connect (midiChannel, midiChannel);

        // The pointer is only trusted when the graph still maps its ID back to this very node.
        // Otherwise the connection removed could belong to an unrelated node that reuses the ID.
        if (midiInputNode != nullptr && graph.getNodeForId (midiInputNode->nodeID) == midiInputNode.get())
            graph.removeConnection ({ { midiInputNode->nodeID, midiChannel }, { destinationId, midiChannel } });
    }
}

void FilterGraph::resetCellDescriptions()
{
    // The tag names matter: addRoute picks "input" or "output" children from them.
    for (int i = 0; i < numCells; ++i)
    {
        cellInputs[(size_t) i] = std::make_unique<juce::XmlElement> ("INPUTS");
        cellOutputs[(size_t) i] = std::make_unique<juce::XmlElement> ("OUTPUTS");
    }
}

// Writes each cell's descriptions and wires the graph in the same pass, so the descriptions always
// mirror the audio wiring. Signal path: audio input, then column 0 top to bottom, then the
// crossover. Columns 1–4 each start on their own crossover channel pair and end in one
// vol/pan/mute stage. All four stages feed cell (0,5), and column 5 runs down to the audio output.
void FilterGraph::buildMatrixRouting()
{
    // Written afresh every time: a restore must not pile up a second copy of each route.
    resetCellDescriptions();

    // These helpers index the flattened cell arrays through cellIndex and assume row and column
    // are in range.
    auto in   = [this] (int r, int c) -> juce::XmlElement& { return *cellInputs[(size_t) cellIndex (r, c)]; };
    auto out  = [this] (int r, int c) -> juce::XmlElement& { return *cellOutputs[(size_t) cellIndex (r, c)]; };
    auto cell = [this] (int r, int c)                      { return getCellNodeId (r, c); };

    // Each link gets a description at both ends: an input on the lower cell and an output on the
    // upper one. removeCellNode and connectFromDescriptions can therefore start from either side.
    auto chainColumn = [&] (int c)
    {
        for (int r = 1; r < numRows; ++r)
        {
            addMatrixRoute (in (r, c), r - 1, c);
            addMatrixRoute (out (r - 1, c), r, c);
            connectCellPair (cell (r - 1, c), cell (r, c), 0);
        }
    };

    addRoute (in (0, 0), "inputNode");
    connectCellPair (idOf (audioInputNode), cell (0, 0), 0);

    chainColumn (0);

    // Row 3 is treated as the bottom cell of a column here and below.
    addRoute (out (3, 0), "crossover");
    connectCellPair (cell (3, 0), idOf (crossoverNode), 0);

    for (int c = 1; c <= 4; ++c)
    {
        // Column c takes crossover channels from 2 * (c - 1): columns 1, 2, 3 and 4 start at 0, 2,
        // 4 and 6.
        addRoute (in (0, c), "crossover").setAttribute ("startChan", 2 * (c - 1));
        connectCellPair (idOf (crossoverNode), cell (0, c), 2 * (c - 1));
    }

    for (int c = 1; c <= 4; ++c)
        chainColumn (c);

    for (int c = 1; c <= 4; ++c)
    {
        addRoute (out (3, c), "volPanMute").setAttribute ("index", c - 1);
        connectCellPair (cell (3, c), idOf (volPanMuteNodes[(size_t) c - 1]), 0);
    }

    for (int k = 0; k < 4; ++k)
    {
        // Cell (0,5) gets four input routes, one per stage, and all four feed the same inputs,
        // where the graph sums them.
        addRoute (in (0, 5), "volPanMute").setAttribute ("index", k);
        connectCellPair (idOf (volPanMuteNodes[(size_t) k]), cell (0, 5), 0);
    }

    chainColumn (5);

    addRoute (out (3, 5), "outputNode");
    connectCellPair (cell (3, 5), idOf (audioOutputNode), 0);
}

//==============================================================================
FilterGraph::Node::Ptr FilterGraph::addBuiltInAtPosition (const juce::String& name, juce::Point<double> position)
{
    auto instance = createInternalInstance (name);
    // A null instance carries this message into insertNodeAtPosition, which reports it and returns
    // null.
    const juce::String error (instance == nullptr ? "Invalid internal plugin name" : "");
    return insertNodeAtPosition (std::move (instance), error, position);
}

void FilterGraph::createDefaultGraph()
{
    clear();

    // Forgets the document file so the fresh network is not tied to an earlier one.
    if (getFile() != juce::File())
        setFile ({});

    // Detached while the network is built, so the many node and connection changes below do not
    // reach this object's change callback. It is attached again at the end.
    graph.removeChangeListener (this);

    // Nothing of an earlier network may survive: IDs restart at 1, so a stale cell ID
    // would name some new node, and a stale description would wire the placeholders.
    cellNodeIds.fill (0);
    for (auto& e : cellInputs)  e.reset();
    for (auto& e : cellOutputs) e.reset();
    // Non-synth editions keep both MIDI nodes null; connectMidiForInstrument and connectCellPair
    // test for that.
    midiInputNode = midiOutputNode = nullptr;

    audioInputNode  = addBuiltInAtPosition ("Audio Input",  { 0.0, 0.0 });
    crossoverNode   = addBuiltInAtPosition ("Crossover",    { 0.5, 0.0 });
    audioOutputNode = addBuiltInAtPosition ("Audio Output", { 1.0, 1.0 });

    for (auto& stage : volPanMuteNodes)
        stage = addBuiltInAtPosition ("VolPanAndMutePlugin", { 0.0, 0.0 });

    if (edition.isSynth)
    {
        midiInputNode  = addBuiltInAtPosition ("MIDI Input",  { 0.1, 0.1 });
        midiOutputNode = addBuiltInAtPosition ("MIDI Output", { 0.1, 0.9 });
    }

    for (int column = 0; column < numColumns; ++column)
    {
        for (int row = 0; row < numRows; ++row)
        {
            // The cell's description lists were just reset to null, so connectFromDescriptions
            // returns early and this insert wires nothing. buildMatrixRouting does all the wiring
            // afterwards.
            insertNodeIntoCell (createInternalInstance ("BypassPlugin"), "Invalid internal plugin name", row, column, nullptr);
            cellInputs[(size_t) cellIndex (row, column)]  = std::make_unique<juce::XmlElement> ("INPUTS");
            cellOutputs[(size_t) cellIndex (row, column)] = std::make_unique<juce::XmlElement> ("OUTPUTS");
        }
    }

    buildMatrixRouting();
    // The freshly built default network counts as unmodified.
    setChangedFlag (false);

    // The listener is added on the message thread, or under a MessageManagerLock from any other
    // thread. If the lock cannot be gained, the graph stays without the listener.
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        graph.addChangeListener (this);
    }
    else
    {
        const juce::MessageManagerLock lock;

        if (lock.lockWasGained())
            graph.addChangeListener (this);
    }
}

//==============================================================================
int FilterGraph::positionOf (NodeID id) const
{
    // Returns the 1-based position of the node in the graph's node list, or 0 when no node has
    // this ID. For example, the third node gives 3.
    const auto& nodes = graph.getNodes();

    for (int i = 0; i < nodes.size(); ++i)
        if (nodes.getUnchecked (i)->nodeID == id)
            return i + 1;

    return 0;
}

void FilterGraph::attachToHost (juce::AudioProcessor& processor)
{
    // Without a host there is no listener to register.
    if (host == nullptr)
        return;

    if (auto* listener = host->getNodeListener())
        processor.addListener (listener);
}

void FilterGraph::resetBypass (Node& node)
{
    node.setBypassed (false);
}

void FilterGraph::applyProgramAndState (juce::AudioProcessor& processor, const juce::XmlElement& nodeXml)
{
    // Program 0 is assumed when the attribute is missing, and a negative value leaves the current
    // program alone.
    const int program = nodeXml.getIntAttribute ("program", 0);

    if (program >= 0)
        processor.setCurrentProgram (program);

    if (auto* state = nodeXml.getChildByName ("STATE"))
    {
        juce::MemoryBlock block;
        // On a decoding failure the processor keeps whatever state it already had, and only a log
        // line records the loss.
        const auto result = CheckedBase64::decode (state->getAllSubText(), block);

        if (result.wasOk())
            processor.setStateInformation (block.getData(), (int) block.getSize());
        else
            juce::Logger::writeToLog ("Ignored the state of \"" + processor.getName() + "\": " + result.getErrorMessage());
    }
}

FilterGraph::Node::Ptr FilterGraph::insertNodeIntoCell (std::unique_ptr<juce::AudioProcessor> instance, const juce::String& error,
                                                        int row, int column, const juce::XmlElement* nodeXml)
{
    if (instance == nullptr)
    {
        reportError (TRANS ("Couldn't create plugin"), error);
        return nullptr;
    }

    // Out-of-range cells trip an assertion in debug builds and are refused in all builds.
    if (! juce::isPositiveAndBelow (row, numRows) || ! juce::isPositiveAndBelow (column, numColumns))
    {
        jassertfalse;
        return nullptr;
    }

    const int i = cellIndex (row, column);
    instance->enableAllBuses();

    // Recorded before removeCellNode, which reports a position only when it actually removes a
    // node.
    const bool cellHadNode = graph.getNodeForId (NodeID (cellNodeIds[(size_t) i])) != nullptr;
    removeCellNode (row, column);

    // The new node will be appended where no node was: mappings left pointing there would
    // suddenly drive it. (A removed node was already reported by removeCellNode.)
    if (! cellHadNode && host != nullptr)
        host->nodePositionVacated (graph.getNumNodes() + 1, false);

    auto* processor = instance.get();
    auto node = graph.addNode (std::move (instance));

    if (node == nullptr)
        return nullptr;

    // Every node shares the host's play head, or none when there is no host.
    processor->setPlayHead (host != nullptr ? host->getNodePlayHead() : nullptr);
    node->properties.set ("row", row);
    node->properties.set ("column", column);
    // The cell's ID is recorded before wiring, because connectFromDescriptions looks up neighbours
    // by cell.
    cellNodeIds[(size_t) i] = node->nodeID.uid;

    resetBypass (*node);

    if (nodeXml != nullptr)
    {
        // A node moved or copied from another cell keeps its settings.
        applyProgramAndState (*processor, *nodeXml);
        // The send amount is clamped to 0..1, and 1 (fully processed) is used when the attribute
        // is missing.
        node->properties.set ("sendAmount", juce::jlimit (0.0, 1.0, nodeXml->getDoubleAttribute ("sendAmount", 1.0)));
        node->setBypassed (nodeXml->getBoolAttribute ("bypass"));
    }

    // Only now: the bypass reset and the state above are not the user's changes.
    attachToHost (*processor);

    // Set by connectFromDescriptions when a matrix neighbour feeding this cell is a MIDI effect.
    // That neighbour then supplies MIDI, so the MIDI input is not wired in as well.
    bool midiEffectFeeds = false;
    connectFromDescriptions (node->nodeID, i, midiEffectFeeds);
    connectMidiForInstrument (node->nodeID, *processor, midiEffectFeeds);

    changed();
    return node;
}

void FilterGraph::connectFromDescriptions (NodeID newNode, int i, bool& midiEffectFeeds)
{
    // Both lists must exist. During createDefaultGraph they are null while cells are first filled,
    // so nothing is wired then.
    auto* inputs = cellInputs[(size_t) i].get();
    auto* outputs = cellOutputs[(size_t) i].get();

    if (inputs == nullptr || outputs == nullptr)
        return;

    auto stage = [this] (const juce::XmlElement& e)
    {
        // An index outside 0..3 yields a default ID, which names no node, so connectCellPair
        // ignores it.
        const int index = e.getIntAttribute ("index");
        return juce::isPositiveAndBelow (index, 4) ? idOf (volPanMuteNodes[(size_t) index]) : NodeID();
    };

    auto cellAt = [this] (const juce::XmlElement& e)
    {
        // A cell outside the matrix likewise yields a default ID and is skipped by
        // connectCellPair.
        const int r = e.getIntAttribute ("row"), c = e.getIntAttribute ("column");
        return juce::isPositiveAndBelow (r, numRows) && juce::isPositiveAndBelow (c, numColumns) ? getCellNodeId (r, c) : NodeID();
    };

    for (auto* e : inputs->getChildIterator())
    {
        const auto type = e->getStringAttribute ("type");

        if (type == "inputNode")
            connectCellPair (idOf (audioInputNode), newNode, 0);
        else if (type == "crossover")
            connectCellPair (idOf (crossoverNode), newNode, e->getIntAttribute ("startChan"));
        else if (type == "volPanMute")
            connectCellPair (stage (*e), newNode, 0);
        else if (type == "matrix")
        {
            const auto source = cellAt (*e);
            connectCellPair (source, newNode, 0);

            if (auto* sourceNode = graph.getNodeForId (source))
                if (auto* p = sourceNode->getProcessor())
                    if (p->isMidiEffect())
                        midiEffectFeeds = true;
        }
    }

    for (auto* e : outputs->getChildIterator())
    {
        const auto type = e->getStringAttribute ("type");

        if (type == "outputNode")
            connectCellPair (newNode, idOf (audioOutputNode), 0);
        else if (type == "crossover")
            connectCellPair (newNode, idOf (crossoverNode), 0);
        else if (type == "volPanMute")
            connectCellPair (newNode, stage (*e), 0);
        else if (type == "matrix")
            connectCellPair (newNode, cellAt (*e), 0);
    }
}

void FilterGraph::connectMidiForInstrument (NodeID newNode, juce::AudioProcessor& processor, bool midiEffectFeeds)
{
    // Only synth editions route MIDI.
    if (! edition.isSynth)
        return;

    // An instrument takes MIDI straight from the MIDI input unless a MIDI effect above it already
    // feeds it.
    if (processor.acceptsMidi() && ! midiEffectFeeds && midiInputNode != nullptr)
        graph.addConnection ({ { midiInputNode->nodeID, midiChannel }, { newNode, midiChannel } });

    if (processor.producesMidi() && midiOutputNode != nullptr)
        graph.addConnection ({ { newNode, midiChannel }, { midiOutputNode->nodeID, midiChannel } });
}

void FilterGraph::removeCellNode (int row, int column)
{
    if (! juce::isPositiveAndBelow (row, numRows) || ! juce::isPositiveAndBelow (column, numColumns))
        return;

    const int i = cellIndex (row, column);
    const NodeID cellNode (cellNodeIds[(size_t) i]);

    // The cells this node fed with MIDI get theirs from the MIDI input again.
    if (auto* outputs = cellOutputs[(size_t) i].get())
    {
        // The same check as in connectCellPair: the stored pointer must still be the graph's node
        // for its ID.
        const bool haveMidiInput = midiInputNode != nullptr && graph.getNodeForId (midiInputNode->nodeID) == midiInputNode.get();

        for (auto* e : outputs->getChildIterator())
        {
            if (e->getStringAttribute ("type") != "matrix")
                continue;

            const int r = e->getIntAttribute ("row"), c = e->getIntAttribute ("column");

            if (! juce::isPositiveAndBelow (r, numRows) || ! juce::isPositiveAndBelow (c, numColumns))
                continue;

            const auto target = getCellNodeId (r, c);

            // The MIDI input is only restored where this node really drove the target's MIDI, and
            // only while both nodes exist.
            if (graph.getNodeForId (cellNode) != nullptr && graph.getNodeForId (target) != nullptr && haveMidiInput
                 && graph.isConnected ({ { cellNode, midiChannel }, { target, midiChannel } }))
                graph.addConnection ({ { midiInputNode->nodeID, midiChannel }, { target, midiChannel } });
        }
    }

    // The position is taken before removal, because the host is told where the node was. 0 means
    // the cell's ID names no node, and the host is not told.
    const int position = positionOf (cellNode);

    if (position == 0)
        return;

    graph.removeNode (cellNode);

    if (host != nullptr)
        host->nodePositionVacated (position, true);
}

FilterGraph::Node::Ptr FilterGraph::insertNodeAtPosition (std::unique_ptr<juce::AudioProcessor> instance, const juce::String& error,
                                                          juce::Point<double> position)
{
    if (instance == nullptr)
    {
        reportError (TRANS ("Couldn't create plugin"), error);
        return nullptr;
    }

    instance->enableAllBuses();

    auto* processor = instance.get();
    auto node = graph.addNode (std::move (instance));

    if (node == nullptr)
        return nullptr;

    processor->setPlayHead (host != nullptr ? host->getNodePlayHead() : nullptr);
    node->properties.set ("x", position.x);
    node->properties.set ("y", position.y);
    // Row and column -1 mark a node outside the matrix. createNodeFromXml records a cell only for
    // in-range values, so these never enter cellNodeIds.
    node->properties.set ("row", -1);
    node->properties.set ("column", -1);
    resetBypass (*node);
    attachToHost (*processor);

    changed();
    return node;
}

} // namespace varnibox
