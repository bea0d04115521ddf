// Cost of the four-band crossover (stereo in, eight channels out) per input sample,
// against the same three-split tree built from JUCE's Linkwitz-Riley filters.
// "ratio" is ours / reference: below 1 means ours is cheaper.

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>

#include "graph/CrossoverFilter.h"

#include <array>
#include <chrono>

namespace
{

constexpr double sampleRateHz = 48000.0;

/** The reference: one Linkwitz-Riley split at the middle, one in each half, the band
    gains applied after, as the crossover does. */
class LinkwitzRileyTree
{
public:
    // The first split is at 200 Hz; 50 Hz then splits its low half and 5000 Hz its high half. The
    // spec has two channels, one for each stereo side.
    explicit LinkwitzRileyTree (int blockSize)
    {
        const juce::dsp::ProcessSpec spec { sampleRateHz, (juce::uint32) blockSize, 2 };
        const float splitsHz[3] = { 200.0f, 50.0f, 5000.0f };

        for (size_t i = 0; i < splits.size(); ++i)
        {
            splits[i].prepare (spec);
            splits[i].setCutoffFrequency (splitsHz[i]);
        }
    }

    // The buffer needs eight channels. Input is read from channels 0 and 1, and the four bands of
    // side ch go to ch, ch+2, ch+4 and ch+6. out1[i] is read as input before it is overwritten
    // with band 1.
    void process (juce::AudioBuffer<float>& buffer, const std::array<float, 4>& gains) noexcept
    {
        const int n = buffer.getNumSamples();

        for (int ch = 0; ch < 2; ++ch)
        {
            float* out1 = buffer.getWritePointer (ch);
            float* out2 = buffer.getWritePointer (ch + 2);
            float* out3 = buffer.getWritePointer (ch + 4);
            float* out4 = buffer.getWritePointer (ch + 6);

            for (int i = 0; i < n; ++i)
            {
                float low, high, b1, b2, b3, b4;
                // The bands come out in order, lowest to highest: below 50 Hz, 50 to 200 Hz, 200
                // Hz to 5 kHz, and above 5 kHz.
                splits[0].processSample (ch, out1[i], low, high);
                splits[1].processSample (ch, low, b1, b2);
                splits[2].processSample (ch, high, b3, b4);
                out1[i] = b1 * gains[0];
                out2[i] = b2 * gains[1];
                out3[i] = b3 * gains[2];
                out4[i] = b4 * gains[3];
            }
        }
    }

private:
    std::array<juce::dsp::LinkwitzRileyFilter<float>, 3> splits;
};

// Only the two input channels are refilled, since processing writes all eight outputs. Each round
// therefore starts both filters from the same noise.
void refill (juce::AudioBuffer<float>& buffer, const juce::AudioBuffer<float>& noise)
{
    buffer.copyFrom (0, 0, noise, 0, 0, buffer.getNumSamples());
    buffer.copyFrom (1, 0, noise, 1, 0, buffer.getNumSamples());
}

template <typename Fn>
double secondsFor (Fn&& fn)
{
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

void crossoverPerSample (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);

    juce::AudioBuffer<float> noise (2, blockSize);
    // A fixed seed gives the same noise, in [-1, 1), on every run.
    juce::Random random (1);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            noise.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);

    varnibox::CrossoverFilter ours;
    ours.prepareToPlay (sampleRateHz, blockSize);
    LinkwitzRileyTree reference (blockSize);
    const std::array<float, 4> unityGains { 1.0f, 1.0f, 1.0f, 1.0f };

    juce::AudioBuffer<float> a (8, blockSize), b (8, blockSize);
    juce::MidiBuffer midi;
    double oursSeconds = 0.0, referenceSeconds = 0.0;

    for (auto _ : state)
    {
        refill (a, noise);
        refill (b, noise);
        // The two filters are timed separately but within the same iteration, so machine load
        // affects both alike.
        oursSeconds += secondsFor ([&] { ours.processBlock (a, midi); });
        referenceSeconds += secondsFor ([&] { reference.process (b, unityGains); });
        // Reading the last band channel keeps the compiler from discarding either filter's work.
        benchmark::DoNotOptimize (a.getReadPointer (7));
        benchmark::DoNotOptimize (b.getReadPointer (7));
    }

    const auto samples = (double) state.iterations() * blockSize;
    state.counters["ours_ns_per_sample"] = 1.0e9 * oursSeconds / samples;
    state.counters["reference_ns_per_sample"] = 1.0e9 * referenceSeconds / samples;
    state.counters["ratio"] = oursSeconds / referenceSeconds;
    // The average time per block as a share of the block's duration. For a 64-sample block at 48
    // kHz (1333 us), 13.3 us per block gives 1%.
    state.counters["budget%"] = 100.0 * (oursSeconds / (double) state.iterations()) / (blockSize / sampleRateHz);
}

} // namespace

BENCHMARK (crossoverPerSample)->Arg (64)->Arg (512);
