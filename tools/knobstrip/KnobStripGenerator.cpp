// Writes the look-and-feel's knob strip: 128 square frames of 68 x 68 pixels stacked from top
// to bottom, frame 0 at the knob's minimum. Usage: knob_strip_generator <output.png>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>

namespace
{

// Each frame is square, and the strip is frameCount frames tall.
constexpr int frameSize = 68;
constexpr int frameCount = 128;

// The sweep from minimum to maximum, clockwise from straight up, in radians.
constexpr float sweepStart = -0.75f * juce::MathConstants<float>::pi;
// The sweep covers 1.5 pi radians (270 degrees), centred on straight up.
constexpr float sweepEnd = 0.75f * juce::MathConstants<float>::pi;

void drawFrame (juce::Graphics& g, juce::Point<float> centre, float position)
{
    // The angle is linear in position; for example position 0.5 gives angle 0, pointing straight
    // up.
    const float angle = sweepStart + position * (sweepEnd - sweepStart);
    const float ringRadius = 29.0f;
    const juce::PathStrokeType ringStroke (5.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path track;
    // The full track is drawn in every frame, and the value arc is laid over it.
    track.addCentredArc (centre.x, centre.y, ringRadius, ringRadius, 0.0f, sweepStart, sweepEnd, true);
    g.setColour (juce::Colour (0xff2a2a2a));
    g.strokePath (track, ringStroke);

    // Frame 0 shows only the bare track.
    if (position > 0.0f)
    {
        juce::Path value;
        value.addCentredArc (centre.x, centre.y, ringRadius, ringRadius, 0.0f, sweepStart, angle, true);
        g.setColour (juce::Colour (0xffffa500));
        g.strokePath (value, ringStroke);
    }

    const float bodyRadius = 22.0f;
    const auto body = juce::Rectangle<float> (bodyRadius * 2.0f, bodyRadius * 2.0f).withCentre (centre);
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff707070), centre.x, body.getY(),
                                             juce::Colour (0xff2e2e2e), centre.x, body.getBottom(), false));
    g.fillEllipse (body);
    g.setColour (juce::Colour (0xff161616));
    g.drawEllipse (body.reduced (0.5f), 1.0f);

    // Angles run clockwise from straight up and y grows downward, hence sin and -cos. Angle 0
    // gives (0, -1), pointing up.
    const auto direction = juce::Point<float> (std::sin (angle), -std::cos (angle));
    juce::Path pointer;
    // The pointer runs from radius 7 to 19, inside the body's radius of 22.
    pointer.startNewSubPath (centre + direction * 7.0f);
    pointer.lineTo (centre + direction * 19.0f);
    g.setColour (juce::Colour (0xffe8e8e8));
    g.strokePath (pointer, juce::PathStrokeType (3.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s <output.png>\n", argv[0]);
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;

    // The strip is 68 wide and 68 * 128 = 8704 tall, cleared to transparent.
    juce::Image strip (juce::Image::ARGB, frameSize, frameSize * frameCount, true, juce::SoftwareImageType());
    {
        // The Graphics lives only inside this block, so it is gone before the image is written.
        juce::Graphics g (strip);
        for (int frame = 0; frame < frameCount; ++frame)
        {
            // Frame n is centred at y = 68 * (n + 0.5); frame 1, for example, is centred at y =
            // 102.
            const auto centre = juce::Point<float> (frameSize * 0.5f, frameSize * (frame + 0.5f));
            // Dividing by frameCount - 1 makes frame 0 give exactly 0 and frame 127 exactly 1.
            drawFrame (g, centre, (float) frame / (float) (frameCount - 1));
        }
    }

    const juce::File target (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[1])));
    // A FileOutputStream on an existing file appends at its end, so any older file is removed
    // first.
    target.deleteFile();
    juce::FileOutputStream out (target);
    juce::PNGImageFormat png;
    if (! out.openedOk() || ! png.writeImageToStream (strip, out))
    {
        std::fprintf (stderr, "cannot write %s\n", argv[1]);
        // A write failure exits with 1, set apart from the usage error's 2.
        return 1;
    }
    return 0;
}
