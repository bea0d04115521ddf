/*
 * Converts both ways between the slider's 0..1 value and a frequency on a logarithmic scale from
 * minFrequency to maxFrequency, and writes and reads that frequency as text.
 */
#include "ui/FreqSlider.h"

#include <cmath>

namespace varnibox
{

FreqSlider::FreqSlider (const juce::String& componentName) : juce::Slider (componentName) {}

FreqSlider::~FreqSlider() = default;

float FreqSlider::frequencyForValue (double value) const noexcept
{
    // Value 0 gives 16 Hz, value 1 gives 22000 Hz, and value 0.5 gives the geometric mean of about
    // 593.3 Hz.
    return (float) (minFrequency * std::pow (maxFrequency / minFrequency, value));
}

juce::String FreqSlider::getTextFromValue (double value)
{
    const float hz = frequencyForValue (value);

    // The unit is chosen before rounding, so 9999.6 Hz reads "10000 Hz".
    if (hz < 10000.0f)
        return juce::String ((int) (hz + 0.5f)) + " Hz";

    return juce::String ((double) (hz / 1000.0f), 1) + " kHz";
}

double FreqSlider::getValueFromText (const juce::String& text)
{
    double hz = text.getDoubleValue();
    // "12.5k" becomes 12500 Hz.
    if (text.containsIgnoreCase ("k"))
        hz *= 1000.0;

    if (! (hz > 0.0))
        return 0.0;

    const double value = std::log (hz / minFrequency) / std::log (maxFrequency / minFrequency);
    return juce::jlimit (0.0, 1.0, value);    // an infinite number lands on 1
}

} // namespace varnibox
