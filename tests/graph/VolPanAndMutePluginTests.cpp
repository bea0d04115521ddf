/*
 * Tests the volume, pan and mute stage. Each row of a table sets its parameters and checks the
 * per-channel gain in both float and double processing. Further tests check muting, extra
 * channels, mono buffers and the refusal of non-stereo layouts. The second half covers saved
 * state. It is written as one XML element with one normalised attribute per parameter, and on
 * restore the attributes are applied by position. Bytes that are not XML are ignored, and
 * listeners are notified of restored values.
 */
#include <gtest/gtest.h>

#include "graph/VolPanAndMutePlugin.h"

#include <cmath>

namespace varnibox
{
namespace
{

// A sentinel far outside any setting a row uses, meaning "leave this parameter at its default".
constexpr float unchanged = -1000.0f;

/** Settings of one row; `unchanged` leaves a parameter at its default. */
struct StageCase
{
    const char* label;
    float volumeDb;           // assigned as a plain value
    float panNormalised;      // through the normalised interface
    float muteValue;          // raw switch value
    double expectedLeft, expectedRight;
    double tolerance;
};

void PrintTo (const StageCase& c, std::ostream* os) { *os << c.label; }

// Volume is set as a plain dB value, while pan and mute are set through the normalised 0 to 1
// interface. So the rows test both ways of setting a parameter.
void applySettings (VolPanAndMutePlugin& stage, const StageCase& c)
{
    if (c.volumeDb != unchanged)      stage.getVolumeParameter() = c.volumeDb;
    if (c.panNormalised != unchanged) stage.getPanParameter().setValueNotifyingHost (c.panNormalised);
    if (c.muteValue != unchanged)     stage.getMuteParameter().setValueNotifyingHost (c.muteValue);
}

template <typename Sample>
void expectChannelGains (const StageCase& c, const char* precision)
{
    VolPanAndMutePlugin stage;
    applySettings (stage, c);

    constexpr int numSamples = 64;
    juce::AudioBuffer<Sample> buffer (2, numSamples);

    for (int i = 0; i < numSamples; ++i)
    {
        // The left channel ramps up from 1/64 to 1 and the right channel ramps down. Every sample
        // is non-zero, so each one shows the gain applied to it.
        buffer.setSample (0, i, (Sample) (i + 1) / numSamples);
        buffer.setSample (1, i, (Sample) (numSamples - i) / numSamples);
    }

    const juce::AudioBuffer<Sample> input (buffer);
    juce::MidiBuffer midi;
    stage.processBlock (buffer, midi);

    const double expected[2] = { c.expectedLeft, c.expectedRight };

    // Each output sample must equal the row's expected channel gain times the untouched input
    // sample, within the row's tolerance. A tolerance of 0 demands exact silence.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < numSamples; ++i)
            ASSERT_NEAR ((double) buffer.getSample (ch, i), expected[ch] * (double) input.getSample (ch, i), c.tolerance)
                << precision << ", channel " << ch << ", sample " << i;
}

class VolPanAndMuteGains : public ::testing::TestWithParam<StageCase> {};

// The same row runs through both sample types, so the float and double processing paths must
// agree.
TEST_P (VolPanAndMuteGains, ScaleEachChannelInBothPrecisions)
{
    expectChannelGains<float> (GetParam(), "float");
    expectChannelGains<double> (GetParam(), "double");
}

// Gains are 10^(dB/20) on a constant-power pan law normalised to unity at the centre.
// The pan grid starts at -pi/2 in steps of 0.01, so its top is 1.5692035 rad, not +pi/2.
INSTANTIATE_TEST_SUITE_P (Table, VolPanAndMuteGains, ::testing::Values (
    StageCase { "defaults",          unchanged, unchanged, unchanged, 1.0,           1.0,           1.0e-6 },
    StageCase { "volume -100 dB",    -100.0f,   unchanged, unchanged, 1.0e-5,        1.0e-5,        1.0e-11 },
    StageCase { "volume +12 dB",     12.0f,     unchanged, unchanged, 3.9810717055,  3.9810717055,  1.0e-6 },
    StageCase { "hard left",         unchanged, 0.0f,      unchanged, 1.4142135624,  0.0,           1.0e-6 },
    StageCase { "top of pan grid",   unchanged, 1.0f,      unchanged, 0.0011263014,  1.4142131139,  1.0e-6 },
    StageCase { "-6 dB, pan 0.25",   -6.0f,     0.25f,     unchanged, 0.6542068538,  0.2727465467,  1.0e-6 },
    StageCase { "mute at 0.5",       12.0f,     0.0f,      0.5f,      0.0,           0.0,           0.0 },
    StageCase { "mute at 0.49",      unchanged, unchanged, 0.49f,     1.0,           1.0,           1.0e-6 },
    StageCase { "mute on",           unchanged, unchanged, 1.0f,      0.0,           0.0,           0.0 }),
    [] (const auto& info) { return "row" + std::to_string (info.index); });

TEST (VolPanAndMutePlugin, MuteSilencesEveryChannelAndGainsLeaveExtraChannelsAlone)
{
    VolPanAndMutePlugin stage;
    juce::MidiBuffer midi;

    juce::AudioBuffer<float> buffer (3, 16);
    for (int ch = 0; ch < 3; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.5f, 16);

    // At -6 dB only channels 0 and 1 are scaled. Channel 2 keeps its 0.5, while channel 0 becomes
    // 0.5·10^-0.3.
    stage.getVolumeParameter() = -6.0f;
    stage.processBlock (buffer, midi);
    EXPECT_FLOAT_EQ (buffer.getSample (2, 7), 0.5f);
    EXPECT_NEAR (buffer.getSample (0, 7), 0.5 * std::pow (10.0, -0.3), 1.0e-6);

    // Mute, unlike the gains, zeroes every channel in the buffer, including the third one that
    // volume and pan left alone.
    stage.getMuteParameter() = true;
    stage.processBlock (buffer, midi);
    for (int ch = 0; ch < 3; ++ch)
        EXPECT_EQ (buffer.getMagnitude (ch, 0, 16), 0.0f) << "channel " << ch;
}

TEST (VolPanAndMutePlugin, AMonoBufferOnlyTouchesItsOneChannel)
{
    VolPanAndMutePlugin stage;
    // A mono buffer at -20 dB gets plain volume gain 0.1, so pan does not scale its one channel
    // away.
    stage.getVolumeParameter() = -20.0f;

    juce::AudioBuffer<double> buffer (1, 8);
    juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 1.0, 8);
    juce::MidiBuffer midi;
    stage.processBlock (buffer, midi);

    EXPECT_NEAR (buffer.getSample (0, 3), 0.1, 1.0e-7);
}

TEST (VolPanAndMutePlugin, AcceptsOnlyStereoInAndOut)
{
    VolPanAndMutePlugin stage;
    EXPECT_EQ (stage.getTotalNumInputChannels(), 2);
    EXPECT_EQ (stage.getTotalNumOutputChannels(), 2);

    // Both a 5.1 output and a mono input are refused, and the stereo layout stays in place after
    // each refusal.
    EXPECT_FALSE (stage.setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::create5point1()));
    EXPECT_FALSE (stage.setChannelLayoutOfBus (true, 0, juce::AudioChannelSet::mono()));
    EXPECT_EQ (stage.getTotalNumOutputChannels(), 2);
}

//==============================================================================
juce::MemoryBlock wrapXml (const juce::String& xmlText)
{
    // Wraps the XML in the same binary form that setStateInformation reads, so tests can write
    // state documents by hand.
    const auto xml = juce::parseXML (xmlText);
    juce::MemoryBlock data;
    juce::AudioProcessor::copyXmlToBinary (*xml, data);
    return data;
}

void restore (VolPanAndMutePlugin& stage, const juce::MemoryBlock& data)
{
    stage.setStateInformation (data.getData(), (int) data.getSize());
}

// Reads the normalised 0 to 1 value, whatever the parameter's own type.
float normalisedValue (juce::AudioProcessorParameter& p) { return p.getValue(); }

TEST (VolPanAndMuteState, WritesOneAttributePerParameterInIndexOrder)
{
    VolPanAndMutePlugin stage;
    juce::MemoryBlock data;
    stage.getStateInformation (data);

    const auto xml = juce::AudioProcessor::getXmlFromBinary (data.getData(), (int) data.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PLUGINSETTINGS");
    ASSERT_EQ (xml->getNumAttributes(), 3);
    EXPECT_EQ (xml->getAttributeName (0), "volume");
    EXPECT_EQ (xml->getAttributeName (1), "panAngle");
    EXPECT_EQ (xml->getAttributeName (2), "mute");

    // Values are stored normalised. A volume range of -100 to +12 dB puts the default 0 dB at
    // 100/112.
    EXPECT_NEAR (xml->getDoubleAttribute ("volume"), 100.0 / 112.0, 1.0e-7);
    // Pan's default of 0 rad is stored as exactly 0.5, even though the pan grid has no point at
    // the exact centre.
    EXPECT_EQ (xml->getDoubleAttribute ("panAngle"), 0.5);       // the exact centre, not its grid neighbour
    EXPECT_EQ (xml->getStringAttribute ("mute"), "0.0");
}

TEST (VolPanAndMuteState, RoundTripRestoresEveryParameter)
{
    VolPanAndMutePlugin source;
    source.getVolumeParameter().setValueNotifyingHost (0.3f);
    source.getPanParameter().setValueNotifyingHost (0.8f);
    source.getMuteParameter().setValueNotifyingHost (1.0f);

    juce::MemoryBlock data;
    source.getStateInformation (data);

    VolPanAndMutePlugin copy;
    restore (copy, data);

    // Both the plain and the normalised values must come back exactly, for volume and for pan.
    EXPECT_EQ (copy.getVolumeParameter().get(), source.getVolumeParameter().get());
    EXPECT_EQ (copy.getPanParameter().get(), source.getPanParameter().get());
    EXPECT_TRUE (copy.getMuteParameter().get());
    EXPECT_EQ (normalisedValue (copy.getVolumeParameter()), normalisedValue (source.getVolumeParameter()));
    EXPECT_EQ (normalisedValue (copy.getPanParameter()), normalisedValue (source.getPanParameter()));
}

TEST (VolPanAndMuteState, ADefaultStageSurvivesSaveAndRestoreExactly)
{
    VolPanAndMutePlugin source;
    juce::MemoryBlock data;
    source.getStateInformation (data);

    VolPanAndMutePlugin copy;
    restore (copy, data);

    // The exact stored centre, 0.5, restores to exactly 0 rad.
    EXPECT_EQ (copy.getPanParameter().get(), 0.0f);
    EXPECT_EQ (copy.getVolumeParameter().get(), 0.0f);
    EXPECT_FALSE (copy.getMuteParameter().get());
}

// Documents are applied by attribute position, whatever the names or the tag say.
TEST (VolPanAndMuteState, AttributesAreAssignedByPosition)
{
    // The tag name is not checked, so a foreign tag is restored the same way.
    for (const char* tag : { "PLUGINSETTINGS", "FOO" })
    {
        VolPanAndMutePlugin stage;
        restore (stage, wrapXml (juce::String ("<") + tag + " mute=\"1.0\" volume=\"0.25\" panAngle=\"0.75\"/>"));

        // The first attribute goes into volume whatever its name, so mute's 1.0 becomes the top of
        // the volume range, 12 dB.
        EXPECT_EQ (stage.getVolumeParameter().get(), 12.0f) << tag;                  // mute's 1.0
        // The second attribute, 0.25, goes into pan and snaps to the grid angle -pi/2 + 0.79.
        EXPECT_NEAR (stage.getPanParameter().get(), -0.7807964f, 1.0e-6f) << tag;   // volume's 0.25, on the grid
        // The third attribute goes into mute. Since 0.75 is at least 0.5, the stage is muted.
        EXPECT_EQ (normalisedValue (stage.getMuteParameter()), 0.75f) << tag;        // panAngle's 0.75
        EXPECT_TRUE (stage.getMuteParameter().get()) << tag;
    }
}

TEST (VolPanAndMuteState, ExtraAttributesAreIgnoredAndMissingOnesKeepTheirValue)
{
    VolPanAndMutePlugin stage;
    stage.getMuteParameter() = true;

    // With only two attributes, mute keeps its earlier value. A volume of 0.5 maps to -100 + 56 =
    // -44 dB, and a pan of 0 maps to -pi/2.
    restore (stage, wrapXml ("<PLUGINSETTINGS volume=\"0.5\" panAngle=\"0.0\"/>"));
    EXPECT_NEAR (stage.getVolumeParameter().get(), -44.0f, 1.0e-4f);
    EXPECT_NEAR (stage.getPanParameter().get(), -1.5707964f, 1.0e-7f);
    EXPECT_TRUE (stage.getMuteParameter().get());

    // The fourth attribute is ignored. Pan 0.5 is only checked to within 1e-3 of 0 here.
    restore (stage, wrapXml ("<PLUGINSETTINGS volume=\"1.0\" panAngle=\"0.5\" mute=\"0.0\" extra=\"1.0\"/>"));
    EXPECT_EQ (stage.getVolumeParameter().get(), 12.0f);
    EXPECT_NEAR (stage.getPanParameter().get(), 0.0f, 1.0e-3f);
    EXPECT_FALSE (stage.getMuteParameter().get());
}

TEST (VolPanAndMuteState, BytesWithoutXmlChangeNothing)
{
    VolPanAndMutePlugin stage;
    stage.getVolumeParameter() = -12.0f;

    // Neither bytes that are not XML nor a null, empty block change any parameter.
    const char junk[] = "not a state at all";
    stage.setStateInformation (junk, (int) sizeof (junk));
    stage.setStateInformation (nullptr, 0);

    EXPECT_EQ (stage.getVolumeParameter().get(), -12.0f);
    EXPECT_EQ (stage.getPanParameter().get(), 0.0f);
    EXPECT_FALSE (stage.getMuteParameter().get());
}

TEST (VolPanAndMuteState, RestoreTellsParameterListeners)
{
    struct Counter : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged (int, float) override { ++changes; }
        void parameterGestureChanged (int, bool) override {}
        int changes = 0;
    } counter;

    VolPanAndMutePlugin stage;
    // Only the volume parameter is watched. Restoring 0.25 moves it away from its default, so one
    // change is expected.
    stage.getVolumeParameter().addListener (&counter);
    restore (stage, wrapXml ("<PLUGINSETTINGS volume=\"0.25\" panAngle=\"0.5\" mute=\"0.0\"/>"));
    stage.getVolumeParameter().removeListener (&counter);

    // Exactly one notification arrives, so restoring reports the change once and not once per
    // attribute.
    EXPECT_EQ (counter.changes, 1);
}

} // namespace
} // namespace varnibox
