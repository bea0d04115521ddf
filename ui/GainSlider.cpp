#include "ui/GainSlider.h"

#include <cmath>

namespace varnibox
{

GainSlider::GainSlider (const juce::String& componentName) : juce::Slider (componentName) {}

GainSlider::~GainSlider() = default;

juce::String GainSlider::getTextFromValue (double value)
{
    const float db = (float) ((value - 0.5) * rangeDb);

    // Round to the shown hundredths first; adding zero turns a negative zero positive.
    const double shown = std::round ((double) db * 100.0) / 100.0 + 0.0;
    return juce::String (shown, 2) + " dB";
}

double GainSlider::getValueFromText (const juce::String& text)
{
    const double db = text.getDoubleValue();
    if (std::isnan (db))
        return 0.5;

    return juce::jlimit (0.0, 1.0, db / rangeDb + 0.5);
}

} // namespace varnibox
