// Test plug-in: a gain with a latency that it reports and really applies (the
// input comes out delayed by exactly "latency" samples, times the gain).

#include <juce_audio_processors/juce_audio_processors.h>

namespace
{

// Delays the input by the "latency" parameter, in whole samples, and scales it by "gain".
// prepareToPlay sizes a ring buffer and reports the current latency to the host. processBlock
// picks up a changed latency at the start of a block. It then writes each input sample into the
// ring and reads back the one written appliedLatency samples earlier. The state is the two plain
// parameter values, a float then an int, in eight bytes.
constexpr int maxLatencySamples = 8192;

class TestGain final : public juce::AudioProcessor
{
public:
    TestGain()
        : juce::AudioProcessor (BusesProperties()
                                    .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                    .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        addParameter (gain = new juce::AudioParameterFloat (juce::ParameterID { "gain", 1 }, "Gain",
                                                            juce::NormalisableRange<float> (0.0f, 2.0f), 1.0f));
        addParameter (latency = new juce::AudioParameterInt (juce::ParameterID { "latency", 1 }, "Latency",
                                                             0, maxLatencySamples, 0));
    }

    const juce::String getName() const override { return "VbxTestGain"; }

    void prepareToPlay (double, int) override
    {
        // The ring has one slot more than the largest latency. With 8193 slots, a latency of 8192
        // reads (pos - 8192 + 8193) % 8193 = pos + 1, the oldest sample. With only 8192 slots it
        // would read the slot just written and give no delay at all.
        delayLine.setSize (getTotalNumOutputChannels(), maxLatencySamples + 1);
        delayLine.clear();
        writePos = 0;
        appliedLatency = latency->get();
        setLatencySamples (appliedLatency);
    }

    void releaseResources() override {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        // A latency change takes effect only here, at a block boundary, and the new figure is
        // reported to the host from inside processBlock. Clearing the ring drops audio written
        // under the old delay, so the first new-latency samples after the change come out as
        // silence.
        if (latency->get() != appliedLatency)
        {
            appliedLatency = latency->get();
            delayLine.clear();
            setLatencySamples (appliedLatency);
        }

        const auto g = gain->get();
        // Channels beyond those the ring was prepared with are left untouched and get no gain.
        const auto channels = juce::jmin (buffer.getNumChannels(), delayLine.getNumChannels());
        const auto size = delayLine.getNumSamples();
        int pos = writePos;

        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            // For example, pos 0, latency 240 and size 8193 give readPos 7953. With latency 0,
            // readPos equals pos, and since the write comes first, the input sample reads straight
            // back and passes through.
            const int readPos = (pos - appliedLatency + size) % size;
            for (int ch = 0; ch < channels; ++ch)
            {
                delayLine.setSample (ch, pos, buffer.getSample (ch, i));
                buffer.setSample (ch, i, g * delayLine.getSample (ch, readPos));
            }
            pos = (pos + 1) % size;
        }
        writePos = pos;
    }

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        const auto in = layouts.getMainInputChannelSet();
        return (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo())
            && in == layouts.getMainOutputChannelSet();
    }

    double getTailLengthSeconds() const override              { return 0.0; }
    bool acceptsMidi() const override                         { return false; }
    bool producesMidi() const override                        { return false; }
    juce::AudioProcessorEditor* createEditor() override       { return new juce::GenericAudioProcessorEditor (*this); }
    bool hasEditor() const override                           { return true; }
    int getNumPrograms() override                             { return 1; }
    int getCurrentProgram() override                          { return 0; }
    void setCurrentProgram (int) override                     {}
    const juce::String getProgramName (int) override          { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& data) override
    {
        juce::MemoryOutputStream out (data, false);
        out.writeFloat (gain->get());
        out.writeInt (latency->get());
    }

    void setStateInformation (const void* data, int size) override
    {
        juce::MemoryInputStream in (data, (size_t) juce::jmax (0, size), false);
        // A blob under eight bytes leaves both parameters as they are. Otherwise the float and the
        // int are read in the order getStateInformation wrote them.
        if (size >= 8)
        {
            *gain = in.readFloat();
            *latency = in.readInt();
        }
    }

private:
    juce::AudioParameterFloat* gain = nullptr;
    juce::AudioParameterInt* latency = nullptr;
    juce::AudioBuffer<float> delayLine;
    int writePos = 0;
    int appliedLatency = 0;
};

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new TestGain(); }
