#pragma once

#include "graph/InternalPlugin.h"

namespace varnibox
{

/** The placeholder in an empty matrix cell: stereo in, stereo out, and the block
    passes through untouched. It has no parameters and an empty state.
*/
class BypassPlugin final : public InternalPlugin
{
public:
    BypassPlugin();

    const juce::String getName() const override                         { return "BypassPlugin"; }

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void prepareToPlay (double, int) override                           {}
    void releaseResources() override                                    {}
    void reset() override                                               {}

    /** Both leave the buffer as it is.  [[ audio_thread ]] */
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override  {}
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override {}

    /** The state is empty: nothing is written and anything given is ignored. */
    void getStateInformation (juce::MemoryBlock&) override              {}
    void setStateInformation (const void*, int) override                {}

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BypassPlugin)
};

} // namespace varnibox
