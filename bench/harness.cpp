// A floor for the others: the cost of copying one stereo block, the least any
// network can cost per block, in nanoseconds per sample.

#include <juce_audio_basics/juce_audio_basics.h>

#include <benchmark/benchmark.h>

static void copyStereoBlock (benchmark::State& state)
{
    const auto samples = (int) state.range (0);
    juce::AudioBuffer<float> a (2, samples), b (2, samples);
    a.clear();
    for (auto _ : state)
    {
        for (int ch = 0; ch < 2; ++ch)
            b.copyFrom (ch, 0, a, ch, 0, samples);
        benchmark::DoNotOptimize (b.getReadPointer (0));
    }
    state.counters["ns_per_sample"] = benchmark::Counter ((double) samples,
                                                           benchmark::Counter::kIsIterationInvariantRate
                                                               | benchmark::Counter::kInvert);
}

BENCHMARK (copyStereoBlock)->Arg (64)->Arg (512);
