// Test plug-in: a thousand parameters and nothing else (the audio passes unchanged), for
// timing what a plug-in's parameter count costs when it is created.

#include <juce_audio_processors/juce_audio_processors.h>

namespace
{

// Builds 1000 float parameters in the constructor and does nothing with the audio, so the buffer
// comes back as it went in. The state is every parameter's normalised value as consecutive floats,
// 4000 bytes in all, read back in the same getParameters() order.
constexpr int numParameters = 1000;

class TestManyParams final : public juce::AudioProcessor
{
public:
    TestManyParams()
        : juce::AudioProcessor (BusesProperties()
                                    .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                    .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        // IDs run from p0 to p999. Defaults repeat every hundred parameters from 0.0 to 0.99, so
        // p157 starts at 0.57.
        for (int i = 0; i < numParameters; ++i)
            addParameter (new juce::AudioParameterFloat (juce::ParameterID { "p" + juce::String (i), 1 },
                                                         "Parameter " + juce::String (i), 0.0f, 1.0f,
                                                         (float) (i % 100) / 100.0f));
    }

    const juce::String getName() const override                { return "VbxTestManyParams"; }
    void prepareToPlay (double, int) override                  {}
    void releaseResources() override                           {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}

    // Mono or stereo is accepted, and only when the output matches the input.
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        const auto in = layouts.getMainInputChannelSet();
        return (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo())
            && in == layouts.getMainOutputChannelSet();
    }

    double getTailLengthSeconds() const override               { return 0.0; }
    bool acceptsMidi() const override                          { return false; }
    bool producesMidi() const override                         { return false; }
    juce::AudioProcessorEditor* createEditor() override        { return nullptr; }
    bool hasEditor() const override                            { return false; }
    int getNumPrograms() override                              { return 1; }
    int getCurrentProgram() override                           { return 0; }
    void setCurrentProgram (int) override                      {}
    const juce::String getProgramName (int) override           { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& data) override
    {
        juce::MemoryOutputStream out (data, false);

        // getValue gives the normalised value, which for a 0 to 1 range is the same as the plain
        // one.
        for (auto* p : getParameters())
            out.writeFloat (p->getValue());
    }

    void setStateInformation (const void* data, int size) override
    {
        juce::MemoryInputStream in (data, (size_t) juce::jmax (0, size), false);

        // A shorter blob fills parameters from the first onward until fewer than four bytes
        // remain, and the rest keep their values. Each value set is reported to the host.
        for (auto* p : getParameters())
            if (in.getNumBytesRemaining() >= 4)
                p->setValueNotifyingHost (in.readFloat());
    }
};

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new TestManyParams(); }
