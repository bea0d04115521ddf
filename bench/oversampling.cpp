// The processor with the effect edition's whole default network (I/O, crossover, the four
// column stages and a placeholder in every cell), oversampled, against its floor: JUCE's
// oversamplers taking the same block up and straight back down, set up as the processor sets
// its own (factor, filter kind, channels, block, whole-sample latency), with nothing in
// between. The difference is what the network, the MIDI scaling and the tempo play head cost
// on top. Factors 1 to 16 run as in real time, 32 and 64 offline. Goal: ratio <= 1.3.

#include "processor/QuadrixFilter.h"
#include "graph/FilterGraph.h"

#include <juce_events/juce_events.h>

#include "bench/support/Timing.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{

constexpr double hostRate = 48000.0;
constexpr int blockSize = 512;

using varnibox::bench::secondsFor;

/** The processor, its default network, prepared at one factor and kind. */
struct OversampledNetwork
{
    OversampledNetwork (int factor, bool fir)
        : filter (std::make_unique<varnibox::QuadrixFilter> (varnibox::Edition::effect()))
    {
        if (factor > 16)
        {
            filter->setOfflineOversampling (factor);
            filter->setUseOfflineFIROversampling (fir);
            filter->setNonRealtime (true);
        }
        else
        {
            filter->setRealtimeOversampling (factor);
            filter->setUseRealtimeFIROversampling (fir);
        }

        filter->prepareToPlay (hostRate, blockSize);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);   // a queued rebuild runs here
    }

    ~OversampledNetwork() { filter->releaseResources(); }

    void process (juce::AudioBuffer<float>& buffer)
    {
        midi.clear();
        filter->processBlock (buffer, midi);
    }

    int numNodes() const { return filter->getFilterGraph().getGraph().getNumNodes(); }

    std::unique_ptr<varnibox::QuadrixFilter> filter;
    juce::MidiBuffer midi;
};

/** The floor: the same oversamplers, up and down, nothing in between. Like the processor,
    factors above 16 cascade a second set (the rest of the factor) behind a 16x first set,
    each with its own whole-sample latency; JUCE's oversampler stops at four stages. */
struct OversamplersOnly
{
    OversamplersOnly (int factor, bool fir)
    {
        int stages = 0;
        while ((1 << stages) < factor)
            ++stages;

        first = make (juce::jmin (stages, 4), fir, blockSize);

        if (stages > 4)
            second = make (stages - 4, fir, blockSize * 16);
    }

    void process (juce::AudioBuffer<float>& buffer)
    {
        juce::dsp::AudioBlock<float> block (buffer);
        auto up = first->processSamplesUp (block);

        if (second != nullptr)
        {
            second->processSamplesUp (up);
            second->processSamplesDown (up);
        }

        first->processSamplesDown (block);
    }

    static std::unique_ptr<juce::dsp::Oversampling<float>> make (int stages, bool fir, int samplesPerBlock)
    {
        auto o = std::make_unique<juce::dsp::Oversampling<float>> (
            2, (size_t) stages,
            fir ? juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple
                : juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR,
            true, true);
        o->setUsingIntegerLatency (true);
        o->initProcessing ((size_t) samplesPerBlock);
        return o;
    }

    std::unique_ptr<juce::dsp::Oversampling<float>> first, second;
};

void fillNoise (juce::AudioBuffer<float>& b)
{
    juce::Random r (42);
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (ch, i, r.nextFloat() * 0.5f - 0.25f);
}

void oversampledNetwork (benchmark::State& state)
{
    const auto factor = (int) state.range (0);
    const bool fir = state.range (1) != 0;

    OversampledNetwork ours (factor, fir);
    OversamplersOnly floor (factor, fir);
    juce::AudioBuffer<float> noise (2, blockSize), a (2, blockSize), b (2, blockSize);
    fillNoise (noise);

    double oursSeconds = 0.0, floorSeconds = 0.0;

    for (auto _ : state)
    {
        // Fresh noise each time: a signal filtered over and over would fade into denormals.
        a.makeCopyOf (noise, true);
        b.makeCopyOf (noise, true);
        floorSeconds += secondsFor ([&] { floor.process (b); });
        oursSeconds  += secondsFor ([&] { ours.process (a); });
        benchmark::DoNotOptimize (a.getReadPointer (0));
        benchmark::DoNotOptimize (b.getReadPointer (0));
    }

    const auto iterations = (double) state.iterations();
    state.counters["ratio"] = oursSeconds / floorSeconds;
    state.counters["budget%"] = 100.0 * (oursSeconds / iterations) / (blockSize / hostRate);
    state.counters["nodes"] = ours.numNodes();
    state.SetLabel (std::to_string (factor) + (fir ? "x FIR" : "x IIR") + (factor > 16 ? " offline" : ""));
}

BENCHMARK (oversampledNetwork)
    ->ArgsProduct ({ { 1, 2, 4, 8, 16, 32, 64 }, { 0, 1 } })
    ->Unit (benchmark::kMicrosecond);

} // namespace
