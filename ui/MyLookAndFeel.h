#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace varnibox
{

/** The editor's look-and-feel: JUCE's V3 look, except that every rotary slider is one frame
    of a knob strip (square frames stacked top to bottom, frame 0 at the minimum) picked by
    the slider's position. Nothing else of the slider is drawn.  [[ message_thread ]]
*/
class MyLookAndFeel : public juce::LookAndFeel_V3
{
public:
    /** Uses the knob strip compiled into the program. */
    MyLookAndFeel();

    /** Uses the given strip instead (tests draw with strips of plain colours). */
    explicit MyLookAndFeel (juce::Image knobStrip);

    ~MyLookAndFeel() override;

    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;

    /** The frame shown at a position in 0..1 of a strip of `frameCount` frames; position 1
        is the last frame. Positions outside 0..1 count as the nearer end. */
    static int frameIndexFor (float sliderPos, int frameCount) noexcept;

    /** Where the knob goes in a slider area: a square of the smaller side, centred
        horizontally when the area is wider than high, at the top otherwise. */
    static juce::Rectangle<int> knobBoundsFor (int x, int y, int width, int height) noexcept;

    /** The strip compiled into the program, from JUCE's image cache. */
    static juce::Image embeddedKnobStrip();

private:
    // Held here, not only in the image cache: the cache lets go of an image that nobody
    // else holds after a few idle seconds, and the strip would be decoded again.
    juce::Image knobStrip;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MyLookAndFeel)
};

} // namespace varnibox
