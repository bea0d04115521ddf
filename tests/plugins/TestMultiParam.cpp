// Test plug-in: several parameters, four named programs and a state that round-trips.
// The audio output is the input times "Level"; "Tone" and "Mix" only live in the state.
// A hang switch for the tests of whoever hosts it: renaming a program to "hang" makes the
// next getStateInformation wait until "release-the-plugin" exists in the user's home
// folder (at most 20 s).

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <utility>

namespace
{

// Holds three 0-to-1 parameters and four fixed programs. Selecting a program writes its three
// values to the parameters, processBlock scales every channel by "Level", and the state is an XML
// element holding the three values and the program index. Renaming any program to "hang" arms a
// one-shot wait in the next getStateInformation call. That call then blocks its thread until a
// release file appears in the home folder or 20 seconds pass.
struct Program { const char* name; float level, tone, mix; };

constexpr std::array<Program, 4> programs { {
    { "Init",  1.0f,  0.5f, 0.5f },
    { "Quiet", 0.25f, 0.2f, 0.1f },
    { "Loud",  1.0f,  0.9f, 1.0f },
    { "Half",  0.5f,  0.5f, 0.5f },
} };

class TestMultiParam final : public juce::AudioProcessor
{
public:
    TestMultiParam()
        : juce::AudioProcessor (BusesProperties()
                                    .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                    .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        addParameter (level = new juce::AudioParameterFloat (juce::ParameterID { "level", 1 }, "Level", 0.0f, 1.0f, 1.0f));
        addParameter (tone  = new juce::AudioParameterFloat (juce::ParameterID { "tone", 1 },  "Tone",  0.0f, 1.0f, 0.5f));
        addParameter (mix   = new juce::AudioParameterFloat (juce::ParameterID { "mix", 1 },   "Mix",   0.0f, 1.0f, 0.5f));
    }

    const juce::String getName() const override { return "VbxTestMultiParam"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        buffer.applyGain (level->get());
    }

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        const auto in = layouts.getMainInputChannelSet();
        return (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo())
            && in == layouts.getMainOutputChannelSet();
    }

    double getTailLengthSeconds() const override        { return 0.0; }
    bool acceptsMidi() const override                   { return false; }
    bool producesMidi() const override                  { return false; }
    juce::AudioProcessorEditor* createEditor() override { return new juce::GenericAudioProcessorEditor (*this); }
    bool hasEditor() const override                     { return true; }
    int getNumPrograms() override                       { return (int) programs.size(); }
    int getCurrentProgram() override                    { return current; }

    void setCurrentProgram (int index) override
    {
        // An out-of-range index is ignored, leaving the current program and the parameters as they
        // are. setValueNotifyingHost takes normalised values, and with 0 to 1 ranges these are the
        // program's values exactly as written.
        if (! juce::isPositiveAndBelow (index, (int) programs.size()))
            return;
        current = index;
        const auto& p = programs[(size_t) index];
        level->setValueNotifyingHost (p.level);
        tone->setValueNotifyingHost (p.tone);
        mix->setValueNotifyingHost (p.mix);
    }

    const juce::String getProgramName (int index) override
    {
        // An out-of-range index gets an empty name.
        return juce::isPositiveAndBelow (index, (int) programs.size()) ? programs[(size_t) index].name : "";
    }

    // The index is ignored, and any name other than "hang" disarms a pending wait.
    void changeProgramName (int, const juce::String& name) override   { hangInStateRead = name == "hang"; }

    void getStateInformation (juce::MemoryBlock& data) override
    {
        // std::exchange clears the flag as it reads it, so only one state read waits. After the
        // release file appears, or on timeout, the state is written as usual.
        if (std::exchange (hangInStateRead, false))
        {
            const auto release = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("release-the-plugin");

            // Polls every 10 ms, at most 2000 times.
            for (int waitedMs = 0; waitedMs < 20000 && ! release.exists(); waitedMs += 10)
                juce::Thread::sleep (10);
        }

        juce::XmlElement xml ("TESTMULTI");
        xml.setAttribute ("level", (double) level->get());
        xml.setAttribute ("tone", (double) tone->get());
        xml.setAttribute ("mix", (double) mix->get());
        xml.setAttribute ("program", current);
        copyXmlToBinary (xml, data);
    }

    void setStateInformation (const void* data, int size) override
    {
        // Data that does not hold a TESTMULTI element leaves everything unchanged.
        if (auto xml = getXmlFromBinary (data, size); xml != nullptr && xml->hasTagName ("TESTMULTI"))
        {
            // A missing program attribute reads as 0, and any other value is clamped to 0..3.
            // Restoring the index does not apply that program's values; the stored level, tone and
            // mix are applied instead, with defaults of 1.0, 0.5 and 0.5 when absent.
            current = juce::jlimit (0, (int) programs.size() - 1, xml->getIntAttribute ("program"));
            *level = (float) xml->getDoubleAttribute ("level", 1.0);
            *tone  = (float) xml->getDoubleAttribute ("tone", 0.5);
            *mix   = (float) xml->getDoubleAttribute ("mix", 0.5);
        }
    }

private:
    juce::AudioParameterFloat* level = nullptr;
    juce::AudioParameterFloat* tone = nullptr;
    juce::AudioParameterFloat* mix = nullptr;
    int current = 0;
    bool hangInStateRead = false;
};

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new TestMultiParam(); }
