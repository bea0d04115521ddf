/*
 * Provides a deterministic test processor and a graph fixture shared by the graph tests.
 * TestProcessor delays each channel that exists on both sides by its latency, using one ring per
 * channel, and scales it by the gain. Outputs with no matching input are filled with a constant.
 * Every call is recorded into vectors reserved in prepareToPlay, so recording does not allocate.
 * GraphRig owns a graph with the I/O nodes, and tests add and connect processors through it,
 * prepare it, then render. add() returns a reference, which tests keep so they can read the
 * recorded calls afterward.
 */
#pragma once

// Small deterministic processors and a graph fixture for the processing-graph tests.

#include "tests/support/ProcessorStub.h"
#include "engine/AudioProcessorGraph.h"
#include "engine/MyAudioPlayHead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace varnibox::test
{

using Graph = AudioProcessorGraph;
using NodeID = Graph::NodeID;
using IO = Graph::AudioGraphIOProcessor;

// Tests fill this positionally, in the order ins, outs, acceptsMidi, producesMidi, latency, gain,
// generatorValue. For example, { 0, 2, false, false, 0, 1.0f, 1000.0f } is a two-output generator
// of 1000. Reordering the fields silently changes those tests.
struct TestProcessorOptions
{
    int ins = 2, outs = 2;
    bool acceptsMidi = false, producesMidi = false;
    int latency = 0;
    float gain = 1.0f;
    float generatorValue = 0.0f;
    bool bypassParameter = false;
    bool doublePrecision = true;
};


/** A configurable processor: y[k] = gain * x[k][n - latency] on channels present on both
    sides, `generatorValue` on outputs without an input. It reports `latency` and records
    every call (into storage reserved by prepareToPlay, so recording does not allocate). */
class TestProcessor : public varnibox::test::ProcessorStub<>
{
public:
    using Options = TestProcessorOptions;

    struct Call
    {
        int numSamples = 0;
        bool bypassed = false;
        juce::AudioPlayHead* playHead = nullptr;
        juce::Optional<juce::AudioPlayHead::PositionInfo> position;
        int firstMidiEvent = -1;    // index into midiPositions
        int numMidiEvents = 0;
        // Only the first min(4, input channels, buffer channels) entries are filled; the rest stay
        // 0.
        float inputPeak[4] {};      // the largest magnitude on input channels 0..3
    };

    explicit TestProcessor (Options o = {})
        : ProcessorStub (makeBuses (o.ins, o.outs)), options (o)
    {
        // The graph reads this value to compensate parallel paths and to shift the play head of
        // downstream nodes.
        setLatencySamples (o.latency);

        if (o.bypassParameter)
        {
            auto p = std::make_unique<juce::AudioParameterFloat> ("bypass", "Bypass", 0.0f, 1.0f, 0.0f);
            bypass = p.get();
            // addParameter takes ownership; the bypass pointer remains valid for as long as the
            // processor exists.
            addParameter (p.release());
        }
    }

    ~TestProcessor() override
    {
        // A test can hold the shared flag and see when the graph has actually destroyed this
        // processor.
        if (destroyedFlag != nullptr)
            destroyedFlag->store (true);
    }

    // A count of zero leaves that bus out entirely, so ins = 0 gives an instrument-like processor
    // with outputs only.
    static BusesProperties makeBuses (int ins, int outs)
    {
        BusesProperties b;
        if (ins > 0)  b = b.withInput  ("In",  juce::AudioChannelSet::discreteChannels (ins), true);
        if (outs > 0) b = b.withOutput ("Out", juce::AudioChannelSet::discreteChannels (outs), true);
        return b;
    }

    const juce::String getName() const override { return "Test"; }

    void prepareToPlay (double, int) override
    {
        // These counters let tests check that the graph pairs prepare with release. A second
        // prepare without a release in between is counted in preparesWhileActive.
        ++prepareCount;
        if (active)
            ++preparesWhileActive;
        active = true;
        // One ring per output channel, with at least one ring in total. Each ring holds latency +
        // 1 zeros, so the first latency outputs are silent.
        lines.assign ((size_t) juce::jmax (1, getTotalNumOutputChannels()), std::vector<double> ((size_t) options.latency + 1, 0.0));
        writePos = 0;
        calls.clear();
        // Reserving capacity means record() never allocates. Once 4096 calls are stored, it drops
        // further calls rather than growing the vector.
        calls.reserve (4096);
        midiPositions.clear();
        midiPositions.reserve (4096);
    }

    void releaseResources() override
    {
        ++releaseCount;
        if (! active)
            ++releasesWhileInactive;    // what many plug-ins assert on, or crash
        active = false;
    }

    void processBlock (juce::AudioBuffer<float>& b, juce::MidiBuffer& m) override  { run (b, m, false); }
    void processBlock (juce::AudioBuffer<double>& b, juce::MidiBuffer& m) override { run (b, m, false); }
    // The bypassed variants only record the call and leave the buffer as it came in, which makes a
    // bypassed node a pass-through.
    void processBlockBypassed (juce::AudioBuffer<float>& b, juce::MidiBuffer& m) override  { record (b, m, true); }
    void processBlockBypassed (juce::AudioBuffer<double>& b, juce::MidiBuffer& m) override { record (b, m, true); }

    bool supportsDoublePrecisionProcessing() const override { return options.doublePrecision; }
    bool acceptsMidi() const override  { return options.acceptsMidi; }
    bool producesMidi() const override { return options.producesMidi; }
    juce::AudioProcessorParameter* getBypassParameter() const override { return bypass; }
    bool isBusesLayoutSupported (const BusesLayout&) const override { return true; }

    /** Changes the channel counts, as a plug-in that switches its layout would. */
    void setChannels (int ins, int outs)
    {
        if (getBusCount (true) > 0)  setChannelLayoutOfBus (true, 0, juce::AudioChannelSet::discreteChannels (ins));
        if (getBusCount (false) > 0) setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::discreteChannels (outs));
    }

    Options options;
    juce::AudioParameterFloat* bypass = nullptr;
    std::vector<Call> calls;
    std::vector<int> midiPositions;
    int prepareCount = 0, releaseCount = 0;
    bool active = false;                                 // prepared and not released since
    int preparesWhileActive = 0, releasesWhileInactive = 0;
    std::shared_ptr<std::atomic<bool>> destroyedFlag;

private:
    template <typename T>
    void run (juce::AudioBuffer<T>& buffer, juce::MidiBuffer& midi, bool bypassed)
    {
        record (buffer, midi, bypassed);

        const int ins = getTotalNumInputChannels();
        const int outs = getTotalNumOutputChannels();
        const int size = options.latency + 1;

        // The bound on the buffer's channel count guards against buffers narrower than the
        // processor's outputs.
        for (int k = 0; k < outs && k < buffer.getNumChannels(); ++k)
        {
            auto* data = buffer.getWritePointer (k);

            if (k >= ins)
            {
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    data[i] = (T) options.generatorValue;
                continue;
            }

            auto& line = lines[(size_t) k];
            // Every channel starts from the same writePos, which keeps the channels in step.
            // writePos itself advances once, after all channels have run.
            int w = writePos;

            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                line[(size_t) w] = (double) data[i];
                // Example with latency 2, so size is 3. At w=0 it writes x0 and reads slot 1,
                // which is 0. At w=1 it writes x1 and reads slot 2, which is 0. At w=2 it writes
                // x2 and reads slot 0, which holds x0. With latency 0, size is 1 and it reads the
                // sample just written.
                const int r = (w + 1) % size;   // the oldest sample: latency samples ago
                data[i] = (T) (options.gain * line[(size_t) r]);
                w = r;
            }
        }

        // This lands on the same slot that w reached at the end of each channel's loop.
        writePos = (writePos + buffer.getNumSamples()) % size;
    }

    template <typename T>
    void record (const juce::AudioBuffer<T>& buffer, const juce::MidiBuffer& midi, bool bypassed)
    {
        if (calls.size() >= calls.capacity())
            return;

        Call c;
        c.numSamples = buffer.getNumSamples();
        // Peaks are measured here, before run() overwrites the buffer, because run() calls
        // record() first.
        for (int k = 0; k < juce::jmin (4, getTotalNumInputChannels(), buffer.getNumChannels()); ++k)
            c.inputPeak[k] = (float) buffer.getMagnitude (k, 0, buffer.getNumSamples());
        c.bypassed = bypassed;
        c.playHead = getPlayHead();
        if (c.playHead != nullptr)
            c.position = c.playHead->getPosition();
        c.firstMidiEvent = (int) midiPositions.size();

        // Events beyond the reserved capacity are dropped, so numMidiEvents counts only the events
        // that were stored.
        for (const auto meta : midi)
            if (midiPositions.size() < midiPositions.capacity())
                midiPositions.push_back (meta.samplePosition);

        c.numMidiEvents = (int) midiPositions.size() - c.firstMidiEvent;
        calls.push_back (c);
    }

    std::vector<std::vector<double>> lines;
    int writePos = 0;
};

/** A graph with the four I/O nodes, prepared on demand, and helpers to render signals. */
struct GraphRig
{
    // The MIDI I/O nodes are added only when withMidi is set; otherwise midiIn and midiOut are
    // left default-constructed.
    explicit GraphRig (bool withMidi = false)
    {
        audioIn = graph.addNode (std::make_unique<IO> (IO::audioInputNode))->nodeID;
        audioOut = graph.addNode (std::make_unique<IO> (IO::audioOutputNode))->nodeID;

        if (withMidi)
        {
            midiIn = graph.addNode (std::make_unique<IO> (IO::midiInputNode))->nodeID;
            midiOut = graph.addNode (std::make_unique<IO> (IO::midiOutputNode))->nodeID;
        }
    }

    TestProcessor& add (TestProcessor::Options o, NodeID* id = nullptr)
    {
        auto p = std::make_unique<TestProcessor> (o);
        auto* raw = p.get();
        // The graph takes ownership, and raw stays valid while the node remains in the graph.
        auto node = graph.addNode (std::move (p));
        if (id != nullptr)
            *id = node->nodeID;
        lastAdded = node->nodeID;
        return *raw;
    }

    bool connect (NodeID a, int ac, NodeID b, int bc, float gain = 1.0f)
    {
        // The third element is the connection's gain. The graph's boolean result is returned
        // unchanged.
        return graph.addConnection ({ { a, ac }, { b, bc }, gain });
    }

    void prepare (double rate = 48000.0, int block = 64)
    {
        graph.prepareToPlay (rate, block);
    }

    /** Applies pending edits, as the message loop would before the next block. */
    void rebuild() { graph.handleUpdateNowIfNeeded(); }

    /** Renders `input` (numChannels x length) through the graph in blocks of blockSize. */
    template <typename T = float>
    juce::AudioBuffer<T> render (const juce::AudioBuffer<T>& input, int blockSize)
    {
        juce::AudioBuffer<T> out (input.getNumChannels(), input.getNumSamples());
        juce::MidiBuffer midi;

        for (int start = 0; start < input.getNumSamples(); start += blockSize)
        {
            // The last block may be shorter. For example, 100 samples in blocks of 64 gives 64,
            // then 36.
            const int n = juce::jmin (blockSize, input.getNumSamples() - start);
            // A fresh buffer is created for every block, so this helper allocates. The allocation
            // test therefore drives processBlock directly instead.
            juce::AudioBuffer<T> block (input.getNumChannels(), n);
            for (int c = 0; c < input.getNumChannels(); ++c)
                block.copyFrom (c, 0, input, c, start, n);

            midi.clear();
            graph.processBlock (block, midi);

            for (int c = 0; c < input.getNumChannels(); ++c)
                out.copyFrom (c, start, block, c, 0, n);
        }

        return out;
    }

    Graph graph;
    NodeID audioIn, audioOut, midiIn, midiOut, lastAdded;
};

/** numChannels x length of f (channel, sample). */
template <typename T = float>
inline juce::AudioBuffer<T> makeSignal (int numChannels, int length, const std::function<double (int, int)>& f)
{
    juce::AudioBuffer<T> b (numChannels, length);
    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < length; ++i)
            b.setSample (c, i, (T) f (c, i));
    return b;
}

/** A ramp of exactly representable values: (i + 1) / 8 on channel 0, negated on channel 1. */
inline double ramp (int channel, int i) { return (channel == 0 ? 1.0 : -1.0) * (double) ((i % 4096) + 1) / 8.0; }

} // namespace varnibox::test
