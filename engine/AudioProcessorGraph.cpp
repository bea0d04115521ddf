/*
 * A graph of audio processors whose nodes own their processors and record each connection twice,
 * in the source's outputs and in the destination's inputs. Connection edits take connectionLock;
 * node-list edits also take the callback lock and nodeListLock, a spin lock that lets the
 * AnyThread readers see a whole list. Every topology edit bumps topologyVersion, sends a change
 * message and, once the graph is prepared, schedules a rebuild of the render sequences on the
 * message thread. Sequences and node references dropped on other threads go to SequenceGraveyard
 * to be destroyed on the message thread, and tearDownNodes empties all of it, detaching a listener
 * from every node first.
 */
#include "engine/AudioProcessorGraph.h"

#include "engine/LaterTurnRelease.h"
#include "engine/RenderSequence.h"
#include "engine/RenderSequenceBuilder.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace varnibox
{

// Orders by source node, then destination node, then source channel, then destination channel;
// getConnections relies on this ordering to bring duplicates together.
bool AudioProcessorGraph::Connection::operator< (const Connection& other) const noexcept
{
    if (source.nodeID != other.source.nodeID)
        return source.nodeID < other.source.nodeID;

    if (destination.nodeID != other.destination.nodeID)
        return destination.nodeID < other.destination.nodeID;

    if (source.channelIndex != other.source.channelIndex)
        return source.channelIndex < other.source.channelIndex;

    return destination.channelIndex < other.destination.channelIndex;
}

//==============================================================================
AudioProcessorGraph::Node::Node (NodeID id, std::unique_ptr<juce::AudioProcessor> p) noexcept
    : nodeID (id), processor (std::move (p))
{
}

AudioProcessorGraph::Node::~Node()
{
    // A node often goes on the same turn of the message loop as its plug-in's window.
    LaterTurnRelease::release (std::move (processor));
}

// The processor's bypass parameter, when it has one, outranks the stored flag; any non-zero value,
// 0.5 included, counts as bypassed.
bool AudioProcessorGraph::Node::isBypassed() const noexcept
{
    if (processor != nullptr)
        if (auto* param = processor->getBypassParameter())
            return param->getValue() != 0.0f;

    return bypassed.load();
}

void AudioProcessorGraph::Node::setBypassed (bool shouldBeBypassed) noexcept
{
    // The flag is stored as well, so it holds the latest request whether or not the processor has
    // a bypass parameter.
    if (processor != nullptr)
        if (auto* param = processor->getBypassParameter())
            param->setValueNotifyingHost (shouldBeBypassed ? 1.0f : 0.0f);

    bypassed.store (shouldBeBypassed);
}

//==============================================================================
/** Where replaced rendering sequences (and the last references to nodes they may hold)
    go when they are let go off the message thread: they are destroyed on the message
    thread, so no plug-in is ever torn down on the audio thread. */
class AudioProcessorGraph::SequenceGraveyard : private juce::AsyncUpdater
{
public:
    ~SequenceGraveyard() override
    {
        // No update may fire after this point, so whatever is still buried is destroyed here and
        // now.
        cancelPendingUpdate();
        drain();
    }

    // Queued under the mutex; the async update then drains everything on the message thread.
    void bury (std::unique_ptr<GraphRenderSequence<float>> f,
               std::unique_ptr<GraphRenderSequence<double>> d,
               std::vector<Node::Ptr> nodesToRelease)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (f != nullptr) floats.push_back (std::move (f));
            if (d != nullptr) doubles.push_back (std::move (d));
            for (auto& n : nodesToRelease)
                nodes.push_back (std::move (n));
        }

        triggerAsyncUpdate();
    }

    struct Contents
    {
        std::vector<std::unique_ptr<GraphRenderSequence<float>>> floats;
        std::vector<std::unique_ptr<GraphRenderSequence<double>>> doubles;
        std::vector<Node::Ptr> nodes;
    };

    // Swapped out under the mutex; the caller ends up owning the contents and destroys them after
    // the lock is gone.
    Contents takeAll()
    {
        Contents c;
        const std::lock_guard<std::mutex> lock (mutex);
        c.floats.swap (floats);
        c.doubles.swap (doubles);
        c.nodes.swap (nodes);
        return c;
    }

    void drain()
    {
        takeAll();    // destroyed here, outside the mutex
    }

private:
    void handleAsyncUpdate() override { drain(); }

    std::mutex mutex;
    std::vector<std::unique_ptr<GraphRenderSequence<float>>> floats;
    std::vector<std::unique_ptr<GraphRenderSequence<double>>> doubles;
    std::vector<Node::Ptr> nodes;
};

// On the message thread the arguments go out of scope on return and are destroyed right there;
// elsewhere only a non-empty batch is buried.
void AudioProcessorGraph::retire (std::unique_ptr<GraphRenderSequence<float>> f,
                                  std::unique_ptr<GraphRenderSequence<double>> d,
                                  std::vector<Node::Ptr> nodesToRelease)
{
    if (juce::MessageManager::existsAndIsCurrentThread())
        return;     // destroyed right here, on the message thread

    if (f != nullptr || d != nullptr || ! nodesToRelease.empty())
        graveyard->bury (std::move (f), std::move (d), std::move (nodesToRelease));
}

//==============================================================================
AudioProcessorGraph::AudioProcessorGraph()
    : AudioProcessorGraph (BusesProperties().withInput  ("Input",  juce::AudioChannelSet::stereo(), true)
                                            .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
}

AudioProcessorGraph::AudioProcessorGraph (const BusesProperties& ioLayouts)
    : juce::AudioProcessor (ioLayouts),
      graveyard (std::make_unique<SequenceGraveyard>())
{
}

AudioProcessorGraph::~AudioProcessorGraph()
{
    // Derived owners tear down earlier, with their listener; this catches whatever is left.
    tearDownNodes (nullptr);
}

// Called with the listener that derived owners attached to the nodes, or null from the destructor,
// which detaches nothing.
void AudioProcessorGraph::tearDownNodes (juce::AudioProcessorListener* listener)
{
    // A pending rebuild must not run against a graph that is being emptied, and any preparation
    // running on another thread is waited for.
    cancelPendingUpdate();
    const PreparationScope scope (*this, PreparationScope::Wait::yes);

    std::unique_ptr<GraphRenderSequence<float>> f;
    std::unique_ptr<GraphRenderSequence<double>> d;
    juce::ReferenceCountedArray<Node> released;

    {
        const juce::ScopedLock sl (getCallbackLock());
        const juce::ScopedLock cl (connectionLock);
        // The live sequences are taken and the node list swapped out under both locks, so the
        // audio callback sees either the full graph or an empty one.
        isPrepared = false;
        prepareSettings.valid = false;
        ++settingsGeneration;
        f = std::move (renderSequenceFloat);
        d = std::move (renderSequenceDouble);

        // Links are cleared before the swap, so nodes still held by sequences do not point at
        // nodes that are about to die.
        for (auto* n : nodes)
        {
            n->inputs.clear();
            n->outputs.clear();
        }

        const juce::SpinLock::ScopedLockType nl (nodeListLock);
        released.swapWith (nodes);
    }

    // Retired sequences and nodes that are still waiting in the graveyard get torn down along with
    // the rest.
    auto buried = graveyard->takeAll();

    // No node may call back into the listener while the rest of it is torn down, wherever
    // its last reference is: the node list, the live sequences or the retired ones.
    const auto unhook = [listener] (const Node::Ptr& n)
    {
        if (listener != nullptr && n != nullptr)
            n->getProcessor()->removeListener (listener);
    };

    for (auto* n : released)                             unhook (n);
    for (auto& n : buried.nodes)                         unhook (n);
    if (f != nullptr)  for (auto& n : f->getNodes())     unhook (n);
    if (d != nullptr)  for (auto& n : d->getNodes())     unhook (n);
    for (auto& s : buried.floats)  for (auto& n : s->getNodes()) unhook (n);
    for (auto& s : buried.doubles) for (auto& n : s->getNodes()) unhook (n);

    // The sequences first, then the nodes they shared with the list.
    f.reset();
    d.reset();
    buried = {};
    released.clear();
    // The next automatic ID starts again at 1.
    lastNodeID = {};
}

const juce::String AudioProcessorGraph::getName() const { return "Audio Graph"; }

//==============================================================================
AudioProcessorGraph::Node* AudioProcessorGraph::getNodeForId (NodeID nodeID) const
{
    // A linear search that takes no lock itself; callers in this file hold connectionLock or the
    // callback lock when they call it.
    for (auto* n : nodes)
        if (n->nodeID == nodeID)
            return n;

    return nullptr;
}

// Returns null when the node is refused: a null processor, the graph itself, exhausted automatic
// IDs, a processor already in the graph, or an ID that is already taken.
AudioProcessorGraph::Node::Ptr AudioProcessorGraph::addNode (std::unique_ptr<juce::AudioProcessor> newProcessor, NodeID nodeID)
{
    if (newProcessor == nullptr)
        return {};

    if (newProcessor.get() == this)
    {
        jassertfalse;                   // a graph can't contain itself
        newProcessor.release();         // and must not be destroyed by the attempt
        return {};
    }

    if (nodeID.uid == 0)
    {
        // An ID of 0 asks for the next one above the highest in use: with lastNodeID at 7 the new
        // node gets 8.
        nodeID.uid = ++lastNodeID.uid;

        if (nodeID.uid == 0)            // the automatic IDs have run out; 0 means "no node"
            return {};
    }

    // A processor a node already holds must never be destroyed here, whatever the ID.
    for (auto* n : nodes)
    {
        if (n->getProcessor() == newProcessor.get())
        {
            jassertfalse;
            newProcessor.release();
            return {};
        }
    }

    if (getNodeForId (nodeID) != nullptr)
    {
        // newProcessor still owns the processor here, so returning destroys it.
        jassertfalse;                   // this ID is taken: the new processor is destroyed
        return {};
    }

    // An explicit ID above the highest raises it, so a later automatic ID does not collide: after
    // an explicit 20, the next automatic ID is 21.
    if (nodeID.uid > lastNodeID.uid)
        lastNodeID = nodeID;

    newProcessor->setPlayHead (getPlayHead());

    Node::Ptr n (new Node (nodeID, std::move (newProcessor)));

    {
        // The callback lock and the spin lock are both held, so neither the audio thread nor the
        // AnyThread readers see the list mid-edit.
        const juce::ScopedLock sl (getCallbackLock());
        const juce::SpinLock::ScopedLockType nl (nodeListLock);
        nodes.add (n);
    }

    // An I/O node learns its graph only once it is in the list, and under its own processorLock.
    if (auto* io = dynamic_cast<AudioGraphIOProcessor*> (n->getProcessor()))
    {
        const juce::ScopedLock pl (n->processorLock);
        io->setParentGraph (this);
    }

    topologyChanged();
    return n;
}

AudioProcessorGraph::Node::Ptr AudioProcessorGraph::removeNode (NodeID nodeID)
{
    // Disconnecting before the removal keeps the pairing rule: no other node is left with a link
    // to the removed one.
    for (int i = nodes.size(); --i >= 0;)
    {
        if (nodes.getUnchecked (i)->nodeID == nodeID)
        {
            Node::Ptr removed (nodes.getUnchecked (i));

            {
                const juce::ScopedLock sl (getCallbackLock());
                disconnectNode (nodeID);
                const juce::SpinLock::ScopedLockType nl (nodeListLock);
                nodes.remove (i);    // `removed` still holds it: nothing is destroyed under the lock
            }

            topologyChanged();
            return removed;     // the node dies when the caller (or the running sequence) lets go
        }
    }

    return {};
}

AudioProcessorGraph::Node::Ptr AudioProcessorGraph::getNodeAtIndexFromAnyThread (int index) const
{
    const juce::SpinLock::ScopedLockType nl (nodeListLock);
    // Out-of-range indexes give null; the counted pointer keeps the node alive after a removal for
    // as long as the caller holds it.
    return nodes[index];
}

int AudioProcessorGraph::indexOfProcessorFromAnyThread (const juce::AudioProcessor* processor) const
{
    if (processor == nullptr)
        return -1;

    const juce::SpinLock::ScopedLockType nl (nodeListLock);

    for (int i = 0; i < nodes.size(); ++i)
        if (nodes.getUnchecked (i)->getProcessor() == processor)
            return i;

    return -1;
}

// Guarantees that, when this reference is the last one, the node is deleted on the message thread;
// on the message thread, without a MessageManager, or with a null node, the parameter is simply
// dropped on return.
void AudioProcessorGraph::releaseNodeOnMessageThread (Node::Ptr node)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (node == nullptr || mm == nullptr || mm->isThisTheMessageThread())
        return;

    // Count down without deleting, so that "were we the last?" is answered by the same
    // atomic step that lets go.
    auto* raw = node.get();
    // With a count of 1: increment to 2, dropping the pointer brings it to 1, and decrementing
    // without deleting reaches 0 and reports true, so the lambda's new reference deletes the node
    // when the message thread disposes of it. With a count of 2 the last step stops at 1 and
    // nothing is posted.
    raw->incReferenceCount();
    node = nullptr;

    if (raw->decReferenceCountWithoutDeleting())
        juce::MessageManager::callAsync ([last = Node::Ptr (raw)] {});
}

AudioProcessorGraph::Node::Ptr AudioProcessorGraph::removeNode (Node* node)
{
    return node != nullptr ? removeNode (node->nodeID) : Node::Ptr();
}

void AudioProcessorGraph::clear()
{
    juce::ReferenceCountedArray<Node> released;

    {
        const juce::ScopedLock sl (getCallbackLock());
        const juce::ScopedLock cl (connectionLock);

        // An empty graph returns without a change message.
        if (nodes.isEmpty())
            return;

        lastNodeID = {};

        // Nodes kept alive elsewhere must not point at nodes that are about to die.
        for (auto* n : nodes)
        {
            n->inputs.clear();
            n->outputs.clear();
        }

        const juce::SpinLock::ScopedLockType nl (nodeListLock);
        released.swapWith (nodes);
    }

    // released goes out of scope after this call, so the nodes die outside both locks.
    topologyChanged();
    // The released nodes (and their processors) are destroyed here, outside the locks.
}

//==============================================================================
std::vector<AudioProcessorGraph::Connection> AudioProcessorGraph::getConnections() const
{
    std::vector<Connection> result;
    const juce::ScopedLock cl (connectionLock);

    // Each link is met from both of its ends, so it is pushed twice; the sort and unique steps
    // collapse the pair into one entry.
    for (auto* n : nodes)
    {
        for (const auto& in : n->inputs)
            result.push_back ({ { in.otherNode->nodeID, in.otherChannel }, { n->nodeID, in.thisChannel } });

        for (const auto& out : n->outputs)
            result.push_back ({ { n->nodeID, out.thisChannel }, { out.otherNode->nodeID, out.otherChannel } });
    }

    std::sort (result.begin(), result.end());
    result.erase (std::unique (result.begin(), result.end()), result.end());
    return result;
}

float AudioProcessorGraph::getConnectionGain (NodeID sourceNode, int sourceChannel, NodeID destNode, int destChannel) const
{
    const juce::ScopedLock cl (connectionLock);

    if (auto* dest = getNodeForId (destNode))
        for (const auto& in : dest->inputs)
            if (in.otherNode->nodeID == sourceNode && in.otherChannel == sourceChannel && in.thisChannel == destChannel)
                return in.gain;

    // -1 means there is no such connection, since a real gain is looked up in the destination's
    // input entry.
    return -1.0f;
}

bool AudioProcessorGraph::isConnected (const Connection& c) const noexcept
{
    const juce::ScopedLock cl (connectionLock);

    if (auto* source = getNodeForId (c.source.nodeID))
        for (const auto& out : source->outputs)
            if (out.otherNode->nodeID == c.destination.nodeID
                 && out.otherChannel == c.destination.channelIndex
                 && out.thisChannel == c.source.channelIndex)
                return true;

    return false;
}

bool AudioProcessorGraph::isConnected (NodeID possibleSourceNodeID, NodeID possibleDestNodeID) const noexcept
{
    const juce::ScopedLock cl (connectionLock);

    if (auto* source = getNodeForId (possibleSourceNodeID))
        for (const auto& out : source->outputs)
            if (out.otherNode->nodeID == possibleDestNodeID)
                return true;

    return false;
}

// True when source reaches dest through any chain: with A→B→C, isAnInputTo (A, C) holds.
bool AudioProcessorGraph::isAnInputTo (const Node& source, const Node& dest) const noexcept
{
    const juce::ScopedLock cl (connectionLock);

    // Breadth-first backwards from dest; each node is visited once, so loops end.
    std::unordered_set<const Node*> visited { &dest };
    std::deque<const Node*> queue { &dest };

    while (! queue.empty())
    {
        const auto* n = queue.front();
        queue.pop_front();

        for (const auto& in : n->inputs)
        {
            if (in.otherNode == &source)
                return true;

            if (visited.insert (in.otherNode).second)
                queue.push_back (in.otherNode);
        }
    }

    return false;
}

// Looks up both nodes for addConnection. It refuses links to the same node, negative channels,
// mixing MIDI with audio, and channels or MIDI that the processors lack, such as audio channel 2
// on a stereo output. Last, it refuses when the source's outputs already hold a matching entry.
bool AudioProcessorGraph::canConnectLocked (const Connection& c, Node*& source, Node*& dest) const
{
    source = getNodeForId (c.source.nodeID);
    dest = getNodeForId (c.destination.nodeID);

    if (source == nullptr || dest == nullptr)
        return false;

    const int sourceChannel = c.source.channelIndex;
    const int destChannel = c.destination.channelIndex;

    if (sourceChannel < 0 || destChannel < 0 || source == dest)
        return false;

    if (c.source.isMIDI() != c.destination.isMIDI())
        return false;

    auto* sp = source->getProcessor();
    auto* dp = dest->getProcessor();

    if (c.source.isMIDI() ? ! sp->producesMidi() : sourceChannel >= sp->getTotalNumOutputChannels())
        return false;

    if (c.destination.isMIDI() ? ! dp->acceptsMidi() : destChannel >= dp->getTotalNumInputChannels())
        return false;

    return ! source->outputs.contains ({ dest, destChannel, sourceChannel, 1.0f });
}

bool AudioProcessorGraph::canConnect (const Connection& c) const
{
    const juce::ScopedLock cl (connectionLock);
    Node* source = nullptr;
    Node* dest = nullptr;
    return canConnectLocked (c, source, dest);
}

bool AudioProcessorGraph::addConnection (const Connection& c)
{
    const juce::ScopedLock cl (connectionLock);
    Node* source = nullptr;
    Node* dest = nullptr;

    if (! canConnectLocked (c, source, dest))
        return false;

    // Both lists change under one hold of connectionLock, so every link is always present at both
    // of its ends.
    source->outputs.add ({ dest, c.destination.channelIndex, c.source.channelIndex, c.gain });
    dest->inputs.add ({ source, c.source.channelIndex, c.destination.channelIndex, c.gain });
    topologyChanged();
    return true;
}

bool AudioProcessorGraph::removeConnection (const Connection& c)
{
    const juce::ScopedLock cl (connectionLock);
    auto* source = getNodeForId (c.source.nodeID);
    auto* dest = getNodeForId (c.destination.nodeID);

    if (source == nullptr || dest == nullptr)
        return false;

    const Node::Connection outEntry { dest, c.destination.channelIndex, c.source.channelIndex, 1.0f };

    // Only the source's list is checked; the destination's entry is removed alongside it.
    if (! source->outputs.contains (outEntry))
        return false;

    source->outputs.removeAllInstancesOf (outEntry);
    dest->inputs.removeAllInstancesOf ({ source, c.source.channelIndex, c.destination.channelIndex, 1.0f });
    topologyChanged();
    return true;
}

bool AudioProcessorGraph::disconnectNode (NodeID nodeID)
{
    const juce::ScopedLock cl (connectionLock);
    auto* node = getNodeForId (nodeID);

    if (node == nullptr)
        return false;

    // The links are gathered first, because removeConnection edits the very lists being walked;
    // each removal then sends its own topology change.
    std::vector<Connection> toRemove;

    for (const auto& in : node->inputs)
        toRemove.push_back ({ { in.otherNode->nodeID, in.otherChannel }, { nodeID, in.thisChannel } });

    for (const auto& out : node->outputs)
        toRemove.push_back ({ { nodeID, out.thisChannel }, { out.otherNode->nodeID, out.otherChannel } });

    if (toRemove.empty())
        return false;

    for (const auto& c : toRemove)
        removeConnection (c);

    return true;
}

// Unlike canConnectLocked, this checks only that both nodes exist and that each end's channel or
// MIDI support is still there, which is what can go stale once a processor changes its channel
// count.
bool AudioProcessorGraph::isConnectionLegalLocked (const Connection& c) const
{
    auto* source = getNodeForId (c.source.nodeID);
    auto* dest = getNodeForId (c.destination.nodeID);

    if (source == nullptr || dest == nullptr)
        return false;

    const int sc = c.source.channelIndex;
    const int dc = c.destination.channelIndex;
    auto* sp = source->getProcessor();
    auto* dp = dest->getProcessor();

    const bool sourceOk = c.source.isMIDI() ? sp->producesMidi()
                                            : (sc >= 0 && sc < sp->getTotalNumOutputChannels());
    const bool destOk = c.destination.isMIDI() ? dp->acceptsMidi()
                                               : (dc >= 0 && dc < dp->getTotalNumInputChannels());
    return sourceOk && destOk;
}

bool AudioProcessorGraph::isConnectionLegal (const Connection& c) const
{
    const juce::ScopedLock cl (connectionLock);
    return isConnectionLegalLocked (c);
}

bool AudioProcessorGraph::removeIllegalConnections()
{
    const juce::ScopedLock cl (connectionLock);
    bool anyRemoved = false;

    for (auto* n : nodes)
    {
        // Copies: removing changes the arrays, and each connection is met at both ends.
        const auto inputsCopy = n->inputs;
        const auto outputsCopy = n->outputs;

        for (const auto& in : inputsCopy)
        {
            const Connection c { { in.otherNode->nodeID, in.otherChannel }, { n->nodeID, in.thisChannel } };
            if (! isConnectionLegalLocked (c))
                anyRemoved = removeConnection (c) || anyRemoved;
        }

        for (const auto& out : outputsCopy)
        {
            const Connection c { { n->nodeID, out.thisChannel }, { out.otherNode->nodeID, out.otherChannel } };
            if (! isConnectionLegalLocked (c))
                anyRemoved = removeConnection (c) || anyRemoved;
        }
    }

    return anyRemoved;
}

//==============================================================================
void AudioProcessorGraph::topologyChanged()
{
    // A rebuild is scheduled only while the graph is prepared.
    ++topologyVersion;
    sendChangeMessage();

    if (isPrepared.load())
        triggerAsyncUpdate();
}

void AudioProcessorGraph::handleAsyncUpdate()
{
    // The message thread never waits for another thread's preparation: that one's scope
    // triggers this again when it lets go.
    const PreparationScope scope (*this, PreparationScope::Wait::no);

    // When another thread holds the preparation, the message thread does nothing here.
    if (scope.owns())
        buildWithLockHeld();
}

void AudioProcessorGraph::reportComputedLatency (int latencyInHostSamples)
{
    // The argument is already counted in the host's samples.
    setLatencySamples (latencyInHostSamples);    // tells the listeners only on a change
}

} // namespace varnibox
