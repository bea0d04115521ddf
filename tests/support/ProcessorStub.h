#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace varnibox::test
{

/** The answers every small test or benchmark processor gives alike: nothing to
    release, no tail, no MIDI, no editor, one unnamed program and an empty state.
    A stub derives from this (over juce::AudioProcessor or juce::AudioPluginInstance)
    and overrides only what it is about. */
template <typename Base = juce::AudioProcessor>
class ProcessorStub : public Base
{
public:
    using Base::Base;

    void releaseResources() override                              {}
    double getTailLengthSeconds() const override                  { return 0.0; }
    bool acceptsMidi() const override                             { return false; }
    bool producesMidi() const override                            { return false; }
    juce::AudioProcessorEditor* createEditor() override           { return nullptr; }
    bool hasEditor() const override                               { return false; }
    int getNumPrograms() override                                 { return 1; }
    int getCurrentProgram() override                              { return 0; }
    void setCurrentProgram (int) override                         {}
    const juce::String getProgramName (int) override              { return {}; }
    void changeProgramName (int, const juce::String&) override    {}
    void getStateInformation (juce::MemoryBlock&) override        {}
    void setStateInformation (const void*, int) override          {}
};

} // namespace varnibox::test
