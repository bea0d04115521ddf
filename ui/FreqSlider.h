#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace varnibox
{

/** A slider whose value 0..1 maps logarithmically onto 16 Hz..22 kHz; its text shows whole
    hertz below 10 kHz and kilohertz with one decimal from there on.  [[ message_thread ]]
*/
class FreqSlider : public juce::Slider
{
public:
    explicit FreqSlider (const juce::String& componentName);
    ~FreqSlider() override;

    /** Reads a typed frequency: the leading number in hertz, or in kilohertz when a "k"
        follows it (the form this slider writes from 10 kHz on). A number that has no
        logarithm (zero, negative, not a number) gives 0; the result always lies in 0..1,
        so no typed text can put a non-finite value into the crossover. */
    double getValueFromText (const juce::String& text) override;

    juce::String getTextFromValue (double value) override;

    /** The frequency at a value, as the text shows it before rounding. */
    float frequencyForValue (double value) const noexcept;

    const double minFrequency = 16.0;
    const double maxFrequency = 22000.0;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FreqSlider)
};

} // namespace varnibox
