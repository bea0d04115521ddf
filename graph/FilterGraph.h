#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include "base/Edition.h"
#include "engine/AudioProcessorGraph.h"
#include "graph/FilterGraphHost.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace varnibox
{

class InternalPluginFormat;

/** The graph document: the one object through which the rest of the system edits the
    network of nodes in the processor's processing graph.

    It builds the default matrix network (six columns of four cells, the input and output
    nodes, the crossover, the four column stages and, in the instrument edition, the MIDI
    input and output nodes), replaces the node of a cell and wires it again from the cell's
    routing descriptions, writes and restores the network as "FILTERGRAPH" XML, reads and
    writes graph files, and tells its change listeners about every edit.

    The processor owns it and is its host (FilterGraphHost); tests may build it over a bare
    processing graph with a fake host or none.

    Everything runs on the message thread, except the constructor and createDefaultGraph(),
    which run on whichever thread constructs the processor.
*/
class FilterGraph : public juce::FileBasedDocument,
                    public juce::AudioProcessorListener,
                    public juce::ChangeListener
{
public:
    using Node = AudioProcessorGraph::Node;
    using NodeID = AudioProcessorGraph::NodeID;

    static constexpr int numRows = 4;
    static constexpr int numColumns = 6;
    static constexpr int numCells = numRows * numColumns;
    static constexpr int midiChannel = AudioProcessorGraph::midiChannelIndex;

    /** Window kinds, in the order the user interface knows them. */
    enum WindowKind { normal = 0, generic, programs, audioIO, numWindowKinds };

    //==============================================================================
    /** What the document needs of an open plug-in window. The user interface makes the
        windows (setPluginWindowFactory); the document owns them. */
    class PluginWindowHandle
    {
    public:
        virtual ~PluginWindowHandle() = default;
        virtual Node* getNode() const = 0;
        virtual int getKind() const = 0;
        virtual void bringToFront() = 0;
    };

    /** Makes the window of kind `kind` for a node. The window may remove (and delete)
        itself from `windows` when the user closes it. */
    using PluginWindowFactory = std::function<std::unique_ptr<PluginWindowHandle> (Node::Ptr, int kind,
                                                                                     juce::OwnedArray<PluginWindowHandle>& windows,
                                                                                     juce::Component* keyTarget)>;

    /** Shows a failure to the user: a title and a message. */
    using ErrorReporter = std::function<void (const juce::String& title, const juce::String& message)>;

    //==============================================================================
    /** Registers with the processing graph as its processor listener. Builds no network:
        call createDefaultGraph() for that. `host` may be null. */
    FilterGraph (AudioProcessorGraph& graph, juce::AudioPluginFormatManager& formatManager,
                 juce::KnownPluginList& knownPlugins, const Edition& edition, FilterGraphHost* host);

    /** Clears the processing graph, then drops the special nodes, the routing
        descriptions and the plug-in windows. */
    ~FilterGraph() override;

    //==============================================================================
    AudioProcessorGraph& getGraph() noexcept                   { return graph; }
    const Edition& getEdition() const noexcept                 { return edition; }

    /** The first node, in node-list order, whose processor is named exactly `name`. */
    Node::Ptr findNodeByName (const juce::String& name) const;

    /** Creates an instance asynchronously and puts it into the cell when it arrives.
        `nodeXml` (a "FILTER" element of a node moved from another cell) supplies the
        program and state. If the document is gone by then, the instance is dropped. */
    void addPluginAsync (const juce::PluginDescription&, int row, int column, std::unique_ptr<juce::XmlElement> nodeXml = {},
                         std::function<void (Node::Ptr)> onInserted = {});

    /** A node dragged from the source cell to another: creates its copy in (row, column)
        asynchronously from `nodeXml`, its "FILTER" element, which brings the program, the
        state, the bypass and the send amount along. With `move`, once the copy is in its
        cell, the source cell is emptied and the host-parameter mappings that drove the
        source node drive the copy; when the copy cannot be made, or the source cell holds
        another node by then, the source stays as it is. */
    void copyNodeToCellAsync (const juce::PluginDescription&, int row, int column, std::unique_ptr<juce::XmlElement> nodeXml,
                              int sourceRow, int sourceColumn, bool move);

    /** Creates an instance synchronously and adds it outside the matrix at (x, y). */
    Node::Ptr addPluginAtPosition (const juce::PluginDescription&, juce::Point<double> position);

    /** Creates an instance synchronously and puts it into the cell. */
    Node::Ptr addPluginToCell (const juce::PluginDescription&, int row, int column);

    /** Deletes the plug-in windows and removes every node (IDs restart at 1). The cells,
        the routing descriptions and the special-node references are left alone. */
    void clear();

    //==============================================================================
    // The matrix.

    /** Connects source's main output (from startChannel on) to destination's main input:
        a mono source feeds both inputs, a stereo source is summed into a mono input,
        otherwise channel by channel up to two. MIDI follows when the source makes MIDI
        and the audio went channel by channel. Unknown IDs connect nothing. */
    void connectCellPair (NodeID source, NodeID destination, int startChannel);

    /** Writes the routing descriptions of all 24 cells afresh and makes the fixed
        connections between the nodes the cells and special nodes hold now. */
    void buildMatrixRouting();

    /** Empties the document and builds the default network. */
    void createDefaultGraph();

    /** Replaces the cell's node by `instance` and wires it from the cell's descriptions.
        No instance: `error` is reported and nothing changes. */
    Node::Ptr insertNodeIntoCell (std::unique_ptr<juce::AudioProcessor> instance, const juce::String& error,
                                  int row, int column, const juce::XmlElement* nodeXml);

    /** Empties the cell: the placeholder takes its place. */
    Node::Ptr clearCell (int row, int column);

    /** Removes the cell's node, first handing its MIDI on to the cells it fed. */
    void removeCellNode (int row, int column);

    /** Adds `instance` outside the matrix at (x, y). No instance: `error` is reported. */
    Node::Ptr insertNodeAtPosition (std::unique_ptr<juce::AudioProcessor> instance, const juce::String& error,
                                    juce::Point<double> position);

    static int cellIndex (int row, int column) noexcept     { return row * numColumns + column; }
    NodeID getCellNodeId (int row, int column) const noexcept { return NodeID (cellNodeIds[(size_t) cellIndex (row, column)]); }
    const juce::XmlElement* getCellInputs (int row, int column) const  { return cellInputs[(size_t) cellIndex (row, column)].get(); }
    const juce::XmlElement* getCellOutputs (int row, int column) const { return cellOutputs[(size_t) cellIndex (row, column)].get(); }

    //==============================================================================
    // The graph's XML form.

    /** A "FILTERGRAPH" element holding every node and connection. */
    std::unique_ptr<juce::XmlElement> createXml() const;

    /** Replaces the network by the one the element describes; the matrix routing is
        rebuilt from the cells, so only connections that leave the MIDI input node (and,
        in the instrument edition, that reach the MIDI output node) are taken from it.

        A "FILTER" that cannot be loaded is skipped and logged. The host's mapping records
        then follow their nodes (FilterGraphHost::followRestoredNodes): the first ones are
        `savedMappings`, saved with the element; the rest are the host's own records, read
        as positions in the element. */
    void restoreFromXml (const juce::XmlElement& filterGraphXml, const std::vector<FilterGraphHost::Mapping>& savedMappings = {});

    /** One "FILTER" element for a node, or null when its processor is not a plug-in instance. */
    static std::unique_ptr<juce::XmlElement> createNodeXml (const Node&);

    static std::unique_ptr<juce::XmlElement> createBusLayoutXml (const juce::AudioProcessor::BusesLayout&, bool isInput);

    /** Applies one direction of a "LAYOUT" element to `layout`, adding or removing buses of
        `processor` where the element asks for it. Bus indices of maxBusIndex and above are ignored. */
    static void readBusLayoutFromXml (juce::AudioProcessor::BusesLayout& layout, juce::AudioProcessor& processor,
                                      const juce::XmlElement& layoutXml, bool isInput);

    static constexpr int maxBusIndex = 64;

    /** Creates a plug-in from a description; when that fails, from the first known plug-in
        of the same format and uniqueId. Only registered formats and existing files are used. */
    std::unique_ptr<juce::AudioPluginInstance> createPluginInstanceFromXml (const juce::PluginDescription&, juce::String& whyNot);

    //==============================================================================
    // Plug-in windows and the user-interface seams.

    /** The window of this kind for the node, opened when there is none yet. Null without a
        window factory, for a missing node, or for a processor that is not a plug-in. */
    PluginWindowHandle* getOrCreatePluginWindow (Node* node, int kind);
    int getNumPluginWindows() const noexcept                   { return pluginWindows.size(); }

    void setPluginWindowFactory (PluginWindowFactory f)        { windowFactory = std::move (f); }
    void setErrorReporter (ErrorReporter r)                    { errorReporter = std::move (r); }

    /** Handed to every plug-in window, which forwards the space bar to it. */
    juce::Component* keyTargetComponent = nullptr;

    static juce::String getWindowKindName (int kind);

    //==============================================================================
    // FileBasedDocument
    juce::String getDocumentTitle() override;
    juce::Result loadDocument (const juce::File&) override;
    juce::Result saveDocument (const juce::File&) override;
    juce::File getLastDocumentOpened() override;
    void setLastDocumentOpened (const juce::File&) override;

    static constexpr const char* recentFilesKey = "recentFilterGraphFiles";
    static constexpr int numStoredMappings = 100;

    //==============================================================================
    // AudioProcessorListener, ChangeListener
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    //==============================================================================
    // The special nodes.
    Node::Ptr audioInputNode, audioOutputNode, crossoverNode, midiInputNode, midiOutputNode;
    std::array<Node::Ptr, 4> volPanMuteNodes;

private:
    NodeID idOf (const Node::Ptr& n) const noexcept           { return n != nullptr ? n->nodeID : NodeID(); }
    std::unique_ptr<juce::AudioPluginInstance> createInstanceSync (const juce::PluginDescription&, juce::String& error);
    InternalPluginFormat& getInternalFormat();
    std::unique_ptr<juce::AudioPluginInstance> createInternalInstance (const juce::String& name);
    Node::Ptr addBuiltInAtPosition (const juce::String& name, juce::Point<double>);
    juce::AudioPluginFormat* findLoadableFormat (const juce::PluginDescription&, juce::String& whyNot) const;
    void reportError (const juce::String& title, const juce::String& message);
    void attachToHost (juce::AudioProcessor&);
    void resetBypass (Node&);
    void finishMove (NodeID source, int sourceRow, int sourceColumn, const Node& copy);
    void applyProgramAndState (juce::AudioProcessor&, const juce::XmlElement& nodeXml);
    int positionOf (NodeID) const;
    void connectFromDescriptions (NodeID newNode, int cell, bool& midiEffectFeeds);
    void connectMidiForInstrument (NodeID newNode, juce::AudioProcessor&, bool midiEffectFeeds);
    void resetCellDescriptions();
    NodeID createNodeFromXml (const juce::XmlElement& filterXml);
    void findColumnStages();
    void fillEmptyCells();
    void deleteWindowsOfRemovedNodes();
    void restoreAppliedSettings (const juce::XmlElement& root);

    AudioProcessorGraph& graph;
    juce::AudioPluginFormatManager& formatManager;
    juce::KnownPluginList& knownPlugins;
    const Edition& edition;
    FilterGraphHost* host;

    juce::OwnedArray<PluginWindowHandle> pluginWindows;
    std::array<juce::uint32, numCells> cellNodeIds {};
    std::array<std::unique_ptr<juce::XmlElement>, numCells> cellInputs, cellOutputs;

    std::unique_ptr<InternalPluginFormat> internalFormat;   // made on first use; building one creates every built-in once
    PluginWindowFactory windowFactory;
    ErrorReporter errorReporter;

    JUCE_DECLARE_WEAK_REFERENCEABLE (FilterGraph)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FilterGraph)
};

} // namespace varnibox
