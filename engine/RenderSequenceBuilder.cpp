/*
 * Plans the rendering of a node list: the nodes are ordered so that each follows its ancestors,
 * then walked in that order while pool buffers are assigned to every audio and MIDI input and
 * output, and the resulting steps are recorded in a RenderPlan. Buffer reuse rests on two indexes
 * built before the walk, the ancestor bitsets used for ordering and the readers of each node
 * output; after each node, buffers that no later node reads are released. Latency is compensated
 * along the way: a node's output delay is the largest delay among its inputs plus its own latency,
 * and each input is delayed by its shortfall from that largest delay. A Planner is used for one
 * build and returns its plan by move.
 */
#include "engine/RenderSequenceBuilder.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace varnibox
{
namespace
{
using Node = AudioProcessorGraph::Node;
using NodeAndChannel = AudioProcessorGraph::NodeAndChannel;
using Kind = RenderStep::Kind;
constexpr int midiChannel = AudioProcessorGraph::midiChannelIndex;

/** What a pool buffer holds at a point of the plan. Kept as a state flag, so that no node
    ID can ever be mistaken for one of these states. */
struct BufferEntry
{
    // silent is used only by entry 0, which is never freed or handed out; output means the entry
    // holds a node's channel for later readers; mix means it is reserved for the node being
    // planned and released right after that node.
    enum class State { silent, free, mix, output };

    State state = State::free;
    NodeAndChannel channel;

    bool isAssigned() const noexcept { return state == State::mix || state == State::output; }
    void assign (NodeAndChannel c) noexcept { state = State::output; channel = c; }
    void setFree() noexcept                 { state = State::free; channel = {}; }
    void setMix() noexcept                  { state = State::mix; channel = {}; }
};

// Node uid in the high 32 bits and channel in the low 32, e.g. uid 5 and channel 1 give
// 0x0000000500000001; the channel passes through uint32 so a negative index cannot sign-extend
// over the uid.
juce::uint64 channelKey (NodeAndChannel c) noexcept
{
    return ((juce::uint64) c.nodeID.uid << 32) | (juce::uint32) c.channelIndex;
}

// True only for the graph's audio output I/O node; every other I/O node and processor gives false.
bool isAudioOutputNode (juce::AudioProcessor& p)
{
    auto* io = dynamic_cast<AudioProcessorGraph::AudioGraphIOProcessor*> (&p);
    return io != nullptr && io->getType() == AudioProcessorGraph::AudioGraphIOProcessor::audioOutputNode;
}

class Planner
{
public:
    // Factors below 1 count as 1. A node's position in the list is its bit in the ancestor sets;
    // any connection naming a node outside the list is ignored throughout.
    Planner (const std::vector<Node::Ptr>& nodesIn, int factor)
        : nodes (nodesIn), oversamplingFactor (juce::jmax (1, factor))
    {
        for (size_t i = 0; i < nodes.size(); ++i)
            indexOf.emplace (nodes[i].get(), (int) i);
    }

    RenderPlan run()
    {
        orderNodes();
        indexReaders();

        // Buffer 0 of each kind is reserved as silence before any step, so the counts in the plan
        // include it.
        audioBuffers.push_back ({ BufferEntry::State::silent, {} });
        midiBuffers.push_back ({ BufferEntry::State::silent, {} });

        for (int step = 0; step < (int) ordered.size(); ++step)
        {
            createOpsForNode (*ordered[(size_t) step], step);
            // Released after each node, so the next node can take buffers whose readers are done.
            markUnusedBuffersAsFree (audioBuffers, step);
            markUnusedBuffersAsFree (midiBuffers, step);
        }

        plan.numBuffersNeeded = (int) audioBuffers.size();
        plan.numMidiBuffersNeeded = (int) midiBuffers.size();
        plan.totalLatency = totalLatency;
        // plan is a member, so it has to be moved explicitly; the Planner is not used again after
        // run().
        return std::move (plan);
    }

private:
    //==============================================================================
    bool isKnown (const Node* n) const { return indexOf.count (const_cast<Node*> (n)) != 0; }

    // Every node comes after all its ancestors (except inside feedback loops): each node in
    // the graph's order goes in front of the first placed node that descends from it.
    void orderNodes()
    {
        const size_t numNodes = nodes.size();
        // One bit per node, rounded up to 64-bit words: 130 nodes need 3 words.
        const size_t words = (numNodes + 63) / 64;
        ancestors.assign (numNodes, std::vector<juce::uint64> (words, 0));
        std::vector<bool> recorded (numNodes, false);
        std::vector<Node*> stack;

        for (size_t i = 0; i < numNodes; ++i)
        {
            auto* node = nodes[i].get();

            // Defaults to the end of the order. E.g. with list order [B, A] and A feeding B, B is
            // placed first with ancestor set {A}, so A is inserted in front of it.
            size_t insertAt = ordered.size();
            for (size_t p = 0; p < ordered.size(); ++p)
            {
                const auto placed = (size_t) indexOf[ordered[p]];
                if ((ancestors[placed][i / 64] >> (i % 64)) & 1u)
                {
                    insertAt = p;
                    break;
                }
            }
            ordered.insert (ordered.begin() + (std::ptrdiff_t) insertAt, node);

            // Record its ancestors, reusing the sets of nodes already recorded.
            auto& set = ancestors[i];
            // Depth-first over inputs, skipping self-connections and unknown nodes; a parent
            // already recorded adds its whole set at once and is not walked again, while an
            // unrecorded one is pushed to be walked.
            stack.assign (1, node);

            while (! stack.empty())
            {
                auto* n = stack.back();
                stack.pop_back();

                for (const auto& in : n->getInputs())
                {
                    if (in.otherNode == n)
                        continue;

                    auto it = indexOf.find (in.otherNode);
                    if (it == indexOf.end())
                        continue;

                    const auto parent = (size_t) it->second;
                    auto& word = set[parent / 64];
                    const auto bit = (juce::uint64) 1 << (parent % 64);

                    // Already in the set: skipping it keeps the walk from circling a feedback
                    // loop.
                    if ((word & bit) != 0)
                        continue;

                    word |= bit;

                    if (recorded[parent])
                    {
                        for (size_t w = 0; w < words; ++w)
                            set[w] |= ancestors[parent][w];
                    }
                    else
                    {
                        stack.push_back (in.otherNode);
                    }
                }
            }

            // From here this node's set is complete, and nodes recorded later reuse it.
            recorded[i] = true;
        }
    }

    //==============================================================================
    // For every node output: the positions and input channels of the nodes that read it.
    struct Readers
    {
        // The highest step that reads this output, so most queries need no scan of the readers.
        int lastStep = -1;
        std::vector<std::pair<int, int>> readers;   // (step, channel)
    };

    void indexReaders()
    {
        for (int step = 0; step < (int) ordered.size(); ++step)
        {
            auto* node = ordered[(size_t) step];
            const int numIns = node->getProcessor()->getTotalNumInputChannels();

            for (const auto& in : node->getInputs())
            {
                if (! isKnown (in.otherNode))
                    continue;

                // Connections into an audio channel the processor does not have are not recorded,
                // so they never keep a buffer alive.
                const bool midi = in.thisChannel == midiChannel;
                if (! midi && (in.thisChannel < 0 || in.thisChannel >= numIns))
                    continue;

                auto& r = readersOf[channelKey ({ in.otherNode->nodeID, in.otherChannel })];
                r.lastStep = juce::jmax (r.lastStep, step);
                r.readers.emplace_back (step, in.thisChannel);
            }
        }
    }

    // True when a node from position `step` on reads `output`; at `step` itself, a read by
    // input channel `ignoreChannel` does not count.
    bool isBufferNeededLater (int step, int ignoreChannel, NodeAndChannel output) const
    {
        auto it = readersOf.find (channelKey (output));
        // E.g. an output read at steps 3 and 5 is needed later at step 3. At step 5 only a read by
        // another input channel of the same node counts, so a node reading one output on channels
        // 0 and 1 cannot take over the buffer for channel 0 while channel 1 still reads it.
        if (it == readersOf.end() || it->second.lastStep < step)
            return false;

        if (it->second.lastStep > step)
            return true;

        for (const auto& [readerStep, channel] : it->second.readers)
            if (readerStep == step && channel != ignoreChannel)
                return true;

        return false;
    }

    static int getFreeBuffer (std::vector<BufferEntry>& buffers)
    {
        // Starts at 1 so the silent buffer is never handed out. The returned entry stays free
        // until the caller marks it, and when none is free the pool grows by one.
        for (size_t i = 1; i < buffers.size(); ++i)
            if (buffers[i].state == BufferEntry::State::free)
                return (int) i;

        buffers.push_back ({});
        return (int) buffers.size() - 1;
    }

    static int getBufferContaining (const std::vector<BufferEntry>& buffers, NodeAndChannel output)
    {
        // Only output entries match; -1 when no buffer holds that output at this point, e.g. a
        // source placed later in the order inside a feedback loop.
        for (size_t i = 1; i < buffers.size(); ++i)
            if (buffers[i].state == BufferEntry::State::output && buffers[i].channel == output)
                return (int) i;

        return -1;
    }

    void markUnusedBuffersAsFree (std::vector<BufferEntry>& buffers, int step)
    {
        // Mix buffers served only the node just planned and are released at once. Output buffers
        // are released when no node from this step on reads them; reads at this step still count,
        // so a buffer last read at step s is released in the pass after step s + 1.
        for (auto& b : buffers)
            if (b.isAssigned() && (b.state == BufferEntry::State::mix || ! isBufferNeededLater (step, -1, b.channel)))
                b.setFree();
    }

    int delayOf (const Node* n) const
    {
        // The output delay recorded for a node already planned; 0 for one not planned yet.
        auto it = delays.find (n->nodeID.uid);
        return it != delays.end() ? it->second : 0;
    }

    //==============================================================================
    void addStep (Kind kind, int source, int dest)
    {
        RenderStep s;
        s.kind = kind;
        s.source = source;
        s.dest = dest;
        plan.steps.push_back (std::move (s));
    }

    void addGain (int channel, float gain)
    {
        RenderStep s;
        s.kind = Kind::gainChannel;
        s.dest = channel;
        s.gain = gain;
        plan.steps.push_back (std::move (s));
    }

    void addDelay (int channel, int delay, const Node& node, int inputChannel, NodeAndChannel source)
    {
        RenderStep s;
        s.kind = Kind::delayChannel;
        s.dest = channel;
        s.delaySamples = delay;
        // The key names what the line carries (destination input, source output and delay), so a
        // rebuilt sequence can match it whatever the pool buffer numbers.
        s.key = { node.nodeID.uid, inputChannel, source.nodeID.uid, source.channelIndex, delay };
        plan.steps.push_back (std::move (s));
    }

    int copyToFreeBuffer (int source)
    {
        // The entry is not marked here: callers that keep the copy mark it, and one used only for
        // the steps right after it stays free for later requests.
        const int b = getFreeBuffer (audioBuffers);
        addStep (Kind::copyChannel, source, b);
        return b;
    }

    struct Source
    {
        NodeAndChannel channel;
        int buffer;
        float gain;
        int delayNeeded;
    };

    // The connections into one input channel, ordered by source node ID and channel.
    std::vector<Source> getSources (const Node& node, int inputChannel, int maxLatency) const
    {
        std::vector<Source> sources;

        for (const auto& in : node.getInputs())
        {
            if (in.thisChannel != inputChannel || ! isKnown (in.otherNode))
                continue;

            const NodeAndChannel src { in.otherNode->nodeID, in.otherChannel };
            const auto& list = inputChannel == midiChannel ? midiBuffers : audioBuffers;
            // delayNeeded is how far this source lags the node's latest input, e.g. sources with
            // output delays 64 and 0 into a node whose maxLatency is 64 need 0 and 64 samples. For
            // MIDI maxLatency is 0, so no MIDI source is delayed.
            sources.push_back ({ src, getBufferContaining (list, src), in.gain,
                                 juce::jmax (0, maxLatency - delayOf (in.otherNode)) });
        }

        // Sorted so that which source is reused or mixed first does not depend on the order the
        // connections were made.
        std::sort (sources.begin(), sources.end(),
                   [] (const Source& a, const Source& b) { return a.channel < b.channel; });
        return sources;
    }

    int findBufferForInputAudioChannel (const Node& node, int step, int c, int numOuts, int maxLatency)
    {
        const auto sources = getSources (node, c, maxLatency);

        if (sources.empty())
        {
            // An input-only channel is never written, so the shared silent buffer serves; a
            // channel the node also writes needs a cleared buffer of its own.
            if (c >= numOuts)
                return 0;   // read-only silence

            const int b = getFreeBuffer (audioBuffers);
            addStep (Kind::clearChannel, 0, b);
            return b;
        }

        if (sources.size() == 1)
        {
            const auto& src = sources.front();

            if (src.buffer < 0)
            {
                // Not rendered yet (a feedback loop): silence. Never hand out buffer 0 as a
                // channel the node will write into.
                if (c >= numOuts)
                    return 0;

                const int b = getFreeBuffer (audioBuffers);
                addStep (Kind::clearChannel, 0, b);
                return b;
            }

            int b = src.buffer;
            const bool changesInPlace = src.gain != 1.0f || src.delayNeeded > 0;

            // The node writes its output over this channel, or the gain and delay change it:
            // work on a copy if anything else still reads the source.
            if ((c < numOuts || changesInPlace) && isBufferNeededLater (step, c, src.channel))
            {
                b = copyToFreeBuffer (b);
                if (c >= numOuts)
                    audioBuffers[(size_t) b].setMix();  // reserved until this node has run
            }

            // Added even at gain 1, where the op leaves the samples unchanged.
            addGain (b, src.gain);

            if (src.delayNeeded > 0)
                addDelay (b, src.delayNeeded, node, c, src.channel);

            return b;
        }

        // Several sources: mix into one that nothing else reads, or into a new buffer.
        int reused = -1;
        int result = -1;

        for (size_t i = 0; i < sources.size(); ++i)
        {
            // The first source in sorted order whose buffer nothing else reads becomes the mix
            // target and is changed in place.
            if (sources[i].buffer >= 0 && ! isBufferNeededLater (step, c, sources[i].channel))
            {
                reused = (int) i;
                result = sources[i].buffer;
                break;
            }
        }

        if (reused >= 0)
        {
            const auto& src = sources[(size_t) reused];

            if (src.delayNeeded > 0)
                addDelay (result, src.delayNeeded, node, c, src.channel);

            if (src.gain != 1.0f)
                addGain (result, src.gain);
        }
        else
        {
            // No source buffer may be overwritten: the mix goes into a new buffer marked mix, so
            // no other request takes it before this node runs.
            result = getFreeBuffer (audioBuffers);
            audioBuffers[(size_t) result].setMix();

            const auto& first = sources.front();

            // A first source not planned yet (feedback) starts the mix from silence.
            if (first.buffer < 0)
            {
                addStep (Kind::clearChannel, 0, result);
            }
            else
            {
                addStep (Kind::copyChannel, first.buffer, result);

                if (first.gain != 1.0f)
                    addGain (result, first.gain);
            }

            if (first.delayNeeded > 0)
                addDelay (result, first.delayNeeded, node, c, first.channel);

            reused = 0;
        }

        for (size_t i = 0; i < sources.size(); ++i)
        {
            const auto& src = sources[i];

            // The reused source is already in result, and unplanned sources add nothing.
            if ((int) i == reused || src.buffer < 0)
                continue;

            int b = src.buffer;

            // E.g. a source that needs 64 samples of delay and is read again later is copied first
            // and delayed on the copy; a gain then goes onto that copy without a second copy,
            // since only the source's own buffer needs protecting.
            if (src.delayNeeded > 0)
            {
                if (isBufferNeededLater (step, c, src.channel))
                    b = copyToFreeBuffer (b);

                addDelay (b, src.delayNeeded, node, c, src.channel);
            }

            if (src.gain != 1.0f)
            {
                if (b == src.buffer && isBufferNeededLater (step, c, src.channel))
                    b = copyToFreeBuffer (b);

                addGain (b, src.gain);
            }

            addStep (Kind::addChannel, b, result);
        }

        return result;
    }

    int findBufferForInputMidiChannel (const Node& node, int step)
    {
        auto& processor = *node.getProcessor();
        const auto sources = getSources (node, midiChannel, 0);

        if (sources.empty())
        {
            // Every node gets a buffer even without connections; it is cleared only for a
            // processor that accepts or produces MIDI.
            const int b = getFreeBuffer (midiBuffers);   // every node gets a MIDI buffer

            if (processor.acceptsMidi() || processor.producesMidi())
                addStep (Kind::clearMidi, 0, b);

            return b;
        }

        if (sources.size() == 1)
        {
            const auto& src = sources.front();
            int b = src.buffer;

            if (b < 0)
            {
                // A feedback loop: a free buffer may still hold events from earlier in the block.
                b = getFreeBuffer (midiBuffers);
                addStep (Kind::clearMidi, 0, b);
                return b;
            }

            // Copied when another node still reads the source's MIDI, since this node's processor
            // gets its buffer by reference and may change the events.
            if (isBufferNeededLater (step, midiChannel, src.channel))
            {
                const int copy = getFreeBuffer (midiBuffers);
                addStep (Kind::copyMidi, b, copy);
                b = copy;
            }

            return b;
        }

        int reused = -1;
        int result = -1;

        for (size_t i = 0; i < sources.size(); ++i)
        {
            if (sources[i].buffer >= 0 && ! isBufferNeededLater (step, midiChannel, sources[i].channel))
            {
                reused = (int) i;
                result = sources[i].buffer;
                break;
            }
        }

        // Same scheme as audio without gain or delay: reuse a source buffer nothing else reads, or
        // copy the first source into a new buffer, then add the rest.
        if (result < 0)
        {
            result = getFreeBuffer (midiBuffers);

            if (sources.front().buffer >= 0)
                addStep (Kind::copyMidi, sources.front().buffer, result);
            else
                addStep (Kind::clearMidi, 0, result);

            reused = 0;
        }

        for (size_t i = 0; i < sources.size(); ++i)
            if ((int) i != reused && sources[i].buffer >= 0)
                addStep (Kind::addMidi, sources[i].buffer, result);

        return result;
    }

    void createOpsForNode (Node& node, int step)
    {
        static const juce::Identifier inputLatencyId ("inputLatency"), sendAmountId ("sendAmount");

        auto& processor = *node.getProcessor();
        const int numIns = processor.getTotalNumInputChannels();
        const int numOuts = processor.getTotalNumOutputChannels();
        const int totalChans = juce::jmax (numIns, numOuts);

        // maxLatency covers every known input connection, MIDI ones included, and is the delay
        // that all inputs are aligned to.
        int maxLatency = 0;
        for (const auto& in : node.getInputs())
            if (isKnown (in.otherNode))
                maxLatency = juce::jmax (maxLatency, delayOf (in.otherNode));

        // Written to the node for readers outside the plan; the same value goes into the process
        // step below.
        node.properties.set (inputLatencyId, maxLatency);

        std::vector<int> channels;
        channels.reserve ((size_t) totalChans);

        // Input channels that are also outputs are processed in place: a node with 2 ins and 2
        // outs writes both outputs into the buffers of its inputs.
        for (int c = 0; c < numIns; ++c)
        {
            const int b = findBufferForInputAudioChannel (node, step, c, numOuts, maxLatency);
            channels.push_back (b);

            if (c < numOuts)
                audioBuffers[(size_t) b].assign ({ node.nodeID, c });
        }

        // Outputs beyond the input count get buffers of their own.
        for (int c = numIns; c < numOuts; ++c)
        {
            const int b = getFreeBuffer (audioBuffers);
            channels.push_back (b);
            audioBuffers[(size_t) b].assign ({ node.nodeID, c });
        }

        const int midiBuffer = findBufferForInputMidiChannel (node, step);

        // Only a MIDI-producing node claims its MIDI buffer as its output; for the others the
        // buffer keeps whatever state the request gave it.
        if (processor.producesMidi())
            midiBuffers[(size_t) midiBuffer].assign ({ node.nodeID, midiChannel });

        // Read once: the dry path's delay must equal what the downstream alignment assumed.
        const int ownLatency = juce::jmax (0, processor.getLatencySamples());
        // E.g. inputs at 64 and 128 samples and an own latency of 32 give this node's output a
        // delay of 160.
        delays[node.nodeID.uid] = maxLatency + ownLatency;

        // Only the audio output node sets the graph's latency: an input-only analyser
        // placed after it must not.
        if (isAudioOutputNode (processor))
            totalLatency = maxLatency + ownLatency;

        const auto sendValue = node.properties[sendAmountId];
        // A missing value means full send, and a non-finite one also falls back to 1; the result
        // is clamped to 0..1 below, so 1.5 becomes 1 and -0.2 becomes 0.
        auto sendAmount = sendValue.isVoid() ? 1.0f : (float) (double) sendValue;
        if (! std::isfinite (sendAmount))
            sendAmount = 1.0f;

        RenderStep s;
        s.kind = Kind::process;
        s.node = Node::Ptr (&node);
        s.channels = std::move (channels);
        // At least 1, even for a processor without audio channels.
        s.totalChans = juce::jmax (1, totalChans);
        s.numIns = numIns;
        s.numOuts = numOuts;
        s.midiBuffer = midiBuffer;
        s.latencySamples = ownLatency;
        s.inputLatency = maxLatency;
        s.sendAmount = juce::jlimit (0.0f, 1.0f, sendAmount);
        s.oversamplingFactor = oversamplingFactor;
        plan.steps.push_back (std::move (s));
    }

    //==============================================================================
    const std::vector<Node::Ptr>& nodes;
    const int oversamplingFactor;
    std::unordered_map<Node*, int> indexOf;
    std::vector<std::vector<juce::uint64>> ancestors;
    std::vector<Node*> ordered;
    std::unordered_map<juce::uint64, Readers> readersOf;
    std::vector<BufferEntry> audioBuffers, midiBuffers;
    std::unordered_map<juce::uint32, int> delays;
    int totalLatency = 0;
    RenderPlan plan;
};
} // namespace

RenderPlan RenderSequenceBuilder::build (const std::vector<Node::Ptr>& nodes, int oversamplingFactor)
{
    // A fresh Planner per call, so no state carries over from one build to the next.
    return Planner (nodes, oversamplingFactor).run();
}

} // namespace varnibox
