/*
 * Tests the crossover as a four-band splitter with stereo in and eight channels out, where
 * channels 2b and 2b+1 carry band b for left and right. Parameterised suites check that unity-gain
 * bands sum back to the input, that a sine lands in the band its splits select, and that gain1
 * places DC in band one at 0.1 to 10 times its level. Further tests cover the low-pass section
 * design, the mapping from value to frequency, and when and which sections are redesigned on the
 * next processed block. The rest cover bypass, release and the bus layout. magnitudeAt reads a
 * section's response from its coefficients, and renderInBlocks processes a buffer in slices so
 * filter history must carry across blocks.
 */
#include <gtest/gtest.h>

#include "CrossoverTestRig.h"

#include <array>
#include <tuple>

namespace varnibox
{
namespace
{

using test::crossoverValueFor;
using test::magnitudeAt;
using test::renderInBlocks;

// Sentinel outside the 0..1 parameter range. setSplits skips it, so that split keeps its default.
constexpr float keepDefault = -1.0f;

void setSplits (CrossoverFilter& crossover, std::array<float, 3> values)
{
    for (int split = 0; split < 3; ++split)
        if (values[(size_t) split] != keepDefault)
            crossover.getFrequencyParameter (split).setValueNotifyingHost (values[(size_t) split]);
}

// True only if no sample on any channel is NaN or infinite.
bool allFinite (const juce::AudioBuffer<float>& b)
{
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            if (! std::isfinite (b.getSample (ch, i)))
                return false;
    return true;
}

//==============================================================================
struct SplitSettings
{
    const char* label;
    std::array<float, 3> values;   // crossfreq1..3
};

// Lets gtest print the case by its label instead of by raw bytes.
void PrintTo (const SplitSettings& s, std::ostream* os) { *os << s.label; }

class CrossoverReconstruction : public ::testing::TestWithParam<SplitSettings>
{
protected:
    // The bands are differences of the low-pass outputs, so at unity gains they add
    // back up to the input up to rounding: 1e-12 in double, 1e-6 in float.
    template <typename Sample>
    void expectBandsSumToInput (double tolerance)
    {
        CrossoverFilter crossover;
        crossover.prepareToPlay (48000.0, 512);
        setSplits (crossover, GetParam().values);

        auto buffer = test::makeNoise<Sample> (4096);
        // The input is copied before rendering, because processBlock overwrites channels 0 and 1
        // with band one.
        const juce::AudioBuffer<Sample> input (buffer);
        // 500 does not divide 4096 (8 × 500 + 96), so the last block is a short 96-sample one and
        // history must survive uneven blocks.
        renderInBlocks (crossover, buffer, 500);

        for (int side = 0; side < 2; ++side)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                double sum = 0.0;
                for (int band = 0; band < 4; ++band)
                    sum += (double) buffer.getSample (side + 2 * band, i);

                ASSERT_NEAR (sum, (double) input.getSample (side, i), tolerance) << "channel " << side << ", sample " << i;
            }
    }
};

TEST_P (CrossoverReconstruction, FourBandsSumToTheInputInDouble) { expectBandsSumToInput<double> (1.0e-12); }
TEST_P (CrossoverReconstruction, FourBandsSumToTheInputInFloat)  { expectBandsSumToInput<float> (1.0e-6); }

// "crossed" puts crossfreq1 above crossfreq3. Reconstruction must still hold, because the bands
// are complements whatever the split order.
INSTANTIATE_TEST_SUITE_P (Splits, CrossoverReconstruction, ::testing::Values (
    SplitSettings { "defaults", { keepDefault, keepDefault, keepDefault } },
    SplitSettings { "allLowest", { 0.0f, 0.0f, 0.0f } },
    SplitSettings { "allHighest", { 1.0f, 1.0f, 1.0f } },
    SplitSettings { "crossed", { 0.9f, 0.1f, 0.5f } }),
    [] (const auto& info) { return std::string (info.param.label); });

//==============================================================================
struct PlacementCase
{
    // Frequency of the test sine, in hertz.
    double toneHz;
    // A value of 0 or less keeps the default split.
    std::array<double, 3> splitsHz;   // crossfreq1..3; 0 keeps the default
    int expectedBand;                 // 0 = lowest
    double maxOtherBandRatio;         // every other band's RMS at most this fraction of the expected one's
};

void PrintTo (const PlacementCase& c, std::ostream* os) { *os << c.toneHz << " Hz"; }

class CrossoverBandPlacement : public ::testing::TestWithParam<std::tuple<double, PlacementCase>> {};

TEST_P (CrossoverBandPlacement, ASineLandsInItsBand)
{
    const auto [rateHz, c] = GetParam();

    CrossoverFilter crossover;
    crossover.prepareToPlay (rateHz, 512);
    for (int split = 0; split < 3; ++split)
        if (c.splitsHz[(size_t) split] > 0.0)
            crossover.getFrequencyParameter (split).setValueNotifyingHost (crossoverValueFor (c.splitsHz[(size_t) split]));

    // One second of samples, so half a second is left after the settling period.
    const int numSamples = (int) rateHz;   // one second
    const double w = juce::MathConstants<double>::twoPi * c.toneHz / rateHz;
    auto buffer = test::makeCrossoverInput<float> (numSamples, [w] (int i)
    {
        // The same sine on both channels, so both sides must place it in the same band.
        return std::pair<double, double> { std::sin (w * i), std::sin (w * i) };
    });
    renderInBlocks (crossover, buffer, 512);

    // A non-finite sample would make the RMS checks below meaningless, so this check stops the
    // test first.
    ASSERT_TRUE (allFinite (buffer));

    // Settled second half only; relative to the input's RMS of 1/sqrt 2.
    const int start = numSamples / 2, length = numSamples - start;
    for (int side = 0; side < 2; ++side)
    {
        std::array<double, 4> level {};
        for (int band = 0; band < 4; ++band)
            level[(size_t) band] = buffer.getRMSLevel (side + 2 * band, start, length) * std::sqrt (2.0);

        const double expected = level[(size_t) c.expectedBand];
        // The band that should hold the tone must pass between 0.9 and 1.2 of it, which allows for
        // the gentle slopes.
        EXPECT_GT (expected, 0.9) << "side " << side;
        EXPECT_LT (expected, 1.2) << "side " << side;

        for (int band = 0; band < 4; ++band)
        {
            if (band != c.expectedBand)
            {
                // Every other band must stay below the case's ratio of the expected band's level.
                // The default splits get looser ratios of 0.5 and 0.25.
                EXPECT_LT (level[(size_t) band], c.maxOtherBandRatio * expected) << "band " << band + 1 << ", side " << side;
            }
        }
    }
}

// The subtractive split has gentle slopes, so each tone gets splits a decade or so
// away (the low-pass outputs fall 12 dB per octave, the differences only 6).
INSTANTIATE_TEST_SUITE_P (RatesAndTones, CrossoverBandPlacement, ::testing::Combine (
    ::testing::Values (22050.0, 44100.0, 48000.0, 96000.0),
    ::testing::Values (PlacementCase { 30.0,    { 2000.0, 600.0, 8000.0 }, 0, 0.2 },
                       PlacementCase { 100.0,   { 2000.0, 16.0, 8000.0 },  1, 0.2 },
                       PlacementCase { 1000.0,  { 50.0, 16.0, 15000.0 },   2, 0.2 },
                       PlacementCase { 10000.0, { 50.0, 16.0, 500.0 },     3, 0.2 },
                       PlacementCase { 1000.0,  { 0.0, 0.0, 0.0 },         2, 0.5 },
                       PlacementCase { 10000.0, { 0.0, 0.0, 0.0 },         3, 0.25 })),
    [] (const auto& info)
    {
        // Builds names such as "44100Hz_tone1000_defaultSplits", so each of the 24 rate-and-case
        // combinations has a unique name.
        const auto& c = std::get<1> (info.param);
        return std::to_string ((int) std::get<0> (info.param)) + "Hz_tone" + std::to_string ((int) c.toneHz)
             + (c.splitsHz[0] > 0.0 ? "" : "_defaultSplits");
    });

//==============================================================================
class CrossoverDcGain : public ::testing::TestWithParam<std::pair<float, double>> {};

TEST_P (CrossoverDcGain, DcEndsUpInBandOneScaledByItsGain)
{
    // gain1 is the normalised gain1 value, and factor is the linear gain it should give.
    const auto [gain1, factor] = GetParam();

    CrossoverFilter crossover;
    crossover.prepareToPlay (48000.0, 512);
    crossover.getGainParameter (0).setValueNotifyingHost (gain1);

    // Constant 1.0 on both sides for one second at 48 kHz.
    auto buffer = test::makeCrossoverInput<double> (48000, [] (int) { return std::pair<double, double> { 1.0, 1.0 }; });
    renderInBlocks (crossover, buffer, 512);

    const int last = buffer.getNumSamples() - 1;
    // Once settled, the low-pass outputs pass DC at gain 1 and their differences fall to zero. So
    // channels 0 and 1 hold exactly the factor, and every other channel holds 0.
    EXPECT_NEAR (buffer.getSample (0, last), factor, factor * 1.0e-9);
    EXPECT_NEAR (buffer.getSample (1, last), factor, factor * 1.0e-9);
    for (int ch = 2; ch < 8; ++ch)
        EXPECT_NEAR (buffer.getSample (ch, last), 0.0, 1.0e-9) << "channel " << ch;
}

// The band gain spans -20 dB to +20 dB; it never mutes.
INSTANTIATE_TEST_SUITE_P (Gains, CrossoverDcGain, ::testing::Values (
    std::pair<float, double> { 0.5f, 1.0 }, std::pair<float, double> { 1.0f, 10.0 }, std::pair<float, double> { 0.0f, 0.1 }));

template <typename Sample>
void expectBandGainsScaleTheirPairs (double relativeTolerance)
{
    // One value per band, applied to gain1..4.
    const std::array<float, 4> values { 0.0f, 0.25f, 0.75f, 1.0f };
    // Each factor is 10^(2v − 1) for its value: 0 gives 0.1, 0.25 gives 10^−0.5 ≈ 0.316, 0.75
    // gives 3.16 and 1 gives 10.
    const std::array<double, 4> factors { 0.1, 0.31622776601683794, 3.1622776601683795, 10.0 };

    // Both filters have the same rate and splits. The reference keeps unity gains, so the only
    // difference between them is the gain.
    CrossoverFilter reference, gained;
    reference.prepareToPlay (44100.0, 256);
    gained.prepareToPlay (44100.0, 256);
    for (int band = 0; band < 4; ++band)
        gained.getGainParameter (band).setValueNotifyingHost (values[(size_t) band]);

    auto unity = test::makeNoise<Sample> (2048);
    // Identical noise goes into both filters.
    auto scaled = unity;
    renderInBlocks (reference, unity, 256);
    renderInBlocks (gained, scaled, 256);

    for (int ch = 0; ch < 8; ++ch)
        for (int i = 0; i < unity.getNumSamples(); ++i)
        {
            // ch / 2 is the band index, so channels 6 and 7 expect ten times the reference.
            const double expected = factors[(size_t) ch / 2] * (double) unity.getSample (ch, i);
            // The tolerance is relative to the expected size, with a floor of 1e-3 so that samples
            // near zero are not held to an absolute bound near zero.
            ASSERT_NEAR ((double) scaled.getSample (ch, i), expected, relativeTolerance * (std::abs (expected) + 1.0e-3))
                << "channel " << ch << ", sample " << i;
        }
}

TEST (CrossoverFilter, BandGainsScaleTheirChannelPairs)
{
    expectBandGainsScaleTheirPairs<double> (1.0e-12);
    expectBandGainsScaleTheirPairs<float> (1.0e-6);
}

//==============================================================================
TEST (CrossoverFilter, LowPassDesignIsHalfAmplitudeAtItsFrequency)
{
    for (const double f : { 50.0, 1000.0, 10000.0 })
    {
        // designBiquad gives the low-pass section for a split frequency at a sample rate.
        const auto k = CrossoverFilter::designBiquad ((float) f, 48000.0f);
        // Unity at DC and zero at Nyquist, so the section is a low-pass whatever its split
        // frequency.
        EXPECT_NEAR (magnitudeAt (k, 0.0, 48000.0), 1.0, 1.0e-12) << f;
        EXPECT_NEAR (magnitudeAt (k, f, 48000.0), 0.5, 1.0e-9) << f;          // Q 0.5: -6 dB at the split
        EXPECT_NEAR (magnitudeAt (k, 24000.0, 48000.0), 0.0, 1.0e-9) << f;
    }
}

TEST (CrossoverFilter, ParameterRangeSpans16HzTo22kHz)
{
    // The mapping is 16 × 1375^v, so v = 0 gives 16 Hz and v = 1 gives 16 × 1375 = 22000 Hz.
    EXPECT_FLOAT_EQ (CrossoverFilter::frequencyForValue (0.0f), 16.0f);
    EXPECT_NEAR (CrossoverFilter::frequencyForValue (1.0f), 22000.0f, 0.01f);

    CrossoverFilter crossover;
    crossover.prepareToPlay (48000.0, 512);

    crossover.getFrequencyParameter (0).setValueNotifyingHost (0.0f);
    // The new value reaches the sections only at the next processed block.
    test::processOneBlock (crossover);
    EXPECT_NEAR (magnitudeAt (crossover.getSectionCoefficients (0, 0), 16.0, 48000.0), 0.5, 1.0e-6);

    crossover.getFrequencyParameter (0).setValueNotifyingHost (1.0f);
    test::processOneBlock (crossover);
    // Channel 1 is checked this time, so the two steps between them cover both channels of split
    // 0.
    EXPECT_NEAR (magnitudeAt (crossover.getSectionCoefficients (1, 0), 22000.0, 48000.0), 0.5, 1.0e-6);
}

TEST (CrossoverFilter, DefaultsSplitAt200And50And5000Hz)
{
    CrossoverFilter crossover;
    crossover.prepareToPlay (96000.0, 512);

    // The defaults are ordered by parameter, not by frequency: crossfreq1 at 200 Hz, crossfreq2 at
    // 50 Hz and crossfreq3 at 5 kHz.
    const double splitsHz[] = { 200.0, 50.0, 5000.0 };
    for (int split = 0; split < 3; ++split)
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR (magnitudeAt (crossover.getSectionCoefficients (ch, split), splitsHz[split], 96000.0), 0.5, 1.0e-5)
                << "split " << split << ", channel " << ch;
}

TEST (CrossoverFilter, SplitsAboveHalfTheRateStayStable)
{
    for (const float rateHz : { 8000.0f, 22050.0f, 32000.0f, 44100.0f })
    {
        // 22 kHz lies above Nyquist at every rate listed (for example 4 kHz at 8 kHz), yet the
        // design must still be a stable low-pass with unity DC gain.
        const auto k = CrossoverFilter::designBiquad (22000.0f, rateHz);
        // Both poles inside the unit circle (the stability triangle of a second-order section).
        EXPECT_LT (std::abs (k.a2), 1.0) << rateHz;
        EXPECT_LT (std::abs (k.a1), 1.0 + k.a2) << rateHz;
        // A unity DC gain means the section still passes DC whole even when its split frequency
        // cannot be represented.
        EXPECT_NEAR (magnitudeAt (k, 0.0, rateHz), 1.0, 1.0e-9) << rateHz;
    }
}

class CrossoverLowRate : public ::testing::TestWithParam<double> {};

TEST_P (CrossoverLowRate, TopSplitsOnNoiseGiveFiniteOutputThatStillSums)
{
    const double rateHz = GetParam();
    CrossoverFilter crossover;
    crossover.prepareToPlay (rateHz, 512);
    // Every split is at its top value, above Nyquist for each of these rates.
    setSplits (crossover, { 1.0f, 1.0f, 1.0f });

    auto buffer = test::makeNoise<float> ((int) rateHz);
    const juce::AudioBuffer<float> input (buffer);
    renderInBlocks (crossover, buffer, 512);

    ASSERT_TRUE (allFinite (buffer));
    for (int ch = 0; ch < 8; ++ch)
        EXPECT_LT (buffer.getMagnitude (ch, 0, buffer.getNumSamples()), 4.0f) << "channel " << ch;

    const int last = buffer.getNumSamples() - 1;
    // The four bands of each side must still add up to the input at the last sample.
    for (int side = 0; side < 2; ++side)
        EXPECT_NEAR (buffer.getSample (side, last) + buffer.getSample (side + 2, last) + buffer.getSample (side + 4, last)
                         + buffer.getSample (side + 6, last),
                     input.getSample (side, last), 1.0e-6);
}

INSTANTIATE_TEST_SUITE_P (Rates, CrossoverLowRate, ::testing::Values (8000.0, 22050.0, 32000.0));

//==============================================================================
class CrossoverRedesign : public ::testing::Test
{
protected:
    using Snapshot = std::array<std::array<CrossoverFilter::BiquadCoefficients, 3>, 2>;

    // Every redesign test starts from a filter prepared at 48 kHz with its default splits.
    void SetUp() override { crossover.prepareToPlay (48000.0, 256); }

    Snapshot snapshot() const
    {
        Snapshot s;
        for (int ch = 0; ch < 2; ++ch)
            for (int split = 0; split < 3; ++split)
                s[(size_t) ch][(size_t) split] = crossover.getSectionCoefficients (ch, split);
        return s;
    }

    // Exact equality of all five coefficients, so any recomputation that changes even the rounding
    // counts as a redesign.
    static bool same (const CrossoverFilter::BiquadCoefficients& a, const CrossoverFilter::BiquadCoefficients& b)
    {
        return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
    }

    double sectionMagnitudeAt (int channel, int split, double probeHz) const
    {
        return magnitudeAt (crossover.getSectionCoefficients (channel, split), probeHz, 48000.0);
    }

    CrossoverFilter crossover;
};

TEST_F (CrossoverRedesign, AGainChangeLeavesEveryFilterAlone)
{
    const auto before = snapshot();
    crossover.getGainParameter (0).setValueNotifyingHost (0.9f);
    // The block is processed so that any redesign the gain change might trigger would have
    // happened.
    test::processOneBlock (crossover);
    const auto after = snapshot();

    for (int ch = 0; ch < 2; ++ch)
        for (int split = 0; split < 3; ++split)
            EXPECT_TRUE (same (before[(size_t) ch][(size_t) split], after[(size_t) ch][(size_t) split])) << ch << "/" << split;
}

TEST_F (CrossoverRedesign, ASplitChangeRedesignsOnlyItsPairOfSections)
{
    const auto before = snapshot();
    crossover.getFrequencyParameter (1).setValueNotifyingHost (0.6f);
    test::processOneBlock (crossover);
    const auto after = snapshot();

    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_TRUE (same (before[(size_t) ch][0], after[(size_t) ch][0]));
        // Only split 1 changes, on both channels.
        EXPECT_FALSE (same (before[(size_t) ch][1], after[(size_t) ch][1]));
        EXPECT_TRUE (same (before[(size_t) ch][2], after[(size_t) ch][2]));
    }

    // Both channels get the same design for the split.
    EXPECT_TRUE (same (after[0][1], after[1][1]));
}

TEST_F (CrossoverRedesign, UsesTheValueItWasChangedWithNotTheSnappedOne)
{
    crossover.getFrequencyParameter (0).setValueNotifyingHost (0.347f);
    test::processOneBlock (crossover);

    // get() reports the snapped 0.35, but the section must be designed from the 0.347 it was set
    // with.
    EXPECT_FLOAT_EQ (crossover.getFrequencyParameter (0).get(), 0.35f);
    EXPECT_NEAR (sectionMagnitudeAt (0, 0, CrossoverFilter::frequencyForValue (0.347f)), 0.5, 1.0e-6);
}

TEST_F (CrossoverRedesign, AValueSetWithoutListenersStillTakesEffectAtTheNextBlock)
{
    // A host parameter mapped onto the split moves it with a plain setValue, which
    // tells no listener.
    test::setLikeAHost (crossover.getFrequencyParameter (1), 0.9f);
    test::processOneBlock (crossover);

    // Both channels must pick up the value, although no listener was told of it.
    EXPECT_NEAR (sectionMagnitudeAt (0, 1, CrossoverFilter::frequencyForValue (0.9f)), 0.5, 1.0e-6);
    EXPECT_NEAR (sectionMagnitudeAt (1, 1, CrossoverFilter::frequencyForValue (0.9f)), 0.5, 1.0e-6);
}

// Noise is rendered first, so the check below also covers history that is in use. After
// releaseResources, band one must equal the input sample for sample, and the other bands must be
// exactly zero. This holds because the default gains are unity.
TEST_F (CrossoverRedesign, ReleaseMakesEverySectionPassTheSignal)
{
    auto warmUp = test::makeNoise<float> (1024);
    renderInBlocks (crossover, warmUp, 256);
    crossover.releaseResources();

    const double w = juce::MathConstants<double>::twoPi * 1000.0 / 48000.0;
    // Left has amplitude 1 and right amplitude 0.5, so a swapped or mixed side would show.
    auto buffer = test::makeCrossoverInput<float> (2048, [w] (int i) { return std::pair<double, double> { std::sin (w * i), 0.5 * std::sin (w * i) }; });
    const juce::AudioBuffer<float> input (buffer);
    renderInBlocks (crossover, buffer, 256);

    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        ASSERT_EQ (buffer.getSample (0, i), input.getSample (0, i)) << i;
        ASSERT_EQ (buffer.getSample (1, i), input.getSample (1, i)) << i;
        for (int ch = 2; ch < 8; ++ch)
            ASSERT_EQ (buffer.getSample (ch, i), 0.0f) << "channel " << ch << ", sample " << i;
    }
}

TEST (CrossoverFilter, AChangeBeforeTheFirstPrepareStaysFinite)
{
    CrossoverFilter crossover;
    // The split is changed before any sample rate is known.
    crossover.getFrequencyParameter (2).setValueNotifyingHost (1.0f);

    auto buffer = test::makeNoise<float> (2048);
    renderInBlocks (crossover, buffer, 512);
    EXPECT_TRUE (allFinite (buffer));

    // Preparing must apply the pending change, not the default.
    crossover.prepareToPlay (48000.0, 512);
    EXPECT_NEAR (magnitudeAt (crossover.getSectionCoefficients (0, 2), CrossoverFilter::frequencyForValue (1.0f), 48000.0), 0.5, 1.0e-6);
}

//==============================================================================
template <typename Sample>
void expectQuarterCopies (const juce::AudioBuffer<Sample>& output, const juce::AudioBuffer<Sample>& input)
{
    // Every output channel must hold exactly a quarter of its side's input, with the side being ch
    // % 2.
    for (int ch = 0; ch < 8; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (output.getSample (ch, i), (Sample) 0.25 * input.getSample (ch % 2, i)) << "channel " << ch << ", sample " << i;
}

template <typename Sample>
void expectBypassCopies()
{
    juce::MidiBuffer midi;

    {
        CrossoverFilter crossover;
        crossover.prepareToPlay (48000.0, 512);
        auto buffer = test::makeNoise<Sample> (512);
        const juce::AudioBuffer<Sample> input (buffer);
        // The bypass path that the host calls.
        crossover.processBlockBypassed (buffer, midi);
        expectQuarterCopies (buffer, input);
    }

    {
        // A graph may keep calling processBlock and leave bypassing to the processor.
        CrossoverFilter crossover;
        crossover.prepareToPlay (48000.0, 512);
        // The processor's own bypass switch, reached through the ordinary processBlock.
        crossover.getBypassSwitch().setValueNotifyingHost (1.0f);
        auto buffer = test::makeNoise<Sample> (512);
        const juce::AudioBuffer<Sample> input (buffer);
        crossover.processBlock (buffer, midi);
        expectQuarterCopies (buffer, input);
    }
}

TEST (CrossoverFilter, BypassGivesEveryPairAQuarterOfTheInput)
{
    expectBypassCopies<float>();
    expectBypassCopies<double>();

    CrossoverFilter crossover;
    // The switch is the parameter offered to hosts as the bypass parameter.
    EXPECT_EQ (crossover.getBypassParameter(), &crossover.getBypassSwitch());
}

//==============================================================================
TEST (CrossoverFilter, AcceptsOnlyStereoInAndEightChannelsOut)
{
    CrossoverFilter crossover;
    EXPECT_EQ (crossover.getTotalNumInputChannels(), 2);
    EXPECT_EQ (crossover.getTotalNumOutputChannels(), 8);
    // Both layout changes are refused, and the channel counts stay the same.
    EXPECT_FALSE (crossover.setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::stereo()));
    EXPECT_FALSE (crossover.setChannelLayoutOfBus (true, 0, juce::AudioChannelSet::mono()));
    EXPECT_EQ (crossover.getTotalNumOutputChannels(), 8);
}

TEST (CrossoverFilter, ANarrowBufferIsLeftInBounds)
{
    CrossoverFilter crossover;
    crossover.prepareToPlay (48000.0, 64);
    juce::MidiBuffer midi;

    // Only two channels, fewer than the eight the filter writes, so neither path may touch
    // channels beyond 1.
    juce::AudioBuffer<float> stereo (2, 64);
    juce::FloatVectorOperations::fill (stereo.getWritePointer (0), 1.0f, 64);
    juce::FloatVectorOperations::fill (stereo.getWritePointer (1), -1.0f, 64);

    crossover.processBlock (stereo, midi);
    // With bypass off, the filter leaves this narrow buffer's samples untouched.
    EXPECT_EQ (stereo.getSample (0, 10), 1.0f);
    EXPECT_EQ (stereo.getSample (1, 10), -1.0f);

    crossover.processBlockBypassed (stereo, midi);
    // Bypass still writes quarter copies into the channels that exist.
    EXPECT_EQ (stereo.getSample (0, 10), 0.25f);
    EXPECT_EQ (stereo.getSample (1, 10), -0.25f);
}

} // namespace
} // namespace varnibox
