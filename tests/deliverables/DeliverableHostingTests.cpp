// The built deliverables and test plug-ins, loaded through JUCE's own VST and VST3
// hosting the way a host would load them.

#include "tests/support/PluginHosting.h"
#include "tests/support/TestArtefacts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace varnibox::test
{
namespace
{

juce::AudioBuffer<float> makeSine (int channels, int samples, double hz, double rate)
{
    juce::AudioBuffer<float> b (channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < samples; ++i)
            b.setSample (ch, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * hz * i / rate + ch));
    return b;
}

struct Deliverable
{
    const char* format;
    const char* path;
    const char* name;
    bool isInstrument;
};

class DeliverableLoads : public ::testing::TestWithParam<Deliverable> {};

TEST_P (DeliverableLoads, WithItsIdentityAndPassesAudio)
{
    const auto& d = GetParam();
    juce::PluginDescription desc;
    auto plugin = loadPlugin (d.format, d.path, 48000.0, 256, &desc);
    ASSERT_NE (plugin, nullptr);

    // A VST2 host on Linux names the plug-in after its file and asks it for its
    // effect name (the descriptive name) and vendor string.
    EXPECT_EQ (desc.name, d.name);
    EXPECT_EQ (desc.descriptiveName, d.name);
    EXPECT_EQ (desc.manufacturerName, "VELK");
    EXPECT_TRUE (desc.version.startsWith ("1.2.3")) << desc.version;   // VST2 hosting adds a fourth place
    EXPECT_EQ (desc.isInstrument, d.isInstrument);
    EXPECT_EQ (plugin->getName(), d.name);

    // Two channels in and two out.
    EXPECT_EQ (plugin->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (plugin->getMainBusNumOutputChannels(), 2);

    plugin->prepareToPlay (48000.0, 256);
    const auto input = makeSine (2, 256 * 8, 440.0, 48000.0);
    const auto output = render (*plugin, input, 256);
    plugin->releaseResources();

    // The default network at 1x: the crossover is on, but its four bands are
    // complementary (each split is a low-pass and the difference to its input), the
    // band gains default to unity and each column stage at 0 dB and centre pan gives
    // cos(pi/4)/cos(pi/4) = 1 on both sides, and the placeholders pass their input on.
    // Summing the four columns into the last one gives the input back, up to the
    // rounding of the band sum, with no latency.
    EXPECT_EQ (plugin->getLatencySamples(), 0);
    ASSERT_EQ (output.getNumChannels(), 2);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_NEAR (output.getSample (ch, i), input.getSample (ch, i), 2.0e-6f) << "channel " << ch << " sample " << i;
}

INSTANTIATE_TEST_SUITE_P (Builds, DeliverableLoads, ::testing::Values (
    Deliverable { "VST3", VARNIBOX_ARTEFACT_Varnibox_VST3,      "Varnibox",      false },
    Deliverable { "VST",  VARNIBOX_ARTEFACT_Varnibox_VST,       "Varnibox",      false },
    Deliverable { "VST3", VARNIBOX_ARTEFACT_VarniboxSynth_VST3, "VarniboxSynth", true }),
    [] (const auto& info) { return juce::String (info.param.name).toStdString() + "_" + info.param.format; });

// The test plug-ins, through both formats: latency is reported and really applied.
class TestGainPlugin : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P (TestGainPlugin, DelaysAnImpulseByItsReportedLatency)
{
    const auto [format, path] = GetParam();
    auto plugin = loadPlugin (format, path, 44100.0, 128);
    ASSERT_NE (plugin, nullptr);

    auto& params = plugin->getParameters();
    juce::AudioProcessorParameter* latency = nullptr;
    juce::AudioProcessorParameter* gain = nullptr;
    for (auto* p : params)
    {
        if (p->getName (32) == "Latency") latency = p;
        if (p->getName (32) == "Gain")    gain = p;
    }
    ASSERT_NE (latency, nullptr);
    ASSERT_NE (gain, nullptr);
    latency->setValue (100.0f / 8192.0f);   // 100 samples
    gain->setValue (0.25f);                  // x0.5 on a 0..2 range

    // VST3 hands parameter changes over with the next block, and hosts read the
    // latency when they prepare: one block, then prepare again.
    juce::AudioBuffer<float> impulse (2, 512);
    impulse.clear();
    plugin->prepareToPlay (44100.0, 128);
    render (*plugin, impulse, 128);
    plugin->releaseResources();
    plugin->prepareToPlay (44100.0, 128);

    impulse.clear();
    impulse.setSample (0, 3, 1.0f);
    impulse.setSample (1, 3, -1.0f);
    const auto out = render (*plugin, impulse, 128);
    plugin->releaseResources();

    EXPECT_EQ (plugin->getLatencySamples(), 100);
    for (int i = 0; i < out.getNumSamples(); ++i)
    {
        const auto expected = i == 103 ? 0.5f : 0.0f;
        ASSERT_NEAR (out.getSample (0, i), expected, 1.0e-6f) << "sample " << i;
        ASSERT_NEAR (out.getSample (1, i), -expected, 1.0e-6f) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (Formats, TestGainPlugin, ::testing::Values (
    std::make_pair ("VST3", VARNIBOX_ARTEFACT_VbxTestGain_VST3),
    std::make_pair ("VST",  VARNIBOX_ARTEFACT_VbxTestGain_VST)),
    [] (const auto& info) { return std::string (info.param.first); });

TEST (TestPlugins, SynthPlaysANoteFromItsNoteOn)
{
    auto plugin = loadPlugin ("VST3", VARNIBOX_ARTEFACT_VbxTestSynth_VST3, 48000.0, 256);
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (48000.0, 256);

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 69, (juce::uint8) 127), 10);
    juce::AudioBuffer<float> silence (2, 256);
    silence.clear();
    const auto out = render (*plugin, silence, 256, midi);

    for (int i = 0; i < 256; ++i)
    {
        const auto expected = i < 10 ? 0.0f : 0.1f * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * (i - 10) / 48000.0);
        ASSERT_NEAR (out.getSample (0, i), expected, 1.0e-5f) << "sample " << i;
    }
}

TEST (TestPlugins, MidiEffectTransposesNotes)
{
    auto plugin = loadPlugin ("VST3", VARNIBOX_ARTEFACT_VbxTestMidiTranspose_VST3, 48000.0, 256);
    ASSERT_NE (plugin, nullptr);
    EXPECT_TRUE (plugin->producesMidi());
    plugin->prepareToPlay (48000.0, 256);

    juce::AudioBuffer<float> buffer (juce::jmax (1, plugin->getTotalNumOutputChannels()), 256);
    buffer.clear();
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (2, 60, (juce::uint8) 100), 17);
    midi.addEvent (juce::MidiMessage::noteOff (2, 60), 200);
    plugin->processBlock (buffer, midi);

    std::vector<std::pair<int, int>> notes;
    for (const auto m : midi)
        if (m.getMessage().isNoteOnOrOff())
            notes.emplace_back (m.samplePosition, m.getMessage().getNoteNumber());
    EXPECT_EQ (notes, (std::vector<std::pair<int, int>> { { 17, 72 }, { 200, 72 } }));
}

TEST (TestPlugins, MultiParamProgramsAndStateRoundTrip)
{
    for (const auto* format : { "VST3", "VST" })
    {
        SCOPED_TRACE (format);
        const auto* path = juce::String (format) == "VST3" ? VARNIBOX_ARTEFACT_VbxTestMultiParam_VST3
                                                           : VARNIBOX_ARTEFACT_VbxTestMultiParam_VST;
        auto plugin = loadPlugin (format, path, 48000.0, 256);
        ASSERT_NE (plugin, nullptr);
        ASSERT_EQ (plugin->getNumPrograms(), 4);
        EXPECT_EQ (plugin->getProgramName (1), "Quiet");

        plugin->setCurrentProgram (1);
        juce::MemoryBlock state;
        plugin->getStateInformation (state);

        auto other = loadPlugin (format, path, 48000.0, 256);
        ASSERT_NE (other, nullptr);
        other->setStateInformation (state.getData(), (int) state.getSize());
        ASSERT_GE (other->getParameters().size(), 3);
        EXPECT_NEAR (other->getParameters()[0]->getValue(), 0.25f, 1.0e-6f);
        EXPECT_NEAR (other->getParameters()[1]->getValue(), 0.2f, 1.0e-6f);
        EXPECT_NEAR (other->getParameters()[2]->getValue(), 0.1f, 1.0e-6f);
    }
}

// A real third-party VST2 plug-in, from Debian's packages.
TEST (RealPlugins, DragonflyRoomReverbProcessesAudio)
{
    const juce::File file ("/usr/lib/lxvst/DragonflyRoomReverb-vst.so");
    ASSERT_TRUE (file.existsAsFile()) << "dragonfly-reverb-vst is not installed";

    juce::PluginDescription desc;
    auto plugin = loadPlugin ("VST", file.getFullPathName(), 48000.0, 512, &desc);
    ASSERT_NE (plugin, nullptr);
    EXPECT_FALSE (desc.name.isEmpty());
    plugin->prepareToPlay (48000.0, 512);

    const auto input = makeSine (2, 512 * 40, 330.0, 48000.0);
    const auto out = render (*plugin, input, 512);
    plugin->releaseResources();

    double energy = 0.0, difference = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < out.getNumSamples(); ++i)
        {
            const auto s = out.getSample (ch, i);
            ASSERT_TRUE (std::isfinite (s));
            energy += s * s;
            difference += std::abs (s - input.getSample (ch, i));
        }
    EXPECT_GT (energy, 1.0) << "the reverb produced silence";
    EXPECT_GT (difference, 1.0) << "the reverb passed its input through unchanged";
}

} // namespace
} // namespace varnibox::test
