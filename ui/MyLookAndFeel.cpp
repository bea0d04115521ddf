/*
 * Draws each rotary slider as one square frame cut from a vertical knob strip, held by the
 * look-and-feel. drawRotarySlider takes the frame size from the strip's width and the frame count
 * from its height, then uses frameIndexFor to pick the frame and knobBoundsFor to place it.
 */
#include "ui/MyLookAndFeel.h"

#include "VarniboxUiResources.h"

namespace varnibox
{

MyLookAndFeel::MyLookAndFeel() : MyLookAndFeel (embeddedKnobStrip()) {}

MyLookAndFeel::MyLookAndFeel (juce::Image strip) : knobStrip (std::move (strip)) {}

MyLookAndFeel::~MyLookAndFeel() = default;

juce::Image MyLookAndFeel::embeddedKnobStrip()
{
    return juce::ImageCache::getFromMemory (VarniboxUiResources::KnobStrip_png,
                                            VarniboxUiResources::KnobStrip_pngSize);
}

int MyLookAndFeel::frameIndexFor (float sliderPos, int frameCount) noexcept
{
    if (frameCount <= 0)
        return 0;

    // NaN fails both comparisons and lands on the first frame.
    const float pos = sliderPos >= 1.0f ? 1.0f : (sliderPos > 0.0f ? sliderPos : 0.0f);
    // The position is truncated, not rounded: with 64 frames, 0.5 gives (int) 31.5 = 31, and 1
    // gives 63.
    return (int) ((float) (frameCount - 1) * pos) % frameCount;
}

juce::Rectangle<int> MyLookAndFeel::knobBoundsFor (int x, int y, int width, int height) noexcept
{
    const int side = juce::jmin (width, height);
    // A 100 by 40 area gives a 40-pixel square starting at x + 30.
    const int left = width > height ? x + (int) ((float) (width - height) * 0.5f) : x;
    return { left, y, side, side };
}

void MyLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                      float, float, juce::Slider&)
{
    const int frameSize = knobStrip.getWidth();
    if (frameSize <= 0)
        return;     // an undecodable strip draws no knob

    // A 32-wide, 2048-high strip gives 64 frames; any rows short of a whole frame at the bottom
    // are never drawn.
    const int frameCount = knobStrip.getHeight() / frameSize;
    if (frameCount <= 0)
        return;

    const auto target = knobBoundsFor (x, y, width, height);
    const int frame = frameIndexFor (sliderPos, frameCount);
    // The source square starts at row frame * frameSize and is scaled to fit the target square.
    g.drawImage (knobStrip, target.getX(), target.getY(), target.getWidth(), target.getHeight(),
                 0, frame * frameSize, frameSize, frameSize);
}

} // namespace varnibox
