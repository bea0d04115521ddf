#include <gtest/gtest.h>

#include "CrossoverTestRig.h"

#include <atomic>
#include <thread>

namespace varnibox
{
namespace
{

// The split frequencies move from a host thread while the audio thread runs: no
// torn coefficient set may reach the samples, and the last change must be in use
// once two more blocks have run. Output levels are not bounded here: a jump across
// the whole range (say 5 kHz to 16 Hz) leaves the low-pass history far from its new
// steady state, and on white noise that rings at up to a thousand times the input.
TEST (CrossoverFilterStress, SplitsMovedFromAnotherThreadWhileProcessing)
{
    CrossoverFilter crossover;
    crossover.prepareToPlay (44100.0, 128);

    std::atomic<bool> stop { false };
    std::atomic<int> blocksDone { 0 };
    std::atomic<bool> sawNonFinite { false };

    std::thread audio ([&]
    {
        auto buffer = test::makeNoise<float> (128);
        juce::MidiBuffer midi;
        juce::Random random (7);

        while (! stop.load())
        {
            for (int i = 0; i < 128; ++i)
            {
                buffer.setSample (0, i, random.nextFloat() * 2.0f - 1.0f);
                buffer.setSample (1, i, random.nextFloat() * 2.0f - 1.0f);
            }

            crossover.processBlock (buffer, midi);

            for (int ch = 0; ch < 8; ++ch)
                for (int i = 0; i < 128; ++i)
                    if (! std::isfinite (buffer.getSample (ch, i)))
                        sawNonFinite = true;

            ++blocksDone;
        }
    });

    juce::Random random (99);
    for (int change = 0; change < 3000; ++change)
    {
        auto& p = crossover.getFrequencyParameter (change % 3);
        if (change % 5 == 0)
            test::setLikeAHost (p, random.nextFloat());       // a mapped host parameter: no listener call
        else
            p.setValueNotifyingHost (random.nextFloat());     // editor or automation
        std::this_thread::yield();
    }

    crossover.getFrequencyParameter (0).setValueNotifyingHost (0.25f);
    test::setLikeAHost (crossover.getFrequencyParameter (1), 0.05f);
    crossover.getFrequencyParameter (2).setValueNotifyingHost (0.75f);

    const int seen = blocksDone.load();
    while (blocksDone.load() < seen + 2)
        std::this_thread::yield();

    stop = true;
    audio.join();

    EXPECT_FALSE (sawNonFinite.load());
    EXPECT_GT (blocksDone.load(), 2);

    const float expected[] = { 0.25f, 0.05f, 0.75f };
    for (int split = 0; split < 3; ++split)
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR (test::magnitudeAt (crossover.getSectionCoefficients (ch, split),
                                            CrossoverFilter::frequencyForValue (expected[split]), 44100.0), 0.5, 1.0e-6)
                << "split " << split << ", channel " << ch;
}

} // namespace
} // namespace varnibox
