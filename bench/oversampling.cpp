// The oversampled pass-through network against its floor: JUCE's oversamplers taking the
// same block up and straight back down, with nothing in between. The difference is what
// the graph, the MIDI scaling and the tempo play head cost on top. Goal: ratio <= 1.3.

#include "engine/UpsamplingAudioProcessorGraph.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{

constexpr double hostRate = 48000.0;
constexpr int blockSize = 512;

using Clock = std::chrono::steady_clock;

template <typename Fn>
double secondsFor (Fn&& fn)
{
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double> (Clock::now() - start).count();
}

/** The processor's graph, with its stereo buses. */
struct StereoGraph : varnibox::UpsamplingAudioProcessorGraph
{
    StereoGraph()
        : UpsamplingAudioProcessorGraph (BusesProperties()
                                             .withInput  ("Input",  juce::AudioChannelSet::stereo(), true)
                                             .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
    }
};

/** The graph with the default pass-through network: audio input straight to audio output. */
struct OversampledNetwork
{
    OversampledNetwork (int factor, bool fir)
    {
        using IO = varnibox::AudioProcessorGraph::AudioGraphIOProcessor;
        auto in  = graph.addNode (std::make_unique<IO> (IO::audioInputNode));
        auto out = graph.addNode (std::make_unique<IO> (IO::audioOutputNode));
        for (int ch = 0; ch < 2; ++ch)
            graph.addConnection ({ { in->nodeID, ch }, { out->nodeID, ch } });

        graph.setRealtimeOversampling (factor);
        graph.setUseRealtimeFIROversampling (fir);
        graph.setRateAndBufferSizeDetails (hostRate, blockSize);
        graph.prepareToPlay (hostRate, blockSize);
    }

    ~OversampledNetwork() { graph.releaseResources(); }

    void process (juce::AudioBuffer<float>& buffer) { graph.processBlock (buffer, midi); }

    StereoGraph graph;
    juce::MidiBuffer midi;
};

/** The floor: the same oversamplers, up and down, nothing in between. */
struct OversamplersOnly
{
    OversamplersOnly (int factor, bool fir)
    {
        int stages = 0;
        while ((1 << stages) < factor)
            ++stages;

        oversampling = std::make_unique<juce::dsp::Oversampling<float>> (
            2, (size_t) stages,
            fir ? juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple
                : juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR,
            true, true);
        oversampling->initProcessing (blockSize);
    }

    void process (juce::AudioBuffer<float>& buffer)
    {
        juce::dsp::AudioBlock<float> block (buffer);
        oversampling->processSamplesUp (block);
        oversampling->processSamplesDown (block);
    }

    std::unique_ptr<juce::dsp::Oversampling<float>> oversampling;
};

void fillNoise (juce::AudioBuffer<float>& b)
{
    juce::Random r (42);
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (ch, i, r.nextFloat() * 0.5f - 0.25f);
}

void oversampledPassThrough (benchmark::State& state)
{
    const auto factor = (int) state.range (0);
    const bool fir = state.range (1) != 0;

    OversampledNetwork ours (factor, fir);
    OversamplersOnly floor (factor, fir);
    juce::AudioBuffer<float> a (2, blockSize), b (2, blockSize);
    fillNoise (a);
    fillNoise (b);

    double oursSeconds = 0.0, floorSeconds = 0.0;

    for (auto _ : state)
    {
        floorSeconds += secondsFor ([&] { floor.process (b); });
        oursSeconds  += secondsFor ([&] { ours.process (a); });
        benchmark::DoNotOptimize (a.getReadPointer (0));
        benchmark::DoNotOptimize (b.getReadPointer (0));
    }

    const auto iterations = (double) state.iterations();
    state.counters["ratio"] = oursSeconds / floorSeconds;
    state.counters["budget%"] = 100.0 * (oursSeconds / iterations) / (blockSize / hostRate);
    state.SetLabel (std::to_string (factor) + (fir ? "x FIR" : "x IIR"));
}

BENCHMARK (oversampledPassThrough)
    ->ArgsProduct ({ { 2, 4, 8, 16 }, { 0, 1 } })
    ->Unit (benchmark::kMicrosecond);

} // namespace
