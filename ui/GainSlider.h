#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace varnibox
{

/** A slider whose value 0..1 shows as a gain of -20 dB..+20 dB, 0 dB in the middle, with
    two decimals and no plus sign.  [[ message_thread ]]
*/
class GainSlider : public juce::Slider
{
public:
    explicit GainSlider (const juce::String& componentName);
    ~GainSlider() override;

    /** Reads the leading number of a text as decibels; the result always lies in 0..1. */
    double getValueFromText (const juce::String& text) override;

    /** A gain that rounds to zero reads "0.00 dB", never "-0.00 dB". */
    juce::String getTextFromValue (double value) override;

    const double rangeDb = 40.0;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GainSlider)
};

} // namespace varnibox
