#pragma once

#include "engine/AudioProcessorGraph.h"

#include <tuple>
#include <vector>

namespace varnibox
{

/** Names one delay line by what it carries rather than where it sits in the buffer pool,
    so that a rebuilt sequence can take over the content of the lines that carry the same
    signal with the same delay (a change of wiring elsewhere, or of a send amount, then
    causes no gap).

    Latency compensation: the destination node and input channel, and the source that is
    delayed. A node's dry path: the node and channel, with sourceChannel == dryPath. */
struct DelayLineKey
{
    static constexpr int dryPath = -1;

    juce::uint32 node = 0;
    int channel = 0;
    juce::uint32 sourceNode = 0;
    int sourceChannel = 0;
    int delaySamples = 0;

    auto tied() const noexcept { return std::tie (node, channel, sourceNode, sourceChannel, delaySamples); }
    bool operator<  (const DelayLineKey& other) const noexcept { return tied() < other.tied(); }
    bool operator== (const DelayLineKey& other) const noexcept { return tied() == other.tied(); }
};

/** One step of a rendering sequence, independent of the sample type. The builder plans
    once and both precisions' sequences are made from the same plan, so they always agree
    on order, buffers, delays and latencies. */
struct RenderStep
{
    enum class Kind
    {
        clearChannel,   // dest
        copyChannel,    // source -> dest
        addChannel,     // source += into dest
        clearMidi,      // dest
        copyMidi,       // source -> dest
        addMidi,        // source += into dest
        delayChannel,   // dest, delaySamples, key
        gainChannel,    // dest, gain
        process         // runs node
    };

    Kind kind = Kind::clearChannel;
    int source = 0;
    int dest = 0;
    float gain = 1.0f;
    int delaySamples = 0;
    DelayLineKey key;

    // Kind::process only: everything the node's operation needs, taken once at build time.
    AudioProcessorGraph::Node::Ptr node;
    std::vector<int> channels;      // pool buffer per channel of the node
    int totalChans = 1;
    int numIns = 0, numOuts = 0;
    int midiBuffer = 0;
    int latencySamples = 0;         // the processor's latency, as the builder counted it
    int inputLatency = 0;           // written to the node's "inputLatency"
    float sendAmount = 1.0f;        // the node's "sendAmount" (1 when absent)
    int oversamplingFactor = 1;     // node samples per host sample
};

struct RenderPlan
{
    std::vector<RenderStep> steps;
    int numBuffersNeeded = 1;       // audio pool entries, the silent buffer 0 included
    int numMidiBuffersNeeded = 1;
    int totalLatency = 0;           // at the audio output node, in the graph's own samples
};

} // namespace varnibox
