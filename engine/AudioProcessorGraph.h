#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/NodePropertySet.h"
#include "engine/ProcessorBase.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace varnibox
{

template <typename FloatType> class GraphRenderSequence;
class RenderSequenceBuilder;

/** The processing graph: an audio processor that holds the network's nodes and the audio
    and MIDI connections between them, and renders them block by block.

    Connections carry a gain; each node's "sendAmount" property mixes its processed
    output with its latency-aligned dry input; each node sees the play head moved back
    by its "inputLatency" while it runs. The reported latency is the latency at the audio
    output node divided by oversamplingFactor.

    Threads and locks, in the only order in which they nest:
      1. the callback lock (getCallbackLock()): held by the audio thread for a whole block;
         it also guards the node array and the swap of rendering sequences;
      2. the connection lock: every change of the connections, and a rebuild while it
         reads them;
      3. a node's processor lock: preparing and releasing that node.
    Outside these, the preparation mutex is held by whoever prepares nodes: the host's
    prepareToPlay() and releaseResources(), a rebuild, a re-preparation. So exactly one thread
    prepares or releases a node at a time. The audio thread never takes it, and node
    preparation never happens under the callback lock: the callback lock is taken only to
    stop rendering (silence) and to swap a finished sequence in.

    Structural edits are made on the message thread. A rebuild after an edit runs
    asynchronously on the message thread (deferred, never waited for, while another thread
    prepares); prepareToPlay() rebuilds at once on whichever thread calls it. Newly added
    nodes are prepared before the callback lock is taken, and replaced rendering sequences
    (which may hold the last reference to a removed node) are destroyed on the message
    thread only.
*/
class AudioProcessorGraph : public juce::AudioProcessor,
                            public juce::ChangeBroadcaster,
                            public juce::AsyncUpdater,
                            public ProcessorBase
{
public:
    //==============================================================================
    /** Identifies a node within one graph. 0 means "no node"; handed to addNode() it asks
        for the next free ID. */
    struct NodeID
    {
        constexpr NodeID() noexcept : uid (0) {}
        constexpr explicit NodeID (juce::uint32 i) noexcept : uid (i) {}

        juce::uint32 uid;

        constexpr bool operator== (const NodeID& other) const noexcept { return uid == other.uid; }
        constexpr bool operator!= (const NodeID& other) const noexcept { return uid != other.uid; }
        constexpr bool operator<  (const NodeID& other) const noexcept { return uid <  other.uid; }
    };

    /** The channel index that stands for a node's MIDI stream. */
    static constexpr int midiChannelIndex = 0x1000;

    /** One audio channel of a node, or its MIDI stream (channelIndex == midiChannelIndex). */
    struct NodeAndChannel
    {
        NodeID nodeID;
        int channelIndex = 0;

        bool isMIDI() const noexcept { return channelIndex == midiChannelIndex; }

        bool operator== (const NodeAndChannel& other) const noexcept { return nodeID == other.nodeID && channelIndex == other.channelIndex; }
        bool operator!= (const NodeAndChannel& other) const noexcept { return ! operator== (other); }
        bool operator<  (const NodeAndChannel& other) const noexcept
        {
            if (nodeID != other.nodeID)
                return nodeID < other.nodeID;
            return channelIndex < other.channelIndex;
        }
    };

    //==============================================================================
    /** A connection from an output channel to an input channel, audio to audio or MIDI to MIDI.
        The gain takes no part in equality or ordering. */
    struct Connection
    {
        Connection() = default;
        Connection (NodeAndChannel sourceIn, NodeAndChannel destinationIn, float gainIn = 1.0f) noexcept
            : source (sourceIn), destination (destinationIn), gain (gainIn) {}

        bool operator== (const Connection& other) const noexcept { return source == other.source && destination == other.destination; }
        bool operator!= (const Connection& other) const noexcept { return ! operator== (other); }

        /** By source node, destination node, source channel, destination channel. */
        bool operator< (const Connection& other) const noexcept;

        NodeAndChannel source, destination;
        float gain = 1.0f;
    };

    //==============================================================================
    /** One node: a processor owned by the graph, its connections and its properties.

        Reference-counted: the graph's node array holds it, and so does every operation of
        a rendering sequence that runs it, so a removed node lives on until the caller and
        the sequence in use let it go.
    */
    class Node : public juce::ReferenceCountedObject
    {
    public:
        using Ptr = juce::ReferenceCountedObjectPtr<Node>;

        /** One end of a connection as stored on a node: the node and channel at the other
            end, this node's channel, and the connection's gain. Equality ignores the gain. */
        struct Connection
        {
            Node* otherNode = nullptr;
            int otherChannel = 0;
            int thisChannel = 0;
            float gain = 1.0f;

            bool operator== (const Connection& other) const noexcept
            {
                return otherNode == other.otherNode && thisChannel == other.thisChannel && otherChannel == other.otherChannel;
            }
        };

        /** Fixed for the node's life. */
        const NodeID nodeID;

        /** The node's property store ("x", "row", "sendAmount", "inputLatency", ...): one access at a time. */
        NodePropertySet properties;

        juce::AudioProcessor* getProcessor() const noexcept { return processor.get(); }

        /** True when the processor's bypass parameter is not 0, or, without such a
            parameter, when the node's own flag is set.  [[ any thread ]] */
        bool isBypassed() const noexcept;

        /** Sets the bypass parameter (if the processor has one) and the node's own flag. */
        void setBypassed (bool shouldBeBypassed) noexcept;

        /** Connections into this node. Guarded by the graph's connection lock. */
        const juce::Array<Connection>& getInputs() const noexcept  { return inputs; }
        /** Connections out of this node. Guarded by the graph's connection lock. */
        const juce::Array<Connection>& getOutputs() const noexcept { return outputs; }

        ~Node() override;

    private:
        friend class AudioProcessorGraph;
        friend class RenderSequenceBuilder;

        Node (NodeID, std::unique_ptr<juce::AudioProcessor>) noexcept;

        std::unique_ptr<juce::AudioProcessor> processor;
        juce::Array<Connection> inputs, outputs;

        // Guarded by processorLock.
        bool isPrepared = false;
        juce::uint32 preparedGeneration = 0;

        std::atomic<bool> bypassed { false };
        juce::CriticalSection processorLock;

        JUCE_DECLARE_NON_COPYABLE (Node)
    };

    //==============================================================================
    /** Creates a graph with one stereo input bus "Input" and one stereo output bus "Output". */
    AudioProcessorGraph();

    /** Creates a graph with the owner's buses. */
    explicit AudioProcessorGraph (const BusesProperties& ioLayouts);

    ~AudioProcessorGraph() override;

    //==============================================================================
    /** Removes every node and connection. The next automatic ID is 1 again; on an empty
        graph nothing changes.  [[ message_thread ]] */
    void clear();

    /** The nodes, in the order in which they were added.  [[ message_thread ]] */
    const juce::ReferenceCountedArray<Node>& getNodes() const noexcept { return nodes; }
    int getNumNodes() const noexcept                                   { return nodes.size(); }
    Node::Ptr getNode (int index) const noexcept                       { return nodes[index]; }

    /** The node with this ID, or nullptr. */
    Node* getNodeForId (NodeID) const;

    /** The node at this index of the node list, or null.  [[ any thread ]]
        For callers off the message thread (host parameters, node reports): it takes only a
        short lock of its own, never the callback lock, so it cannot wait on a block being
        rendered. The caller must not let the last reference go off the message thread
        (see releaseNodeOnMessageThread). */
    Node::Ptr getNodeAtIndexFromAnyThread (int index) const;

    /** The index of the first node whose processor is `processor`, or -1.  [[ any thread ]] */
    int indexOfProcessorFromAnyThread (const juce::AudioProcessor* processor) const;

    /** Lets go of a node reference held off the message thread. When it was the last one,
        the node (and its plug-in) is destroyed on the message thread instead of here, so a
        host or plug-in thread never tears a plug-in down.  [[ any thread ]] */
    static void releaseNodeOnMessageThread (Node::Ptr node);

    /** Adds a node that owns the processor. With ID 0 the next free ID is used.

        Returns nullptr when refused: a missing processor or the graph itself (neither is
        destroyed); a processor that a node already holds (that node keeps it); an ID that
        a node already has (the new processor is destroyed); an automatic ID that has run
        out (the processor is destroyed).  [[ message_thread ]] */
    Node::Ptr addNode (std::unique_ptr<juce::AudioProcessor> newProcessor, NodeID nodeId = {});

    /** Disconnects and removes a node. The node (and its processor) lives on while the
        returned pointer or the rendering sequence in use holds it.  [[ message_thread ]] */
    Node::Ptr removeNode (NodeID);
    Node::Ptr removeNode (Node*);

    /** Gives a node's processor a new bus layout; false when the processor refuses it.
        A node never prepared is not released, since many plug-ins fail when deactivated
        without having been activated, and nothing waits for another thread's preparation
        then. A prepared node is released first (after any preparation under way elsewhere)
        and prepared again by a rebuild made at once.  [[ message_thread ]] */
    bool setNodeBusesLayout (Node&, const BusesLayout&);

    //==============================================================================
    /** Every connection once, ordered; each listed with gain 1.0 (read gains with getConnectionGain). */
    std::vector<Connection> getConnections() const;

    /** The stored gain of a connection, or -1 when there is no such connection or no such destination. */
    float getConnectionGain (NodeID sourceNode, int sourceChannel, NodeID destNode, int destChannel) const;

    bool isConnected (const Connection&) const noexcept;
    bool isConnected (NodeID possibleSourceNodeID, NodeID possibleDestNodeID) const noexcept;

    /** True when source feeds dest, directly or through other nodes. */
    bool isAnInputTo (const Node& source, const Node& dest) const noexcept;

    /** True when addConnection() would accept this connection now. */
    bool canConnect (const Connection&) const;

    /** Adds a connection with its gain. Refused (false) for negative channels, a node
        connected to itself, audio mixed with MIDI, channels the processors don't have,
        MIDI from a node that produces none or into one that accepts none, and channels
        that are already connected (whatever the gain). To change a gain, remove the
        connection and add it again.  [[ message_thread ]] */
    bool addConnection (const Connection&);

    /** Removes a connection (the gain is ignored).  [[ message_thread ]] */
    bool removeConnection (const Connection&);

    /** Removes every connection to and from a node; false when it had none.  [[ message_thread ]] */
    bool disconnectNode (NodeID);

    /** True when both nodes exist and have the channels (or MIDI abilities) the connection needs. */
    bool isConnectionLegal (const Connection&) const;

    /** Removes the connections that the nodes' current channel counts or MIDI abilities no
        longer allow; true when any was removed.  [[ message_thread ]] */
    bool removeIllegalConnections();

    //==============================================================================
    /** Builds the rendering sequence from the current nodes and connections and swaps it
        in at the next block boundary. Does nothing before prepareToPlay() or after
        releaseResources(). Runs on the message thread after an edit, or on the thread that
        calls prepareToPlay(). Waits for a preparation under way elsewhere.  [[ not the audio thread ]] */
    void buildRenderingSequence();

    /** How many times faster than the host rate the graph runs; the reported latency is
        divided by it. Set by the oversampling graph before it prepares this one. */
    std::atomic<int> oversamplingFactor { 1 };

    /** True while a prepared sequence is being rendered; false before the first
        preparation and while a re-preparation is under way (the blocks are silent then).
        [[ any thread ]] */
    bool isRendering() const noexcept                   { return isPrepared.load(); }

    //==============================================================================
    /** The four kinds of node that connect the network to the graph's own audio and MIDI
        input and output. The audio nodes mirror the graph's buses. */
    class AudioGraphIOProcessor : public juce::AudioPluginInstance,
                                  public ProcessorBase
    {
    public:
        enum IODeviceType
        {
            audioInputNode = 0,
            audioOutputNode,
            midiInputNode,
            midiOutputNode
        };

        explicit AudioGraphIOProcessor (IODeviceType);
        ~AudioGraphIOProcessor() override;

        IODeviceType getType() const noexcept                 { return type; }
        AudioProcessorGraph* getParentGraph() const noexcept  { return graph; }
        bool isInput() const noexcept                         { return type == audioInputNode || type == midiInputNode; }
        bool isOutput() const noexcept                        { return type == audioOutputNode || type == midiOutputNode; }

        /** Attaches the node to its graph and makes the audio nodes' buses mirror the
            graph's (count and channel set of each). Called by the graph when the node is
            added and whenever it is prepared. */
        void setParentGraph (AudioProcessorGraph*);

        const juce::String getName() const override;
        void fillInPluginDescription (juce::PluginDescription&) const override;
        void prepareToPlay (double newSampleRate, int estimatedSamplesPerBlock) override;
        void releaseResources() override;
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
        void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override;
        bool supportsDoublePrecisionProcessing() const override;

        double getTailLengthSeconds() const override;
        bool acceptsMidi() const override;
        bool producesMidi() const override;

        bool hasEditor() const override;
        juce::AudioProcessorEditor* createEditor() override;

        int getNumPrograms() override;
        int getCurrentProgram() override;
        void setCurrentProgram (int) override;
        const juce::String getProgramName (int) override;
        void changeProgramName (int, const juce::String&) override;

        void getStateInformation (juce::MemoryBlock& destData) override;
        void setStateInformation (const void* data, int sizeInBytes) override;

        bool canAddBus (bool isInput) const override;
        bool canRemoveBus (bool isInput) const override;

    private:
        template <typename FloatType>
        void process (juce::AudioBuffer<FloatType>&, juce::MidiBuffer&);

        const IODeviceType type;
        AudioProcessorGraph* graph = nullptr;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioGraphIOProcessor)
    };

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int estimatedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&,  juce::MidiBuffer&) override;
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override;
    bool supportsDoublePrecisionProcessing() const override;

    void reset() override;
    void setNonRealtime (bool isProcessingNonRealtime) noexcept override;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;

    bool hasEditor() const override;
    juce::AudioProcessorEditor* createEditor() override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

protected:
    /** Called after every rebuild with the latency at the audio output node, already
        divided by oversamplingFactor (in host samples). The default reports it to the
        host with setLatencySamples() (which tells the listeners only when it changes).
        A processor that reports a fixed latency instead overrides this. No graph lock is
        held during the call. */
    virtual void reportComputedLatency (int latencyInHostSamples);

    /** Tells listeners that nodes or connections changed, and, once prepared, schedules
        an asynchronous rebuild. */
    void topologyChanged();

    /** The rebuild; when another thread is preparing, it is put off until that one is done. */
    void handleAsyncUpdate() override;

    /** Holds the preparation mutex for a scope. A scope made with Wait::no may come away
        without it (owns() is false); the asynchronous update then runs again once the
        holder lets go, so that work handed to the message thread is never lost. */
    class PreparationScope
    {
    public:
        enum class Wait { no, yes };
        PreparationScope (AudioProcessorGraph&, Wait);
        ~PreparationScope();
        bool owns() const noexcept { return lock.owns_lock(); }

    private:
        AudioProcessorGraph& graph;
        std::unique_lock<std::mutex> lock;
        JUCE_DECLARE_NON_COPYABLE (PreparationScope)
    };

    /** Records the precision the host prepares for. Called where the host prepares, on its
        thread, with the preparation mutex held: a preparation handed over to another
        thread uses it and never reads the processor's own field, which the host may be
        writing meanwhile. */
    void takeHostPrecision() noexcept                   { hostPrecision = getProcessingPrecision(); }

    /** prepareToPlay() with the preparation mutex already held. With forceNodeRelease every
        node is released and prepared again even when the settings stay the same. */
    void prepareWithLockHeld (double sampleRate, int estimatedSamplesPerBlock, bool forceNodeRelease = false);

    /** buildRenderingSequence() with the preparation mutex already held. */
    void buildWithLockHeld();

    /** Stops rendering (silence) until the next sequence is installed. Caller holds the callback lock. */
    void stopRenderingWithCallbackLockHeld() noexcept   { isPrepared = false; }


    /** Removes `listener` from every node the graph or a rendering sequence holds, then lets
        the sequences and the nodes go, here: the graph is left empty and unprepared.
        [[ message_thread ]] */
    void tearDownNodes (juce::AudioProcessorListener* listener);

private:
    friend class AudioGraphIOProcessor;

    struct PrepareSettings
    {
        ProcessingPrecision precision = singlePrecision;
        double sampleRate = 0.0;
        int blockSize = 0;
        bool valid = false;

        bool operator== (const PrepareSettings& other) const noexcept
        {
            return precision == other.precision && sampleRate == other.sampleRate
                && blockSize == other.blockSize && valid == other.valid;
        }
        bool operator!= (const PrepareSettings& other) const noexcept { return ! operator== (other); }
    };

    class SequenceGraveyard;
    struct BuildResult;

    template <typename FloatType>
    void processAudio (juce::AudioBuffer<FloatType>&, juce::MidiBuffer&);

    template <typename FloatType>
    GraphRenderSequence<FloatType>* getRenderSequence() const noexcept;

    bool attemptBuild();
    void releaseNodes();
    void prepareNode (Node&, const PrepareSettings&, juce::uint32 generation);
    void mirrorBusesOnIONodes();
    void retire (std::unique_ptr<GraphRenderSequence<float>>, std::unique_ptr<GraphRenderSequence<double>>,
                 std::vector<Node::Ptr> nodesToRelease = {});
    bool isConnectionLegalLocked (const Connection&) const;
    bool canConnectLocked (const Connection&, Node*& source, Node*& dest) const;

    juce::ReferenceCountedArray<Node> nodes;
    NodeID lastNodeID;

    // Taken (innermost, never around a call into a processor) by every change of `nodes`
    // and by the readers that run off the message thread.
    juce::SpinLock nodeListLock;

    // Swapped and destroyed only under the callback lock.
    std::unique_ptr<GraphRenderSequence<float>>  renderSequenceFloat;
    std::unique_ptr<GraphRenderSequence<double>> renderSequenceDouble;

    // Guarded by the callback lock.
    PrepareSettings prepareSettings;

    // Guarded by the preparation mutex.
    ProcessingPrecision hostPrecision = singlePrecision;
    juce::uint32 settingsGeneration = 1;
    juce::uint64 installedTopologyVersion = 0;

    std::mutex preparationMutex;
    std::atomic<bool> rebuildDeferred { false };

    std::atomic<juce::uint64> topologyVersion { 1 };
    std::atomic<bool> isPrepared { false };
    juce::CriticalSection connectionLock;

    std::unique_ptr<SequenceGraveyard> graveyard;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioProcessorGraph)
};

} // namespace varnibox
