/*
 * Checks how the crossover saves and restores its settings. Saved state is an XML element holding
 * a version attribute and the seven parameter values, and bypass is left out. A restore sets each
 * attribute that is present, keeps the parameter of each one that is absent, and sends one change
 * broadcast. Foreign or malformed data changes nothing and sends no broadcast. The fixture adds a
 * counting listener in SetUp and removes it in TearDown. restore() calls test::pumpMessages after
 * setStateInformation, because JUCE change broadcasts arrive asynchronously on the message thread
 * and the count would otherwise still read zero.
 */
#include <gtest/gtest.h>

#include "CrossoverTestRig.h"
#include "tests/support/TestSupport.h"

namespace varnibox
{
namespace
{

// Returns exactly the bytes getStateInformation writes, so a test can feed one filter's state to
// another.
juce::MemoryBlock saveState (CrossoverFilter& crossover)
{
    juce::MemoryBlock data;
    crossover.getStateInformation (data);
    return data;
}

// Wraps hand-written XML in the same binary envelope that getXmlFromBinary reads, so tests can
// restore state no filter produced. xmlText must parse, because the parsed element is dereferenced
// without a check.
juce::MemoryBlock wrapXml (const juce::String& xmlText)
{
    const auto xml = juce::parseXML (xmlText);
    juce::MemoryBlock data;
    juce::AudioProcessor::copyXmlToBinary (*xml, data);
    return data;
}

// Counts changeListenerCallback calls, so tests can tell how many broadcasts a restore caused.
struct BroadcastCounter : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
    int count = 0;
};

/** A crossover whose change broadcasts are counted. */
class CrossoverState : public ::testing::Test
{
protected:
    void SetUp() override    { crossover.addChangeListener (&broadcasts); }
    void TearDown() override { crossover.removeChangeListener (&broadcasts); }

    void restore (const juce::MemoryBlock& data)
    {
        crossover.setStateInformation (data.getData(), (int) data.getSize());
        test::pumpMessages (50);
    }

    // Returns the seven normalised values as crossfreq1..3 at indices 0-2, then gain1..4 at
    // indices 3-6, matching the saved attribute order after pluginVersion. So index 4 is gain2.
    std::array<float, 7> values()
    {
        std::array<float, 7> v {};
        for (int i = 0; i < 3; ++i) v[(size_t) i] = crossover.getFrequencyParameter (i).get();
        for (int i = 0; i < 4; ++i) v[(size_t) i + 3] = crossover.getGainParameter (i).get();
        return v;
    }

    CrossoverFilter crossover;
    BroadcastCounter broadcasts;
};

TEST_F (CrossoverState, WritesVersionAndSevenValuesButNotBypass)
{
    // Bypass is switched on first, so the check below shows that an active bypass is still not
    // saved.
    crossover.getBypassSwitch().setValueNotifyingHost (1.0f);

    const auto data = saveState (crossover);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (data.getData(), (int) data.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "MYPLUGINSETTINGS");

    const char* names[] = { "pluginVersion", "crossfreq1", "crossfreq2", "crossfreq3", "gain1", "gain2", "gain3", "gain4" };
    // Exactly eight attributes, in this fixed order: the version followed by the seven values.
    ASSERT_EQ (xml->getNumAttributes(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (xml->getAttributeName (i), names[i]);

    EXPECT_EQ (xml->getStringAttribute ("pluginVersion"), "1");
    EXPECT_FALSE (xml->hasAttribute ("bypass"));
    // 0.34952334 is log(200/16)/log(1375), the value whose split lies at the default 200 Hz. The
    // state keeps this unrounded value, although get() reports values snapped to a step (see 0.347
    // reading back as 0.35 elsewhere).
    EXPECT_EQ ((float) xml->getDoubleAttribute ("crossfreq1"), 0.34952334f);   // exact, not snapped to 0.35
}

TEST_F (CrossoverState, DefaultsSurviveARoundTripExactly)
{
    const auto defaults = values();
    CrossoverFilter source;
    restore (saveState (source));

    EXPECT_EQ (values(), defaults);
    // Exactly one broadcast per accepted restore, even when no value differs from before.
    EXPECT_EQ (broadcasts.count, 1);
}

TEST_F (CrossoverState, RoundTripRestoresEveryValueAndTheFilters)
{
    CrossoverFilter source;
    const float settings[7] = { 0.3f, 0.6f, 0.9f, 0.1f, 0.2f, 0.7f, 1.0f };
    for (int i = 0; i < 3; ++i) source.getFrequencyParameter (i).setValueNotifyingHost (settings[i]);
    for (int i = 0; i < 4; ++i) source.getGainParameter (i).setValueNotifyingHost (settings[i + 3]);

    // The filter is prepared at 48 kHz before the restore, so the restored splits are designed for
    // that rate.
    crossover.prepareToPlay (48000.0, 256);
    restore (saveState (source));

    for (int i = 0; i < 7; ++i)
        EXPECT_FLOAT_EQ (values()[(size_t) i], settings[i]) << "parameter " << i;

    // Redesigns are applied by processing a block, so one is run before the sections are
    // inspected. Each restored split must then be half amplitude at its own frequency.
    test::processOneBlock (crossover);
    for (int split = 0; split < 3; ++split)
        EXPECT_NEAR (test::magnitudeAt (crossover.getSectionCoefficients (0, split),
                                        CrossoverFilter::frequencyForValue (settings[split]), 48000.0), 0.5, 1.0e-6) << split;
}

TEST_F (CrossoverState, AMissingAttributeKeepsItsParameter)
{
    const auto before = values();
    // Only gain2 is present, so index 4 becomes 0.8 and the other six keep their earlier values.
    restore (wrapXml ("<MYPLUGINSETTINGS gain2=\"0.8\"/>"));

    for (size_t i = 0; i < 7; ++i)
        EXPECT_FLOAT_EQ (values()[i], i == 4 ? 0.8f : before[i]) << "parameter " << i;
    EXPECT_EQ (broadcasts.count, 1);
}

TEST_F (CrossoverState, AnyVersionOrNoneIsAccepted)
{
    // The lower-case tag and a pluginVersion of 7 are both accepted, which shows the tag
    // comparison ignores case and the version is not checked.
    restore (wrapXml ("<mypluginsettings pluginVersion=\"7\" gain1=\"0.2\"/>"));
    EXPECT_FLOAT_EQ (crossover.getGainParameter (0).get(), 0.2f);

    restore (wrapXml ("<MYPLUGINSETTINGS gain1=\"0.4\"/>"));
    EXPECT_FLOAT_EQ (crossover.getGainParameter (0).get(), 0.4f);
    EXPECT_EQ (broadcasts.count, 2);
}

TEST_F (CrossoverState, ForeignDataChangesNothingAndBroadcastsNothing)
{
    const auto before = values();

    // Covers a wrong tag, a tag that only shares a suffix, raw text that is not in the binary
    // envelope, and a null pointer with zero size. None of them may change a value or broadcast.
    restore (wrapXml ("<OTHER gain1=\"1.0\" crossfreq1=\"0.0\"/>"));
    restore (wrapXml ("<PLUGINSETTINGS gain1=\"1.0\"/>"));

    const char junk[] = "MYPLUGINSETTINGS gain1=1.0";
    crossover.setStateInformation (junk, (int) sizeof (junk));
    crossover.setStateInformation (nullptr, 0);
    test::pumpMessages (50);

    EXPECT_EQ (values(), before);
    EXPECT_EQ (broadcasts.count, 0);
}

} // namespace
} // namespace varnibox
