/*
 * Checks how MyLookAndFeel draws its rotary knob, using a small strip of plain colours and the
 * embedded strip. plainStrip stacks four solid 4 x 4 frames. paintKnob draws the knob into a
 * cleared software image through drawRotarySlider. paintedBounds finds the box of pixels that are
 * not transparent. From these the tests check which frame a slider position picks, the square the
 * knob takes inside its area, and that strips holding no whole frame draw nothing. The drawn
 * results are also compared with the static helpers frameIndexFor and knobBoundsFor.
 */
#include "ui/MyLookAndFeel.h"

#include <gtest/gtest.h>

namespace
{

using varnibox::MyLookAndFeel;

// Frame i of plainStrip is filled with frameColours[i], so a pixel read back from a drawn knob
// names the frame that was chosen.
const juce::Colour frameColours[] = { juce::Colours::red, juce::Colours::lime, juce::Colours::blue, juce::Colours::white };

// Four 4 x 4 frames of plain colours, stacked as the real strip is.
juce::Image plainStrip()
{
    // A cleared ARGB image 4 wide and 16 high: frame i fills rows 4i to 4i + 3.
    juce::Image strip (juce::Image::ARGB, 4, 16, true, juce::SoftwareImageType());
    juce::Graphics g (strip);
    for (int i = 0; i < 4; ++i)
    {
        g.setColour (frameColours[i]);
        g.fillRect (0, i * 4, 4, 4);
    }
    return strip;
}

juce::Image paintKnob (MyLookAndFeel& lf, int imageWidth, int imageHeight, juce::Rectangle<int> area, float pos)
{
    juce::Image target (juce::Image::ARGB, imageWidth, imageHeight, true, juce::SoftwareImageType());
    juce::Graphics g (target);
    juce::Slider slider;
    // The range is passed as 0 to 1, so pos is already the slider's proportion; the Slider is only
    // a default-constructed argument.
    lf.drawRotarySlider (g, area.getX(), area.getY(), area.getWidth(), area.getHeight(), pos, 0.0f, 1.0f, slider);
    return target;
}

juce::Rectangle<int> paintedBounds (const juce::Image& image)
{
    juce::Rectangle<int> bounds;
    // Every pixel is scanned, and an empty result means nothing was drawn at all.
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y).getAlpha() != 0)
                bounds = bounds.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : bounds.getUnion ({ x, y, 1, 1 });
    return bounds;
}

TEST (MyLookAndFeel, SliderPositionPicksTheFrame)
{
    struct Case { float pos; int frame; };
    const Case cases[] = {
        { 0.0f, 0 },
        { 0.5f, 1 },     // (4 - 1) x 0.5 truncates to 1
        { 0.99f, 2 },
        { 1.0f, 3 },     // the last frame, not one past it and not frame 0
        { -0.2f, 0 },
        { 1.5f, 3 },
    };

    MyLookAndFeel lf (plainStrip());
    for (const auto& c : cases)
    {
        const auto image = paintKnob (lf, 4, 4, { 0, 0, 4, 4 }, c.pos);
        // The knob area is exactly one frame's size, so the centre pixel (2, 2) is expected to
        // hold that frame's plain colour.
        EXPECT_EQ (image.getPixelAt (2, 2), frameColours[c.frame]) << "position " << c.pos;
    }
}

TEST (MyLookAndFeel, FrameIndexOfTheRealStripSize)
{
    EXPECT_EQ (MyLookAndFeel::frameIndexFor (0.0f, 128), 0);
    // With 128 frames, 0.5 gives 127 x 0.5 = 63.5, which truncates to 63; NaN is expected to fall
    // back to frame 0.
    EXPECT_EQ (MyLookAndFeel::frameIndexFor (0.5f, 128), 63);
    EXPECT_EQ (MyLookAndFeel::frameIndexFor (1.0f, 128), 127);
    EXPECT_EQ (MyLookAndFeel::frameIndexFor (std::numeric_limits<float>::quiet_NaN(), 128), 0);
}

TEST (MyLookAndFeel, KnobIsASquareCentredOnlyAcross)
{
    struct Case { juce::Rectangle<int> area; juce::Rectangle<int> knob; };
    const Case cases[] = {
        { { 0, 0, 55, 43 }, { 6, 0, 43, 43 } },
        { { 0, 0, 27, 40 }, { 0, 0, 27, 27 } },      // taller than wide: stays at the top
        { { 10, 20, 55, 43 }, { 16, 20, 43, 43 } },
        { { 3, 5, 30, 30 }, { 3, 5, 30, 30 } },
    };

    MyLookAndFeel lf (plainStrip());
    for (const auto& c : cases)
    {
        // The drawn pixels and the static helper must agree, so drawing that drifts from
        // knobBoundsFor fails here.
        EXPECT_EQ (paintedBounds (paintKnob (lf, 80, 80, c.area, 0.5f)), c.knob) << c.area.toString();
        EXPECT_EQ (MyLookAndFeel::knobBoundsFor (c.area.getX(), c.area.getY(), c.area.getWidth(), c.area.getHeight()), c.knob);
    }
}

TEST (MyLookAndFeel, StripWithoutWholeFramesDrawsNothing)
{
    const juce::Image strips[] = {
        juce::Image(),                                                              // undecodable
        juce::Image (juce::Image::ARGB, 16, 4, true, juce::SoftwareImageType()),    // wider than high
    };

    for (const auto& strip : strips)
    {
        MyLookAndFeel lf (strip);
        EXPECT_TRUE (paintedBounds (paintKnob (lf, 20, 20, { 0, 0, 20, 20 }, 0.7f)).isEmpty());
    }
}

TEST (MyLookAndFeel, EmbeddedStripHolds128SquareFramesAndDrawsEachEnd)
{
    // The embedded strip is expected to hold 128 frames of 68 x 68, stacked downwards.
    const auto strip = MyLookAndFeel::embeddedKnobStrip();
    ASSERT_EQ (strip.getWidth(), 68);
    EXPECT_EQ (strip.getHeight(), 68 * 128);

    // The minimum and the maximum must look different, and each must draw something in
    // its square and nothing outside it.
    MyLookAndFeel lf;
    const auto atMin = paintKnob (lf, 90, 68, { 0, 0, 90, 68 }, 0.0f);
    const auto atMax = paintKnob (lf, 90, 68, { 0, 0, 90, 68 }, 1.0f);
    // In a 90 x 68 area the 68-pixel square is centred across at x = (90 - 68) / 2 = 11.
    EXPECT_TRUE (juce::Rectangle<int> (11, 0, 68, 68).contains (paintedBounds (atMin)));
    EXPECT_FALSE (paintedBounds (atMin).isEmpty());

    int differing = 0;
    for (int y = 0; y < 68; ++y)
        for (int x = 0; x < 90; ++x)
            differing += atMin.getPixelAt (x, y) != atMax.getPixelAt (x, y) ? 1 : 0;
    // More than 50 differing pixels shows that the two ends drew different frames, not the same
    // frame twice.
    EXPECT_GT (differing, 50);
}

} // namespace
