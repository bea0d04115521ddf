// Test plug-in: an instrument that plays a sine at each held note's pitch, at a
// tenth of the note's velocity, starting exactly at the note-on's sample.

#include "tests/support/ProcessorStub.h"

#include <array>

namespace
{

// Renders one sine per held MIDI note with sample accuracy. processBlock walks the block's MIDI
// events in order: it calls render for the span before each event using the voices as they stood,
// then applies the event to the voices table, which is indexed by note number. prepareToPlay
// stores the rate that render uses for each phase step, and silences every voice.
class TestSynth final : public varnibox::test::ProcessorStub<>
{
public:
    TestSynth()
        : ProcessorStub (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
    }

    const juce::String getName() const override { return "VbxTestSynth"; }

    void prepareToPlay (double rate, int) override
    {
        sampleRate = rate;
        voices = {};
    }


    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        // render adds into the buffer, so the buffer must start from silence.
        buffer.clear();
        int start = 0;
        for (const auto m : midi)
        {
            // Covers the samples from the previous event up to this one; two events on the same
            // sample give an empty span.
            render (buffer, start, m.samplePosition);
            start = m.samplePosition;
            const auto msg = m.getMessage();
            if (msg.isNoteOn())
                voices[(size_t) msg.getNoteNumber()] = { true, 0.0, msg.getFloatVelocity() * 0.1f };
            else if (msg.isNoteOff())
                voices[(size_t) msg.getNoteNumber()].active = false;
            else if (msg.isAllNotesOff() || msg.isAllSoundOff())
                voices = {};
        }
        // The span after the last event, or the whole block when there are no events.
        render (buffer, start, buffer.getNumSamples());
    }

    bool acceptsMidi() const override                         { return true; }

private:
    struct Voice { bool active = false; double phase = 0.0; float level = 0.0f; };

    void render (juce::AudioBuffer<float>& buffer, int from, int to)
    {
        for (int note = 0; note < 128; ++note)
        {
            auto& v = voices[(size_t) note];
            if (! v.active)
                continue;
            // Radians per sample: note 69 is 440 Hz, so at 48000 Hz the step is about 0.0576.
            const auto step = juce::MathConstants<double>::twoPi
                              * juce::MidiMessage::getMidiNoteInHertz (note) / sampleRate;
            for (int i = from; i < to; ++i)
            {
                const auto s = v.level * (float) std::sin (v.phase);
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    buffer.addSample (ch, i, s);
                v.phase += step;
            }
        }
    }

    double sampleRate = 44100.0;
    std::array<Voice, 128> voices {};
};

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new TestSynth(); }
