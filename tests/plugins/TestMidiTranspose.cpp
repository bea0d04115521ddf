// Test plug-in: a MIDI effect that moves every note by "semitones" (default +12),
// keeping positions, channels and velocities; other events pass unchanged.

#include <juce_audio_processors/juce_audio_processors.h>

namespace
{

class TestMidiTranspose final : public juce::AudioProcessor
{
public:
    TestMidiTranspose() : juce::AudioProcessor (BusesProperties())
    {
        addParameter (semitones = new juce::AudioParameterInt (juce::ParameterID { "semitones", 1 }, "Semitones",
                                                               -24, 24, 12));
    }

    const juce::String getName() const override { return "VbxTestMidiTranspose"; }
    void prepareToPlay (double, int) override { out.ensureSize (4096); }
    void releaseResources() override {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        buffer.clear();
        out.clear();
        const auto shift = semitones->get();
        for (const auto m : midi)
        {
            auto msg = m.getMessage();
            if (msg.isNoteOnOrOff())
            {
                const auto note = msg.getNoteNumber() + shift;
                if (note < 0 || note > 127)
                    continue;
                msg.setNoteNumber (note);
            }
            out.addEvent (msg, m.samplePosition);
        }
        midi.swapWith (out);
    }

    double getTailLengthSeconds() const override              { return 0.0; }
    bool acceptsMidi() const override                         { return true; }
    bool producesMidi() const override                        { return true; }
    bool isMidiEffect() const override                        { return true; }
    juce::AudioProcessorEditor* createEditor() override       { return nullptr; }
    bool hasEditor() const override                           { return false; }
    int getNumPrograms() override                             { return 1; }
    int getCurrentProgram() override                          { return 0; }
    void setCurrentProgram (int) override                     {}
    const juce::String getProgramName (int) override          { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& data) override { juce::MemoryOutputStream (data, false).writeInt (semitones->get()); }
    void setStateInformation (const void* data, int size) override
    {
        if (size >= 4)
            *semitones = juce::MemoryInputStream (data, (size_t) size, false).readInt();
    }

private:
    juce::AudioParameterInt* semitones = nullptr;
    juce::MidiBuffer out;   // kept between blocks so its storage is reused
};

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new TestMidiTranspose(); }
