// Our processing graph against JUCE's own (Debian's 7.0.5) with the same nodes and
// connections: render time per block and rebuild time, as ratios ours / JUCE's
// (below 1 means ours is faster). This is the only place JUCE's graph is used.

#include "tests/support/ProcessorStub.h"
#include "engine/AudioProcessorGraph.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>

namespace
{

using Clock = std::chrono::steady_clock;

/** Passes audio through, optionally scaled; more outputs than inputs repeat the inputs. */
class PassThrough : public varnibox::test::ProcessorStub<>
{
public:
    // Every bus uses discrete channels, so any in/out count is possible. The midiIn flag sets both
    // accepting and producing MIDI.
    PassThrough (int ins, int outs, float g = 1.0f, bool midiIn = false)
        : ProcessorStub (BusesProperties().withInput ("In", juce::AudioChannelSet::discreteChannels (ins), true)
                                                 .withOutput ("Out", juce::AudioChannelSet::discreteChannels (outs), true)),
          gain (g), midi (midiIn) {}

    const juce::String getName() const override { return "PassThrough"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}

    // Output channels beyond the inputs copy input ch % ins. With 2 in and 8 out, channels 2 to 7
    // take 0, 1, 0, 1, 0, 1. The gain then scales all channels.
    void processBlock (juce::AudioBuffer<float>& b, juce::MidiBuffer&) override
    {
        const int ins = getTotalNumInputChannels();
        for (int ch = ins; ch < getTotalNumOutputChannels(); ++ch)
            b.copyFrom (ch, 0, b, ch % ins, 0, b.getNumSamples());
        // At unity gain, a node costs only its copies.
        if (gain != 1.0f)
            b.applyGain (gain);
    }

    // Accepting any layout means neither graph can reject a node over its buses.
    bool isBusesLayoutSupported (const BusesLayout&) const override { return true; }
    bool acceptsMidi() const override { return midi; }
    bool producesMidi() const override { return midi; }

private:
    const float gain;
    const bool midi;
};

// The two graphs differ only in how an edit is applied: JUCE's rebuilds at once unless told not to.
template <typename G> struct Edit;

template <> struct Edit<varnibox::AudioProcessorGraph>
{
    using G = varnibox::AudioProcessorGraph;
    static G::NodeID add (G& g, std::unique_ptr<juce::AudioProcessor> p) { return g.addNode (std::move (p))->nodeID; }
    static void connect (G& g, G::NodeID a, int ac, G::NodeID b, int bc) { g.addConnection ({ { a, ac }, { b, bc } }); }
};

template <> struct Edit<juce::AudioProcessorGraph>
{
    using G = juce::AudioProcessorGraph;
    // Async edits stop JUCE's graph from rebuilding after every single edit. Both graphs are built
    // when Rig calls prepareToPlay.
    static G::NodeID add (G& g, std::unique_ptr<juce::AudioProcessor> p) { return g.addNode (std::move (p), {}, G::UpdateKind::async)->nodeID; }
    static void connect (G& g, G::NodeID a, int ac, G::NodeID b, int bc) { g.addConnection ({ { a, ac }, { b, bc } }, G::UpdateKind::async); }
};

enum class Shape { matrix, gainChain, chain };

/** Builds a network into either graph. matrix: the default matrix network with MIDI nodes
    (33 nodes); gainChain: `length` gain nodes in series; chain: `length` pass-throughs. */
template <typename G>
void buildNetwork (G& g, Shape shape, int length)
{
    using E = Edit<G>;
    using IO = typename G::AudioGraphIOProcessor;
    // Two inputs and two outputs give the IO nodes two channels each, which the pair connections
    // rely on.
    g.setPlayConfigDetails (2, 2, 48000.0, 512);

    const auto in = E::add (g, std::make_unique<IO> (IO::audioInputNode));
    // Connects channels startCh and startCh+1 of a to channels 0 and 1 of b.
    const auto pair = [&g] (auto a, int startCh, auto b) { E::connect (g, a, startCh, b, 0); E::connect (g, a, startCh + 1, b, 1); };

    // Chain shapes run in, then length nodes, then out. gainChain uses 0.999 so that every node
    // really multiplies; chain stays at unity and only copies.
    if (shape != Shape::matrix)
    {
        const auto out = E::add (g, std::make_unique<IO> (IO::audioOutputNode));
        auto previous = in;
        for (int i = 0; i < length; ++i)
        {
            const auto n = E::add (g, std::make_unique<PassThrough> (2, 2, shape == Shape::gainChain ? 0.999f : 1.0f));
            pair (previous, 0, n);
            previous = n;
        }
        pair (previous, 0, out);
        return;
    }

    // Node count: in, out, crossover, 4 stages, MIDI in, MIDI out and 24 cells make 33.
    const auto crossover = E::add (g, std::make_unique<PassThrough> (2, 8));
    const auto out = E::add (g, std::make_unique<IO> (IO::audioOutputNode));
    typename G::NodeID stages[4];
    for (auto& s : stages)
        s = E::add (g, std::make_unique<PassThrough> (2, 2));
    const auto midiIn = E::add (g, std::make_unique<IO> (IO::midiInputNode));
    const auto midiOut = E::add (g, std::make_unique<IO> (IO::midiOutputNode));

    typename G::NodeID cells[6][4];
    for (int c = 0; c < 6; ++c)
        for (int r = 0; r < 4; ++r)
            cells[c][r] = E::add (g, std::make_unique<PassThrough> (2, 2, 1.0f, true));

    for (int c = 0; c < 6; ++c)
    {
        for (int r = 0; r < 3; ++r)
            pair (cells[c][r], 0, cells[c][r + 1]);

        for (int r = 0; r < 4; ++r)
        {
            // Each cell takes MIDI from the graph's MIDI input and sends its MIDI to the graph's
            // MIDI output, alongside its audio.
            E::connect (g, midiIn, G::midiChannelIndex, cells[c][r], G::midiChannelIndex);
            E::connect (g, cells[c][r], G::midiChannelIndex, midiOut, G::midiChannelIndex);
        }
    }

    // Audio runs from in through column 0 into the crossover. Its output pairs (0-1, 2-3, 4-5,
    // 6-7) feed columns 1 to 4, each column feeds its own stage, and all four stages merge into
    // column 5, which feeds out.
    pair (in, 0, cells[0][0]);
    pair (cells[0][3], 0, crossover);
    for (int c = 1; c <= 4; ++c)
    {
        pair (crossover, 2 * (c - 1), cells[c][0]);
        pair (cells[c][3], 0, stages[c - 1]);
        pair (stages[c - 1], 0, cells[5][0]);
    }
    pair (cells[5][3], 0, out);
}

template <typename G>
struct Rig
{
    // The graph is built and prepared once, so render timings cover only steady processing.
    Rig (Shape shape, int length, int blockSize) : buffer (2, blockSize)
    {
        buildNetwork (graph, shape, length);
        graph.prepareToPlay (48000.0, blockSize);
        // Room for MIDI is reserved up front so the timed loop does not have to grow the buffer.
        midi.ensureSize (2048);
    }

    double secondsToRender (int numBlocks)
    {
        const auto start = Clock::now();
        for (int i = 0; i < numBlocks; ++i)
        {
            // Clearing each block stops MIDI from building up across blocks.
            midi.clear();
            graph.processBlock (buffer, midi);
        }
        return std::chrono::duration<double> (Clock::now() - start).count();
    }

    double secondsToRebuild()
    {
        const auto start = Clock::now();
        graph.prepareToPlay (48000.0, buffer.getNumSamples());   // same settings: a rebuild only
        return std::chrono::duration<double> (Clock::now() - start).count();
    }

    G graph;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

void renderComparison (benchmark::State& state, Shape shape, int length)
{
    const int blockSize = (int) state.range (0);
    Rig<varnibox::AudioProcessorGraph> ours (shape, length, blockSize);
    Rig<juce::AudioProcessorGraph> theirs (shape, length, blockSize);
    // Both graphs render 64 blocks in each iteration, one after the other, so they share the same
    // machine conditions.
    constexpr int blocksPerRound = 64;
    double oursSeconds = 0.0, theirSeconds = 0.0;

    for (auto _ : state)
    {
        oursSeconds += ours.secondsToRender (blocksPerRound);
        theirSeconds += theirs.secondsToRender (blocksPerRound);
    }

    const auto blocks = (double) state.iterations() * blocksPerRound;
    state.counters["ours_ns_per_block"] = 1.0e9 * oursSeconds / blocks;
    state.counters["juce_ns_per_block"] = 1.0e9 * theirSeconds / blocks;
    state.counters["ratio"] = oursSeconds / theirSeconds;
    // At 512 samples and 48 kHz a block lasts 10.67 ms; 107 us per block would be 1%.
    state.counters["budget%"] = 100.0 * (oursSeconds / blocks) / (blockSize / 48000.0);
}

void rebuildComparison (benchmark::State& state, Shape shape, int length)
{
    // Rebuilds are always timed with 512-sample blocks.
    Rig<varnibox::AudioProcessorGraph> ours (shape, length, 512);
    Rig<juce::AudioProcessorGraph> theirs (shape, length, 512);
    double oursSeconds = 0.0, theirSeconds = 0.0;

    for (auto _ : state)
    {
        oursSeconds += ours.secondsToRebuild();
        theirSeconds += theirs.secondsToRebuild();
    }

    const auto n = (double) state.iterations();
    state.counters["ours_us"] = 1.0e6 * oursSeconds / n;
    state.counters["juce_us"] = 1.0e6 * theirSeconds / n;
    state.counters["ratio"] = oursSeconds / theirSeconds;
    // The node count includes the IO nodes. For a chain of 32 that is 34 nodes; for the matrix it
    // is 33.
    state.counters["ours_ns_per_node"] = 1.0e9 * oursSeconds / n / ours.graph.getNumNodes();
}

// The matrix ignores the length.
void BM_RenderMatrix (benchmark::State& s)      { renderComparison (s, Shape::matrix, 0); }
void BM_RenderGainChain24 (benchmark::State& s) { renderComparison (s, Shape::gainChain, 24); }
void BM_RebuildMatrix (benchmark::State& s)     { rebuildComparison (s, Shape::matrix, 0); }
// The benchmark's argument is the chain length, so chains of 32, 64 and 128 nodes are rebuilt.
void BM_RebuildChain (benchmark::State& s)      { rebuildComparison (s, Shape::chain, (int) s.range (0)); }

BENCHMARK (BM_RenderMatrix)->Arg (64)->Arg (512);
BENCHMARK (BM_RenderGainChain24)->Arg (64)->Arg (512);
BENCHMARK (BM_RebuildMatrix);
BENCHMARK (BM_RebuildChain)->Arg (32)->Arg (64)->Arg (128);

} // namespace
