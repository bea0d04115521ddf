// The delay line of latency compensation and dry paths: a ring of just the delay, fed
// blocks of any length, and its ring shared or copied across a rebuild.

#include "engine/RenderingOps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace varnibox::test
{
namespace
{

double irregular (int i) { return std::sin (0.37 * i + 0.2) * 0.8 + 1.0e-3 * i; }

std::vector<double> signal (int length)
{
    std::vector<double> x ((size_t) length);
    for (int i = 0; i < length; ++i)
        x[(size_t) i] = irregular (i);
    return x;
}

/** x delayed by `delay` samples, silence first. */
double delayed (int delay, int i) { return i >= delay ? irregular (i - delay) : 0.0; }

struct BlockCase
{
    const char* name;
    int delay;
    std::vector<int> blocks;
};

class DelayLineBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P (DelayLineBlocks, DelaysBlocksOfAnyLengthExactly)
{
    const auto& tc = GetParam();
    const int total = std::accumulate (tc.blocks.begin(), tc.blocks.end(), 0);
    auto x = signal (total);

    DelayLine<double> line (tc.delay);
    line.prepare();

    int start = 0;
    for (int n : tc.blocks)
    {
        line.process (x.data() + start, n);
        start += n;
    }

    for (int i = 0; i < total; ++i)
        ASSERT_EQ (x[(size_t) i], delayed (tc.delay, i)) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P (Table, DelayLineBlocks, ::testing::Values (
    BlockCase { "shorterThanTheDelay",  100, { 7, 1, 0, 33, 99, 64 } },
    BlockCase { "longerThanTheDelay",    16, { 64, 1, 17, 16, 15, 500 } },
    BlockCase { "delayOfOne",             1, { 1, 5, 0, 2, 300 } },
    BlockCase { "wrappingMidBlock",      10, { 3, 9, 9, 9, 40, 3 } },
    BlockCase { "noDelay",                0, { 5, 64 } }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (DelayLine, WriteKeepsTheLineRunningWithoutOutput)
{
    // The dry path of a fully wet node only writes; switching to reading later must find
    // exactly the last `delay` samples, whatever the block lengths were.
    for (const int firstBlock : { 5, 24, 1000 })
    {
        constexpr int delay = 24;
        auto x = signal (firstBlock + 100);

        DelayLine<double> line (delay);
        line.prepare();
        line.write (x.data(), 3);
        line.write (x.data() + 3, firstBlock - 3);
        line.process (x.data() + firstBlock, 100);

        for (int i = firstBlock; i < firstBlock + 100; ++i)
            ASSERT_EQ (x[(size_t) i], delayed (delay, i)) << "first block " << firstBlock << ", sample " << i;
    }
}

TEST (DelayLine, ASharedRingContinuesTheSignalAndResetSilencesIt)
{
    constexpr int delay = 40;
    auto x = signal (300);

    DelayLine<float> running (delay);
    running.prepare();

    std::vector<float> y (x.begin(), x.end());
    running.process (y.data(), 100);

    // A rebuild's line shares the running one's ring: the running line may still render
    // before the swap, and the new one goes on from there.
    DelayLine<float> rebuilt (delay);
    ASSERT_TRUE (rebuilt.shareStateWith (running));
    rebuilt.prepare();
    running.process (y.data() + 100, 50);
    rebuilt.process (y.data() + 150, 150);

    for (int i = 0; i < 300; ++i)
        ASSERT_EQ (y[(size_t) i], (float) (i >= delay ? x[(size_t) (i - delay)] : 0.0)) << "sample " << i;

    rebuilt.reset();
    std::vector<float> after (delay, 1.0f);
    running.process (after.data(), delay);
    for (float v : after)
        ASSERT_EQ (v, 0.0f);

    DelayLine<float> other (delay + 1);
    EXPECT_FALSE (other.shareStateWith (running));
}

TEST (DelayLine, AdoptCopiesARingItDoesNotShare)
{
    constexpr int delay = 12;
    auto x = signal (100);

    DelayLine<double> previous (delay), next (delay), longer (delay + 1);
    previous.prepare();
    next.prepare();
    longer.prepare();

    previous.process (x.data(), 30);
    ASSERT_TRUE (next.adoptStateFrom (previous));
    EXPECT_FALSE (longer.adoptStateFrom (previous));

    next.process (x.data() + 30, 70);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ (x[(size_t) i], delayed (delay, i)) << "sample " << i;
}

} // namespace
} // namespace varnibox::test
