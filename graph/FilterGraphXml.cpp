// The graph document's XML form: "FILTERGRAPH", "FILTER", "CONNECTION".

#include "graph/FilterGraph.h"

#include "base/CheckedBase64.h"
#include "graph/InternalPluginFormat.h"

#include <array>

namespace varnibox
{

namespace
{
    // The pseudo-channel index that graph connections use for MIDI instead of audio.
    constexpr int midiChannel = AudioProcessorGraph::midiChannelIndex;
    // The largest numbered channel a stored layout may name.
    constexpr int maxDiscreteChannels = 64;

    /** A channel set from its abbreviated text, or nothing when a numbered (discrete)
        channel is out of range: the set keeps its channels in a bit mask, so "2000000000"
        would take a quarter of a gigabyte. */
    std::optional<juce::AudioChannelSet> channelSetFromText (const juce::String& text)
    {
        // Tokens are split on whitespace. Any token starting with a digit must be all digits, at
        // most 3 characters, and between 0 and 64, otherwise the whole text is rejected. "12" and
        // "64" pass, while "65" and "0064" fail. Tokens starting with a letter are left to
        // fromAbbreviatedString.
        for (auto& token : juce::StringArray::fromTokens (text, true))
            if (token.isNotEmpty() && juce::CharacterFunctions::isDigit (token[0])
                 && ! (token.containsOnly ("0123456789") && juce::isPositiveAndNotGreaterThan (token.getIntValue(), maxDiscreteChannels)
                        && token.length() <= 3))
                return std::nullopt;

        return juce::AudioChannelSet::fromAbbreviatedString (text);
    }

    /** The names a node's element and properties use, made once: a name made from text
        is looked up in JUCE's string pool, and a write names each of them for every node. */
    struct NodeKeys
    {
        // Builds the per-window-kind names once, such as "uiopen_" followed by the kind's name,
        // for each of numWindowKinds kinds.
        NodeKeys()
        {
            for (int kind = 0; kind < FilterGraph::numWindowKinds; ++kind)
            {
                const auto name = FilterGraph::getWindowKindName (kind);
                const auto k = (size_t) kind;
                open[k] = "uiopen_" + name;
                lastX[k] = "uiLastX_" + name;
                lastY[k] = "uiLastY_" + name;
            }
        }

        const juce::Identifier uid { "uid" }, x { "x" }, y { "y" }, row { "row" }, column { "column" },
                               uiLastX { "uiLastX" }, uiLastY { "uiLastY" }, sendAmount { "sendAmount" },
                               bypass { "bypass" }, program { "program" }, latency { "latency" };
        // Indexed by window kind and read together: a kind's open flag and last position are
        // written or skipped as one group.
        std::array<juce::Identifier, (size_t) FilterGraph::numWindowKinds> open, lastX, lastY;
    };

    const NodeKeys& nodeKeys()
    {
        // Built on first use. C++ makes the initialisation of a function-local static happen once,
        // even across threads.
        static const NodeKeys keys;
        return keys;
    }
}

//==============================================================================
std::unique_ptr<juce::XmlElement> FilterGraph::createXml() const
{
    // Nodes are written first, then connections, matching the order restoreFromXml reads them in:
    // it creates nodes under their saved uids before adding connections by uid.
    auto xml = std::make_unique<juce::XmlElement> ("FILTERGRAPH");

    for (auto* node : graph.getNodes())
        if (auto e = createNodeXml (*node))
            xml->addChildElement (e.release());

    for (auto& c : graph.getConnections())
    {
        auto* e = xml->createNewChildElement ("CONNECTION");
        // The uid is stored as an int, and restoreFromXml casts it back to juce::uint32.
        e->setAttribute ("srcFilter", (int) c.source.nodeID.uid);
        e->setAttribute ("srcChannel", c.source.channelIndex);
        e->setAttribute ("dstFilter", (int) c.destination.nodeID.uid);
        e->setAttribute ("dstChannel", c.destination.channelIndex);
        // The per-connection gain. restoreFromXml reads it back, defaulting to 1.0 when "volume"
        // is missing.
        e->setAttribute ("volume", (double) graph.getConnectionGain (c.source.nodeID, c.source.channelIndex,
                                                                       c.destination.nodeID, c.destination.channelIndex));
    }

    return xml;
}

std::unique_ptr<juce::XmlElement> FilterGraph::createNodeXml (const Node& node)
{
    auto* plugin = dynamic_cast<juce::AudioPluginInstance*> (node.getProcessor());

    // Only plug-in instances can describe themselves, so any other processor is left out of the
    // document.
    if (plugin == nullptr)
        return nullptr;

    juce::PluginDescription description;
    plugin->fillInPluginDescription (description);

    // Read from one copy of the property set, so all the attributes of this node come from a
    // single snapshot.
    const auto properties = node.properties.getCopy();
    const auto& keys = nodeKeys();
    auto text = [&properties] (const juce::Identifier& name) { return properties[name].toString(); };

    auto e = std::make_unique<juce::XmlElement> ("FILTER");
    e->setAttribute (keys.uid, (int) node.nodeID.uid);
    e->setAttribute (keys.x, text (keys.x));
    e->setAttribute (keys.y, text (keys.y));
    // Row and column default to 0 only when the property is missing. Nodes outside the matrix
    // store -1 and keep it.
    e->setAttribute (keys.row, (int) properties.getWithDefault (keys.row, 0));
    e->setAttribute (keys.column, (int) properties.getWithDefault (keys.column, 0));
    e->setAttribute (keys.uiLastX, text (keys.uiLastX));
    e->setAttribute (keys.uiLastY, text (keys.uiLastY));
    // Written as "1" when unset, the same default the reader and insertNodeIntoCell use.
    e->setAttribute (keys.sendAmount, properties.contains (keys.sendAmount) ? text (keys.sendAmount) : juce::String ("1"));
    e->setAttribute (keys.bypass, node.isBypassed() ? "1" : "0");
    e->setAttribute (keys.program, plugin->getCurrentProgram());

    // Only kinds whose window has been open, so the restore reopens what was open and
    // puts it where it was.
    for (size_t kind = 0; kind < keys.open.size(); ++kind)
    {
        if (properties.contains (keys.open[kind]))
        {
            e->setAttribute (keys.lastX[kind], (int) properties[keys.lastX[kind]]);
            e->setAttribute (keys.lastY[kind], (int) properties[keys.lastY[kind]]);
            e->setAttribute (keys.open[kind], (int) properties[keys.open[kind]]);
        }
    }

    // Only the audio output node stores its latency.
    if (description.name == "Audio Output")
        e->setAttribute (keys.latency, plugin->getLatencySamples());

    // The description is the first child element of FILTER. createNodeFromXml takes the first
    // child that loads as a description.
    e->addChildElement (description.createXml().release());

    juce::MemoryBlock state;
    plugin->getStateInformation (state);
    // The state is stored as text under STATE and read back by applyProgramAndState through
    // CheckedBase64::decode.
    e->createNewChildElement ("STATE")->addTextElement (CheckedBase64::encode (state));

    // LAYOUT holds an INPUTS and an OUTPUTS list of BUS elements, which readBusLayoutFromXml reads
    // by those tag names.
    auto* layout = e->createNewChildElement ("LAYOUT");
    const auto buses = plugin->getBusesLayout();
    layout->addChildElement (createBusLayoutXml (buses, true).release());
    layout->addChildElement (createBusLayoutXml (buses, false).release());

    return e;
}

std::unique_ptr<juce::XmlElement> FilterGraph::createBusLayoutXml (const juce::AudioProcessor::BusesLayout& layout, bool isInput)
{
    auto xml = std::make_unique<juce::XmlElement> (isInput ? "INPUTS" : "OUTPUTS");
    const auto& sets = isInput ? layout.inputBuses : layout.outputBuses;

    for (int i = 0; i < sets.size(); ++i)
    {
        auto* bus = xml->createNewChildElement ("BUS");
        bus->setAttribute ("index", i);
        // A disabled bus is written as "disabled", and any other bus as its speaker arrangement
        // text.
        bus->setAttribute ("layout", sets.getReference (i).isDisabled() ? juce::String ("disabled")
                                                                        : sets.getReference (i).getSpeakerArrangementAsString());
    }

    return xml;
}

void FilterGraph::readBusLayoutFromXml (juce::AudioProcessor::BusesLayout& layout, juce::AudioProcessor& processor,
                                        const juce::XmlElement& layoutXml, bool isInput)
{
    // highest ends as one past the largest accepted bus index, and buses beyond it are removed at
    // the end. For example, BUS indexes 0 and 2 give 3, so a processor with 5 buses is cut to 3. A
    // direction with no BUS elements gives 0.
    auto& sets = isInput ? layout.inputBuses : layout.outputBuses;
    int highest = 0;

    if (auto* direction = layoutXml.getChildByName (isInput ? "INPUTS" : "OUTPUTS"))
    {
        for (auto* bus : direction->getChildWithTagNameIterator ("BUS"))
        {
            const int i = bus->getIntAttribute ("index");

            // Nodes that accept any number of buses would otherwise grow without bound.
            if (! juce::isPositiveAndBelow (i, maxBusIndex))
                continue;

            highest = juce::jmax (highest, i + 1);

            // The processor is grown until the bus exists. If it refuses a bus, the whole read
            // stops there, including the trimming below.
            while (processor.getBusCount (isInput) <= i)
                if (! processor.addBus (isInput))
                    return;

            // Gaps are filled with the processor's own layout for each bus, so an index that is
            // not listed keeps its current channels.
            while (sets.size() <= i)
                sets.add (processor.getChannelLayoutOfBus (isInput, sets.size()));

            const auto text = bus->getStringAttribute ("layout");

            // Text that channelSetFromText rejects leaves that bus's layout as it was.
            if (text.isNotEmpty())
                if (auto set = channelSetFromText (text))
                    sets.getReference (i) = *set;
        }
    }

    while (sets.size() > highest)
    {
        // Trimming stops at the first bus the processor will not give up, so the lists never
        // shrink below what it keeps.
        if (! processor.removeBus (isInput))
            break;

        sets.removeLast();
    }
}

//==============================================================================
std::unique_ptr<juce::AudioPluginInstance> FilterGraph::createPluginInstanceFromXml (const juce::PluginDescription& description,
                                                                                    juce::String& whyNot)
{
    // The exact stored description is tried first.
    if (auto instance = createInstanceSync (description, whyNot))
        return instance;

    // The same plug-in may live in another file here (a session from another machine):
    // fall back on a known plug-in of the same format and uniqueId.
    for (auto* format : formatManager.getFormats())
    {
        // Only the format that shares the stored description's name is searched. In it, only the
        // first known plug-in with the same uniqueId is tried, and its error is appended to
        // whyNot.
        if (format->getName() != description.pluginFormatName)
            continue;

        for (auto& known : knownPlugins.getTypesForFormat (*format))
        {
            if (known.uniqueId != description.uniqueId)
                continue;

            juce::String error;

            if (auto instance = createInstanceSync (known, error))
                return instance;

            whyNot += "; the known plug-in with its id: " + error;
            return nullptr;
        }

        return nullptr;
    }

    return nullptr;
}

FilterGraph::NodeID FilterGraph::createNodeFromXml (const juce::XmlElement& filterXml)
{
    juce::PluginDescription description;
    bool haveDescription = false;

    // The description is taken from the first child element that loads as one.
    for (auto* child : filterXml.getChildIterator())
        if ((haveDescription = description.loadFromXml (*child)))
            break;

    // Logs the reason and returns a default ID, which restoreFromXml records as a skipped node.
    const auto skip = [&] (const juce::String& why)
    {
        juce::Logger::writeToLog ("Skipped the node \"" + description.name + "\" (uid "
                                   + filterXml.getStringAttribute ("uid") + "): " + why);
        return NodeID();
    };

    // Checked before the plug-in is loaded: loading one can take seconds.
    const int uid = filterXml.getIntAttribute ("uid", 0);

    if (uid < 0)
        return skip ("its uid is negative");

    juce::String whyNot;
    auto instance = haveDescription ? createPluginInstanceFromXml (description, whyNot) : nullptr;

    if (instance == nullptr)
        return skip (haveDescription ? whyNot : juce::String ("no plug-in description"));

    instance->enableAllBuses();

    auto* processor = instance.get();
    // The node gets its saved uid, so the CONNECTION elements, which name nodes by uid, find it
    // again.
    auto node = graph.addNode (std::move (instance), NodeID ((juce::uint32) uid));

    if (node == nullptr)
        return skip ("its uid is taken");

    // The bus layout is settled before the program and state are applied below.
    if (auto* layoutXml = filterXml.getChildByName ("LAYOUT"))
    {
        auto layout = processor->getBusesLayout();
        readBusLayoutFromXml (layout, *processor, *layoutXml, true);
        readBusLayoutFromXml (layout, *processor, *layoutXml, false);
        graph.setNodeBusesLayout (*node, layout);   // releases the node only if it was prepared
    }

    processor->setPlayHead (host != nullptr ? host->getNodePlayHead() : nullptr);
    applyProgramAndState (*processor, filterXml);

    auto& props = node->properties;
    props.set ("x", filterXml.getDoubleAttribute ("x"));
    props.set ("y", filterXml.getDoubleAttribute ("y"));
    props.set ("row", filterXml.getIntAttribute ("row"));
    props.set ("column", filterXml.getIntAttribute ("column"));
    props.set ("uiLastX", filterXml.getIntAttribute ("uiLastX"));
    props.set ("uiLastY", filterXml.getIntAttribute ("uiLastY"));
    // A missing send amount means fully processed, as the writer and the renderer see it.
    props.set ("sendAmount", filterXml.getDoubleAttribute ("sendAmount", 1.0));

    node->setBypassed (filterXml.getBoolAttribute ("bypass"));

    // Only in-range cells are claimed. Nodes outside the matrix, saved with -1, stay out of
    // cellNodeIds.
    const int row = filterXml.getIntAttribute ("row"), column = filterXml.getIntAttribute ("column");

    if (juce::isPositiveAndBelow (row, numRows) && juce::isPositiveAndBelow (column, numColumns))
        cellNodeIds[(size_t) cellIndex (row, column)] = node->nodeID.uid;

    for (int kind = 0; kind < numWindowKinds; ++kind)
    {
        const auto name = getWindowKindName (kind);

        // Only kinds with a saved open flag are restored, matching what createNodeXml writes.
        if (! filterXml.hasAttribute ("uiopen_" + name))
            continue;

        for (auto key : { "uiLastX_", "uiLastY_", "uiopen_" })
            props.set (key + name, filterXml.getIntAttribute (key + name));

        // A window saved as open is created again and brought to the front.
        if ((int) props["uiopen_" + name] != 0)
            if (auto* w = getOrCreatePluginWindow (node.get(), kind))
                w->bringToFront();
    }

    // Only now: applying the stored state is not a change the user made.
    attachToHost (*processor);
    return node->nodeID;
}

//==============================================================================
void FilterGraph::restoreFromXml (const juce::XmlElement& xml, const std::vector<FilterGraphHost::Mapping>& savedMappings)
{
    // The output node carries the oversamplers' latency, which the processing graph gave it
    // at preparation and will not give again until the next one: the new node takes it over.
    const int outputNodeLatency = audioOutputNode != nullptr ? audioOutputNode->getProcessor()->getLatencySamples() : 0;

    // Starts from an empty graph before the saved nodes are added.
    clear();

    // Every cell is named afresh below; IDs restart at 1, so an old entry would name an
    // unrelated node.
    cellNodeIds.fill (0);

    // Each entry pairs a FILTER element with its new node. A skipped node gives a default ID, and
    // positionOf later turns that into 0.
    std::vector<NodeID> restored;    // one per "FILTER", in the element's order; 0 = skipped

    for (auto* e : xml.getChildWithTagNameIterator ("FILTER"))
        restored.push_back (createNodeFromXml (*e));

    for (auto* e : xml.getChildWithTagNameIterator ("CONNECTION"))
    {
        const AudioProcessorGraph::Connection c { { NodeID ((juce::uint32) e->getIntAttribute ("srcFilter")), e->getIntAttribute ("srcChannel") },
                                                  { NodeID ((juce::uint32) e->getIntAttribute ("dstFilter")), e->getIntAttribute ("dstChannel") },
                                                  (float) e->getDoubleAttribute ("volume", 1.0) };
        // Connections to skipped nodes or channels that don't exist are not added, and
        // removeIllegalConnections below drops any that the final buses no longer allow.
        graph.addConnection (c);
    }

    graph.removeIllegalConnections();

    audioInputNode  = findNodeByName ("Audio Input");
    audioOutputNode = findNodeByName ("Audio Output");

    // The latency taken from the old output node before clear() is handed to the new one.
    if (audioOutputNode != nullptr)
        audioOutputNode->getProcessor()->setLatencySamples (outputNodeLatency);
    crossoverNode   = findNodeByName ("Crossover");
    findColumnStages();

    if (edition.isSynth)
    {
        midiInputNode  = findNodeByName ("MIDI Input");
        midiOutputNode = findNodeByName ("MIDI Output");
    }
    else
    {
        midiInputNode = midiOutputNode = nullptr;
    }

    // Cells the document left empty, or whose node failed to load, get a pass-through node before
    // the matrix is rewired.
    fillEmptyCells();

    // The audio routing comes from the matrix alone. What the matrix cannot rebuild stays:
    // the MIDI input's connections (with their gains) and the MIDI sent to the MIDI output.
    const auto midiIn  = idOf (midiInputNode);
    const auto midiOut = idOf (midiOutputNode);

    for (auto& c : graph.getConnections())
    {
        // Non-synth editions keep no connections at all. Synth editions keep every connection out
        // of the MIDI input and every MIDI connection into the MIDI output.
        const bool keep = edition.isSynth
                           && ((midiInputNode != nullptr && c.source.nodeID == midiIn)
                                || (midiOutputNode != nullptr && c.destination.nodeID == midiOut && c.destination.isMIDI()));

        if (! keep)
            graph.removeConnection (c);
    }

    buildMatrixRouting();

    if (host != nullptr)
    {
        FilterGraphHost::RestoredPositions positions;

        for (auto id : restored)
            positions.at.push_back (positionOf (id));

        host->followRestoredNodes (savedMappings, positions);
    }

    changed();
}

void FilterGraph::findColumnStages()
{
    // Cleared first, so a stage that is not found below is null rather than a leftover from
    // before.
    for (auto& stage : volPanMuteNodes)
        stage = nullptr;

    if (auto first = findNodeByName ("VolPanAndMutePlugin"))
    {
        // The stages follow one another in the node list, as the default network makes them.
        const auto& nodes = graph.getNodes();
        const int p = nodes.indexOf (first.get());

        for (int k = 0; k < 4; ++k)
            volPanMuteNodes[(size_t) k] = p + k < nodes.size() ? nodes[p + k] : nullptr;

        return;
    }

    // A document without the stages gets four new ones.
    for (auto& stage : volPanMuteNodes)
        stage = addBuiltInAtPosition ("VolPanAndMutePlugin", { 0.0, 0.0 });
}

void FilterGraph::fillEmptyCells()
{
    for (int column = 0; column < numColumns; ++column)
    {
        for (int row = 0; row < numRows; ++row)
        {
            auto& id = cellNodeIds[(size_t) cellIndex (row, column)];

            // A cell is filled only when its ID names no node. That covers an ID never set and an
            // ID whose node failed to load.
            if (graph.getNodeForId (NodeID (id)) != nullptr)
                continue;

            // If the pass-through cannot be created or added, the cell is left at 0.
            id = 0;

            if (auto instance = createInternalInstance ("BypassPlugin"))
            {
                instance->enableAllBuses();
                auto* processor = instance.get();

                if (auto node = graph.addNode (std::move (instance)))
                {
                    processor->setPlayHead (host != nullptr ? host->getNodePlayHead() : nullptr);
                    node->properties.set ("row", row);
                    node->properties.set ("column", column);
                    // Unlike insertNodeIntoCell, this wires nothing. restoreFromXml calls
                    // buildMatrixRouting afterwards to wire every cell.
                    id = node->nodeID.uid;
                    attachToHost (*processor);
                }
            }
        }
    }
}

} // namespace varnibox
