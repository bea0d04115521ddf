/*
 * Checks that each built-in processor fills in a plugin description the way a hosted plugin's
 * would be filled in, using one parameterised case per built-in. It also checks that the
 * description helper picks a category from the processor's inputs and MIDI: a processor with no
 * audio input is a Synth if it accepts MIDI, and a Generator otherwise.
 */
#include "tests/support/ProcessorStub.h"
#include <gtest/gtest.h>

#include "graph/BypassPlugin.h"
#include "graph/CrossoverFilter.h"
#include "graph/VolPanAndMutePlugin.h"

#include <functional>

namespace varnibox
{
namespace
{

struct DescriptionCase
{
    const char* name;
    // A factory, so each test run gets a fresh processor instead of sharing one.
    std::function<std::unique_ptr<InternalPlugin>()> create;
    int numInputs, numOutputs;
    int expectedUid;   // the 31-multiplier string hash of the name, worked out by hand
};

// Lets GoogleTest print a failing case by its name instead of dumping its bytes.
void PrintTo (const DescriptionCase& c, std::ostream* os) { *os << c.name; }

class InternalPluginDescriptions : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P (InternalPluginDescriptions, DescribeTheBuiltInLikeAHostedPlugin)
{
    const auto& c = GetParam();
    const auto plugin = c.create();

    juce::PluginDescription d;
    // A non-default time is set first, so the test can tell that fillInPluginDescription resets
    // the field instead of leaving the old value.
    d.lastFileModTime = juce::Time (12345);   // must be reset, not left behind
    plugin->fillInPluginDescription (d);

    EXPECT_EQ (d.name, c.name);
    EXPECT_EQ (d.descriptiveName, c.name);
    EXPECT_EQ (d.fileOrIdentifier, c.name);
    EXPECT_EQ (d.pluginFormatName, "Internal");
    EXPECT_EQ (d.category, "Effect");
    EXPECT_EQ (d.manufacturerName, "JUCE");
    EXPECT_EQ (d.version, "1.2.3");
    EXPECT_EQ (d.numInputChannels, c.numInputs);
    EXPECT_EQ (d.numOutputChannels, c.numOutputs);
    EXPECT_FALSE (d.isInstrument);
    EXPECT_EQ (d.uniqueId, c.expectedUid);
    // The deprecated ID must equal the current ID, so lookups by either one find the same
    // built-in.
    EXPECT_EQ (d.deprecatedUid, c.expectedUid);
    EXPECT_EQ (d.lastFileModTime, juce::Time());
    EXPECT_FALSE (d.hasSharedContainer);

    EXPECT_EQ (plugin->getManufacturerName(), "VELK");   // the processor's own maker, unlike the description's
}

// Every built-in has a stereo input. Only the crossover widens to eight outputs. The suffix names
// each instantiated test after its case.
INSTANTIATE_TEST_SUITE_P (BuiltIns, InternalPluginDescriptions, ::testing::Values (
    DescriptionCase { "Crossover",           [] { return std::make_unique<CrossoverFilter>(); },     2, 8, -892807948 },
    DescriptionCase { "BypassPlugin",        [] { return std::make_unique<BypassPlugin>(); },        2, 2, 1714736731 },
    DescriptionCase { "VolPanAndMutePlugin", [] { return std::make_unique<VolPanAndMutePlugin>(); }, 2, 2, -1258020583 }),
    [] (const auto& info) { return std::string (info.param.name); });

/** A processor with no audio input, to exercise the category rule's other branches. */
class SourceProcessor final : public varnibox::test::ProcessorStub<>
{
public:
    // The constructor declares only a stereo output bus, so the processor has zero input channels.
    // `takesMidi` alone decides which category branch is taken.
    explicit SourceProcessor (bool takesMidi)
        : ProcessorStub (BusesProperties().withOutput ("Out", juce::AudioChannelSet::stereo(), true)),
          midi (takesMidi) {}

    const juce::String getName() const override                       { return "Source"; }
    void prepareToPlay (double, int) override                         {}
    void releaseResources() override                                  {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    bool acceptsMidi() const override                                 { return midi; }

private:
    bool midi;
};

TEST (InternalPlugin, ProcessorsWithoutInputsAreSynthsOrGenerators)
{
    // Zero inputs plus MIDI input gives the Synth category, and the description is flagged as an
    // instrument.
    const auto synth = InternalPlugin::describeInternalProcessor (SourceProcessor (true));
    EXPECT_EQ (synth.category, "Synth");
    EXPECT_TRUE (synth.isInstrument);
    EXPECT_EQ (synth.numInputChannels, 0);
    EXPECT_EQ (synth.numOutputChannels, 2);

    // Zero inputs without MIDI gives Generator, which is not flagged as an instrument.
    const auto generator = InternalPlugin::describeInternalProcessor (SourceProcessor (false));
    EXPECT_EQ (generator.category, "Generator");
    EXPECT_FALSE (generator.isInstrument);
}

} // namespace
} // namespace varnibox
