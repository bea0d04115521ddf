// The crossover's split exists in two builds (baseline and AVX). Both must give the same
// samples, and both must be the plain per-channel section chain, history carried across
// blocks of any length.

#include "graph/CrossoverFilter.h"
#include "graph/CrossoverKernel.h"

#include <gtest/gtest.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <iostream>
#include <cmath>
#include <vector>

namespace
{
using namespace varnibox;
using crossover::SplitState;

/** One channel through the three sections, one sample at a time, in double; the low-pass
    outputs rounded to Sample before use, as the split does. */
template <typename Sample>
struct ScalarSplit
{
    // One biquad with its own input and output history, so separate instances never share state.
    struct Section
    {
        crossover::Biquad k;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

        double run (double x)
        {
            // Direct form I: y = b0·x + b1·x1 + b2·x2 − a1·y1 − a2·y2. The a terms carry the same
            // sign as in magnitudeAt's denominator 1 + a1·z⁻¹ + a2·z⁻².
            const double y = k.b0 * x + k.b1 * x1 + k.b2 * x2 - k.a1 * y1 - k.a2 * y2;
            // The history shifts after each output and persists across calls, which is what
            // carries filter state from one block to the next.
            x2 = x1; x1 = x; y2 = y1; y1 = y;
            return y;
        }
    };

    // Section 0 makes the first split, section 1 splits its low output and section 2 splits its
    // high output.
    std::array<Section, 3> sections;

    // high is x − low, band2 is low − band1 and band4 is high − band3. So at unity gains the four
    // bands sum to x. The bands come back in order band1..4, each multiplied by its gain.
    std::array<Sample, 4> run (Sample x, const std::array<Sample, 4>& gains)
    {
        const auto low = (Sample) sections[0].run ((double) x);
        const Sample high = x - low;
        const auto band1 = (Sample) sections[1].run ((double) low);
        const auto band3 = (Sample) sections[2].run ((double) high);
        return { band1 * gains[0], (low - band1) * gains[1], band3 * gains[2], (high - band3) * gains[3] };
    }
};

SplitState designedState (double rateHz)
{
    SplitState state;
    // The default splits, in section order: crossfreq1, crossfreq2, crossfreq3.
    const float splitsHz[3] = { 200.0f, 50.0f, 5000.0f };

    for (int s = 0; s < 3; ++s)
        state.coefficients[s] = CrossoverFilter::designBiquad (splitsHz[s], (float) rateHz);

    return state;
}

template <typename Sample>
void expectBuildsAgreeWithTheScalarChain (double tolerance)
{
    constexpr int numBlocks = 6;
    // Block sizes of 1 and 3, odd sizes and 512 make a build that drops or resets history between
    // blocks fail. The total is 687 samples.
    const int blockSizes[numBlocks] = { 1, 7, 64, 3, 512, 100 };
    // The gains differ per band, so a band routed to the wrong channel pair would show.
    const std::array<Sample, 4> gains { (Sample) 0.5, (Sample) 1, (Sample) 1.75, (Sample) 0.1 };

    using Fn = void (*) (SplitState&, Sample* const*, int, const Sample*) noexcept;
    // The baseline build always runs. The AVX build is added only when crossover::usesAvx()
    // reports support.
    std::vector<Fn> builds { &crossover::splitBaseline };

    if (crossover::usesAvx())
        builds.push_back (&crossover::splitAvx);

    // Holds the baseline's samples, so later builds can be compared against them exactly.
    std::vector<std::vector<Sample>> firstBuildOutput;

    for (size_t b = 0; b < builds.size(); ++b)
    {
        // A freshly designed state and fresh scalar references for each build, so every build
        // starts from the same point.
        auto state = designedState (96000.0);
        ScalarSplit<Sample> left, right;

        for (int s = 0; s < 3; ++s)
            left.sections[(size_t) s].k = right.sections[(size_t) s].k = state.coefficients[s];

        // The same seed for every build, so every build sees identical input.
        juce::Random random (42);
        std::vector<Sample> all;

        for (int blockSize : blockSizes)
        {
            juce::AudioBuffer<Sample> buffer (8, blockSize);
            // Channels 2 to 7 start at zero. Channels 0 and 1 hold the input, and the split
            // overwrites them with band one.
            buffer.clear();

            std::vector<std::array<Sample, 4>> expectedL, expectedR;

            for (int i = 0; i < blockSize; ++i)
            {
                const auto l = (Sample) (random.nextDouble() * 2.0 - 1.0);
                // Right is a slow sine that restarts in each block, so the two sides carry
                // different signals.
                const auto r = (Sample) std::sin (0.01 * (double) i);
                buffer.setSample (0, i, l);
                buffer.setSample (1, i, r);
                expectedL.push_back (left.run (l, gains));
                expectedR.push_back (right.run (r, gains));
            }

            // The build processes one block in place, continuing from the history stored in state.
            builds[b] (state, buffer.getArrayOfWritePointers(), blockSize, gains.data());

            for (int i = 0; i < blockSize; ++i)
            {
                for (int band = 0; band < 4; ++band)
                {
                    // Band b's left and right are on channels 2b and 2b + 1.
                    const auto gotL = buffer.getSample (2 * band, i), gotR = buffer.getSample (2 * band + 1, i);
                    ASSERT_NEAR (gotL, expectedL[(size_t) i][(size_t) band], tolerance) << "build " << b << ", band " << band << ", left";
                    ASSERT_NEAR (gotR, expectedR[(size_t) i][(size_t) band], tolerance) << "build " << b << ", band " << band << ", right";
                    all.push_back (gotL);
                    all.push_back (gotR);
                }
            }
        }

        // The baseline's samples become the reference. The AVX build must match them exactly, not
        // just within the tolerance.
        if (b == 0)
            firstBuildOutput.push_back (all);
        else
            EXPECT_EQ (all, firstBuildOutput.front()) << "the AVX build differs from the baseline";
    }

    // Reports when only one build could be checked on this machine.
    if (! crossover::usesAvx())
        std::cout << "this processor has no AVX: only the baseline build ran\n";
}

// Float outputs are checked to 1e-6 and double outputs to 1e-12 against the scalar chain.
TEST (CrossoverKernel, BothBuildsAreTheScalarChainInFloat)  { expectBuildsAgreeWithTheScalarChain<float> (1.0e-6); }
TEST (CrossoverKernel, BothBuildsAreTheScalarChainInDouble) { expectBuildsAgreeWithTheScalarChain<double> (1.0e-12); }

} // namespace
