// The entry point every deliverable's JUCE wrapper calls. Compiled once per
// deliverable, with VARNIBOX_INSTRUMENT_EDITION telling which edition it is.

#include "deliverables/Edition.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace
{

const varnibox::Edition& thisEdition()
{
   #if VARNIBOX_INSTRUMENT_EDITION
    return varnibox::Edition::instrument();
   #else
    return varnibox::Edition::effect();
   #endif
}

/** Stands in for the engine's processor until it exists: passes audio through. */
class PassThroughProcessor final : public juce::AudioProcessor
{
public:
    explicit PassThroughProcessor (const varnibox::Edition& e)
        : juce::AudioProcessor (BusesProperties()
                                    .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                    .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
          edition (e)
    {
    }

    const juce::String getName() const override              { return edition.productName; }
    void prepareToPlay (double, int) override                 {}
    void releaseResources() override                          {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override              { return 0.0; }
    bool acceptsMidi() const override                         { return true; }
    bool producesMidi() const override                        { return edition.isSynth; }
    juce::AudioProcessorEditor* createEditor() override       { return nullptr; }
    bool hasEditor() const override                           { return false; }
    int getNumPrograms() override                             { return 1; }
    int getCurrentProgram() override                          { return 0; }
    void setCurrentProgram (int) override                     {}
    const juce::String getProgramName (int) override          { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override    {}
    void setStateInformation (const void*, int) override      {}

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        const auto in = layouts.getMainInputChannelSet();
        return (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo())
            && in == layouts.getMainOutputChannelSet();
    }

private:
    const varnibox::Edition& edition;
};

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new PassThroughProcessor (thisEdition());
}
