/*
 * Checks the bypass placeholder: each block passes through unchanged at both sample precisions, it
 * has no parameters and an empty state that ignores anything given, and its buses refuse layouts
 * other than stereo.
 */
#include <gtest/gtest.h>

#include "graph/BypassPlugin.h"

namespace varnibox
{
namespace
{

// Fills a seeded random stereo block in [-1, 1), keeps a copy, processes in place and demands
// exact equality, so any gain or rounding fails.
template <typename Sample>
void expectBlockUnchanged()
{
    BypassPlugin placeholder;
    placeholder.prepareToPlay (48000.0, 256);

    juce::Random random (42);
    juce::AudioBuffer<Sample> buffer (2, 256);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (ch, i, (Sample) (random.nextDouble() * 2.0 - 1.0));

    const juce::AudioBuffer<Sample> input (buffer);
    juce::MidiBuffer midi;
    placeholder.processBlock (buffer, midi);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            ASSERT_EQ (buffer.getSample (ch, i), input.getSample (ch, i)) << "channel " << ch << ", sample " << i;
}

TEST (BypassPlugin, PassesEveryBlockUnchangedInBothPrecisions)
{
    expectBlockUnchanged<float>();
    expectBlockUnchanged<double>();
}

TEST (BypassPlugin, HasAnEmptyStateAndNoParameters)
{
    BypassPlugin placeholder;
    EXPECT_TRUE (placeholder.getParameters().isEmpty());

    juce::MemoryBlock state;
    placeholder.getStateInformation (state);
    EXPECT_EQ (state.getSize(), 0u);

    // A state given is ignored: nothing of it comes back.
    const char junk[] = "<PLUGINSETTINGS volume=\"1\"/>";
    // Passing sizeof includes the terminating null in the state handed over.
    placeholder.setStateInformation (junk, (int) sizeof (junk));
    placeholder.getStateInformation (state);
    EXPECT_EQ (state.getSize(), 0u);
}

TEST (BypassPlugin, StaysStereo)
{
    BypassPlugin placeholder;
    // The count checks after the refusals confirm a refused layout leaves two channels each way.
    EXPECT_FALSE (placeholder.setChannelLayoutOfBus (true, 0, juce::AudioChannelSet::mono()));
    EXPECT_FALSE (placeholder.setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::discreteChannels (8)));
    EXPECT_EQ (placeholder.getTotalNumInputChannels(), 2);
    EXPECT_EQ (placeholder.getTotalNumOutputChannels(), 2);
}

} // namespace
} // namespace varnibox
