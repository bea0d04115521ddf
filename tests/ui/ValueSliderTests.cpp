/*
 * Checks both sliders' conversions between a value in 0..1 and the text shown or typed: FreqSlider
 * on a logarithmic 16 Hz to 22 kHz scale, GainSlider on a linear -20 to +20 dB scale. Each test
 * walks a table of cases, and a round-trip test turns a frequency into text and back.
 */
#include "ui/FreqSlider.h"
#include "ui/GainSlider.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

using varnibox::FreqSlider;
using varnibox::GainSlider;

double valueForHz (double hz)
{
    // The logarithmic position of hz between 16 Hz and 22 kHz: 16 gives 0 and 22000 gives 1, so
    // 0.5 stands for 16 × √1375 ≈ 593 Hz.
    return std::log (hz / 16.0) / std::log (22000.0 / 16.0);
}

TEST (FreqSlider, TextOfAValue)
{
    struct Case { double value; const char* text; };
    const Case cases[] = {
        { 0.0, "16 Hz" },
        { 0.5, "593 Hz" },
        { 1.0, "22.0 kHz" },
        { valueForHz (9999.6), "10000 Hz" },     // the unit is chosen before rounding
        { valueForHz (10000.01), "10.0 kHz" },
        { valueForHz (12345.0), "12.3 kHz" },
    };

    FreqSlider slider ("f");
    for (const auto& c : cases)
        EXPECT_EQ (slider.getTextFromValue (c.value), c.text) << "value " << c.value;
}

TEST (FreqSlider, ValueOfATypedText)
{
    struct Case { const char* text; double value; };
    const Case cases[] = {
        { "16 Hz", 0.0 },
        { "22000", 1.0 },
        { "22.0 kHz", 1.0 },                       // kilohertz as the slider writes them
        { "10 kHz", valueForHz (10000.0) },
        { "593", valueForHz (593.0) },
        { "0", 0.0 },                              // no logarithm: the bottom of the range
        { "-5", 0.0 },
        { "abc", 0.0 },
        { "", 0.0 },
        { "8", 0.0 },                              // below the range
        { "50000", 1.0 },                          // above it
        { "1e400", 1.0 },
    };

    FreqSlider slider ("f");
    for (const auto& c : cases)
    {
        const double v = slider.getValueFromText (c.text);
        // Empty, unparsable, negative or overflowing text must still give a finite value, held
        // within 0..1.
        EXPECT_TRUE (std::isfinite (v)) << c.text;
        EXPECT_NEAR (v, c.value, 1e-9) << c.text;
    }
}

TEST (FreqSlider, TextAndValueUndoEachOther)
{
    FreqSlider slider ("f");
    for (double hz : { 16.0, 20.0, 100.0, 440.0, 1234.0, 5000.0, 9000.0, 9999.0 })
    {
        const auto text = slider.getTextFromValue (valueForHz (hz));
        EXPECT_NEAR (slider.frequencyForValue (slider.getValueFromText (text)), hz, 1.0) << text;
    }
    // From 10 kHz up the text keeps one decimal of kilohertz, a step of 100 Hz, so reading it back
    // can be off by up to 50 Hz: 12345 Hz reads back as 12300.
    for (double hz : { 10000.01, 15000.0, 22000.0 })
    {
        const auto text = slider.getTextFromValue (valueForHz (hz));
        EXPECT_NEAR (slider.frequencyForValue (slider.getValueFromText (text)), hz, 50.0) << text;
    }
}

TEST (GainSlider, TextOfAValue)
{
    struct Case { double value; const char* text; };
    // The value maps linearly onto dB: 0.8 gives -20 + 0.8 × 40 = 12 dB.
    const Case cases[] = {
        { 0.0, "-20.00 dB" },
        { 0.25, "-10.00 dB" },
        { 0.5, "0.00 dB" },
        { 0.4999, "0.00 dB" },       // rounds to zero: no minus sign
        { 0.75, "10.00 dB" },
        { 0.8, "12.00 dB" },
        { 1.0, "20.00 dB" },
    };

    GainSlider slider ("g");
    for (const auto& c : cases)
        EXPECT_EQ (slider.getTextFromValue (c.value), c.text) << "value " << c.value;
}

TEST (GainSlider, ValueOfATypedText)
{
    struct Case { const char* text; double value; };
    // Here unparsable text gives 0.5, the middle of the scale at 0 dB, whereas FreqSlider gives
    // the bottom of its range.
    const Case cases[] = {
        { "10", 0.75 },
        { "10.00 dB", 0.75 },
        { "-20", 0.0 },
        { "0", 0.5 },
        { "abc", 0.5 },
        { "-30", 0.0 },      // beyond the scale: its end
        { "100", 1.0 },
        { "1e400", 1.0 },
    };

    GainSlider slider ("g");
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (slider.getValueFromText (c.text), c.value) << c.text;
}

} // namespace
