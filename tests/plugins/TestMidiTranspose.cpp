// Test plug-in: a MIDI effect that moves every note by "semitones" (default +12),
// keeping positions, channels and velocities; other events pass unchanged, each SysEx
// "SysEx copies" times over (default once), which makes a burst far longer than what came in.

#include "tests/support/ProcessorStub.h"

namespace
{

class TestMidiTranspose final : public varnibox::test::ProcessorStub<>
{
public:
    TestMidiTranspose() : ProcessorStub (BusesProperties())
    {
        addParameter (semitones = new juce::AudioParameterInt (juce::ParameterID { "semitones", 1 }, "Semitones",
                                                               -24, 24, 12));
        addParameter (sysExCopies = new juce::AudioParameterInt (juce::ParameterID { "sysExCopies", 1 }, "SysEx copies",
                                                                 1, 5, 1));
    }

    const juce::String getName() const override { return "VbxTestMidiTranspose"; }
    void prepareToPlay (double, int) override { out.ensureSize (4096); }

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
            for (int copy = msg.isSysEx() ? sysExCopies->get() : 1; copy > 0; --copy)
                out.addEvent (msg, m.samplePosition);
        }
        midi.swapWith (out);
    }

    bool acceptsMidi() const override                         { return true; }
    bool producesMidi() const override                        { return true; }
    bool isMidiEffect() const override                        { return true; }
    void getStateInformation (juce::MemoryBlock& data) override { juce::MemoryOutputStream (data, false).writeInt (semitones->get()); }
    void setStateInformation (const void* data, int size) override
    {
        if (size >= 4)
            *semitones = juce::MemoryInputStream (data, (size_t) size, false).readInt();
    }

private:
    juce::AudioParameterInt* semitones = nullptr;
    juce::AudioParameterInt* sysExCopies = nullptr;
    juce::MidiBuffer out;   // kept between blocks so its storage is reused
};

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new TestMidiTranspose(); }
