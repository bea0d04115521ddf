// The latency a host reads is the network's latency at the oversampling factor in force,
// and the host is told each time it changes: when the network, the factor or the rate
// changes, after an A/B swap, a preset and a restore, and when a hosted plug-in tells its
// own latency only once it processes, from its process call on the audio thread, as some
// real VST2 plug-ins do (tests/plugins/LateLatencyFixture.c).

#include "base/ProcessStores.h"
#include "processor/PresetsStore.h"
#include "processor/QuadrixFilter.h"
#include "processor/StateChunk.h"
#include "graph/FilterGraph.h"
#include "ui/PresetManager.h"
#include "tests/support/PluginHosting.h"
#include "tests/support/TestArtefacts.h"
#include "tests/support/TestSupport.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace varnibox::test
{
namespace
{

constexpr double hostRate = 48000.0;
constexpr int blockSize = 256;

/** The fixture's delay in host samples: 5 ms at the network's rate, which is the factor
    times the host's, divided by the factor again. */
int fixtureLatency (double rate)
{
    return (int) std::lround (rate / 200.0);
}

/** What the oversamplers alone cost at a factor: JUCE's IIR half-band stages, made whole. */
int oversamplersLatency (int factor)
{
    int stages = 0;
    while ((1 << stages) < factor)
        ++stages;

    if (stages == 0)
        return 0;

    juce::dsp::Oversampling<float> o (2, (size_t) stages, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true);
    o.initProcessing ((size_t) blockSize);
    return (int) std::ceil (o.getLatencyInSamples() - 1.0e-9);
}

/** What a host knows of the latency: what it read when it prepared, and what it read each
    time it was told of a change since. */
struct HostSide final : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}

    void audioProcessorChanged (juce::AudioProcessor* p, const ChangeDetails& details) override
    {
        if (! details.latencyChanged)
            return;

        if (! juce::MessageManager::existsAndIsCurrentThread())
            ++toldOffTheMessageThread;

        reads = p->getLatencySamples();
        ++timesTold;
    }

    void prepare (juce::AudioProcessor& p, double rate)
    {
        p.prepareToPlay (rate, blockSize);
        reads = p.getLatencySamples();
    }

    std::atomic<int> reads { -1 }, timesTold { 0 }, toldOffTheMessageThread { 0 };
};

/** Renders blocks of silence on a thread of its own, as a host's audio thread does. */
void renderOnAnAudioThread (juce::AudioProcessor& p, int numBlocks)
{
    std::thread audio ([&p, numBlocks]
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        for (int b = 0; b < numBlocks; ++b)
        {
            buffer.clear();
            midi.clear();
            p.processBlock (buffer, midi);
        }
    });

    audio.join();
}

/** Plays on (a few blocks, then the message thread's turn) until the host reads `expected`
    or 5 s pass, then a little longer, so that a value that only passes by is caught. */
void playUntilTheHostReads (juce::AudioProcessor& p, HostSide& host, int expected)
{
    pumpUntil ([&]
    {
        renderOnAnAudioThread (p, 4);
        return host.reads.load() == expected && p.getLatencySamples() == expected;
    }, 5000);

    for (int i = 0; i < 10; ++i)
    {
        renderOnAnAudioThread (p, 2);
        pumpMessages (10);
    }
}

juce::PluginDescription describeFixture (QuadrixFilter& filter)
{
    return describePlugin (filter.getFormatManager(), "VST", VARNIBOX_SCAN_FIXTURE_LateLatency);
}

/** Where an impulse comes out of the network first: its delay, measured. */
int measuredDelay (juce::AudioProcessor& p)
{
    constexpr int length = 4 * blockSize;
    juce::AudioBuffer<float> out (2, length);
    out.clear();
    out.setSample (0, 0, 1.0f);
    out.setSample (1, 0, 1.0f);

    std::thread audio ([&]
    {
        juce::MidiBuffer midi;
        for (int start = 0; start < length; start += blockSize)
        {
            juce::AudioBuffer<float> block (out.getArrayOfWritePointers(), 2, start, blockSize);
            p.processBlock (block, midi);
        }
    });
    audio.join();

    for (int i = 0; i < length; ++i)
        if (std::abs (out.getSample (0, i)) > 1.0e-4f || std::abs (out.getSample (1, i)) > 1.0e-4f)
            return i;

    return -1;
}

class LatencyToldToTheHost : public ::testing::Test
{
protected:
    void TearDown() override { ProcessStores::resetForTests(); }
};

// Each step as a user makes it, while the host plays; after each, the host reads the
// network's latency at the factor then in force, learnt from a notice on the message
// thread (a notice on the audio thread would make a host's wrapper post messages there).
TEST_F (LatencyToldToTheHost, FollowsAPlugInThatTellsItsLatencyOnlyOnceItProcesses)
{
    QuadrixFilter filter (Edition::effect());
    HostSide host;
    filter.addListener (&host);
    host.prepare (filter, hostRate);

    const auto description = describeFixture (filter);
    ASSERT_EQ (description.name, "LateLatency");

    auto expectHostReads = [&] (const char* step, int factor, double rate = hostRate)
    {
        const int expected = fixtureLatency (rate) + oversamplersLatency (factor);
        playUntilTheHostReads (filter, host, expected);
        EXPECT_EQ (filter.getRealtimeOversampling(), factor) << step;
        EXPECT_EQ (filter.getLatencySamples(), expected) << step;
        EXPECT_EQ (host.reads.load(), expected) << step << ": what the host reads";
    };

    auto& graph = filter.getFilterGraph();
    ASSERT_NE (graph.addPluginToCell (description, 0, 0), nullptr);
    expectHostReads ("a plug-in put into cell 0:0", 1);
    EXPECT_EQ (measuredDelay (filter), host.reads.load()) << "what the host reads is the network's real delay";

    filter.setRealtimeOversampling (4);
    expectHostReads ("oversampling 4x", 4);

    juce::MemoryBlock savedAt4x;
    filter.getStateInformation (savedAt4x);
    filter.getStateChunk().copyCurrentToStoredSide();     // the editor's copy button: B is this

    filter.setRealtimeOversampling (2);
    expectHostReads ("oversampling 2x", 2);
    ASSERT_TRUE (filter.getPresetsStore().addPreset ("Late at 2x", {}).wasOk());

    filter.setRealtimeOversampling (1);
    expectHostReads ("oversampling 1x", 1);

    filter.swapStoredState();
    expectHostReads ("swapped to B", 4);
    filter.swapStoredState();
    expectHostReads ("swapped back to A", 1);

    graph.clearCell (0, 0);
    playUntilTheHostReads (filter, host, 0);
    EXPECT_EQ (host.reads.load(), 0) << "the plug-in taken out again";

    PresetManager presets (filter);
    ASSERT_TRUE (presets.loadPreset ("Late at 2x"));
    expectHostReads ("the preset loaded", 2);

    filter.setStateInformation (savedAt4x.getData(), (int) savedAt4x.getSize());
    expectHostReads ("the state saved at 4x restored", 4);

    // The host changes its rate: the plug-in's delay at the new one is told with its first block.
    filter.releaseResources();
    host.prepare (filter, 2.0 * hostRate);
    expectHostReads ("prepared at 96 kHz", 4, 2.0 * hostRate);

    EXPECT_EQ (host.toldOffTheMessageThread.load(), 0);
    filter.releaseResources();
    filter.removeListener (&host);
}

/** The state of a network with the fixture in cell 0:0, run at `factor`. */
juce::MemoryBlock stateWithTheFixtureAt (int factor)
{
    QuadrixFilter source (Edition::effect());
    source.getFilterGraph().addPluginToCell (describeFixture (source), 0, 0);
    source.setRealtimeOversampling (factor);
    juce::MemoryBlock state;
    source.getStateInformation (state);
    return state;
}

class LatencyToldToAHostOfTheBuild : public ::testing::TestWithParam<std::pair<const char*, const char*>>
{
protected:
    void TearDown() override { ProcessStores::resetForTests(); }
};

// A host loads the built plug-in through its format, prepares it and plays; restored
// states put the late plug-in into a cell and change the factor. The host reads the
// network's latency after each, through the format's own notice.
TEST_P (LatencyToldToAHostOfTheBuild, ReadsTheNetworksLatencyAfterEachRestoreAndRate)
{
    const auto [format, path] = GetParam();
    auto plugin = loadPlugin (format, path, hostRate, blockSize);
    ASSERT_NE (plugin, nullptr);

    HostSide host;
    plugin->addListener (&host);
    host.prepare (*plugin, hostRate);
    playUntilTheHostReads (*plugin, host, 0);
    EXPECT_EQ (host.reads.load(), 0) << "the default network";

    for (const int factor : { 1, 4, 2, 1 })
    {
        restoreAsAHostDoes (*plugin, format, stateWithTheFixtureAt (factor));

        const int expected = fixtureLatency (hostRate) + oversamplersLatency (factor);
        playUntilTheHostReads (*plugin, host, expected);
        EXPECT_EQ (plugin->getLatencySamples(), expected) << factor << "x";
        EXPECT_EQ (host.reads.load(), expected) << factor << "x: what the host reads";
    }

    plugin->releaseResources();
    host.prepare (*plugin, 2.0 * hostRate);
    playUntilTheHostReads (*plugin, host, fixtureLatency (2.0 * hostRate));
    EXPECT_EQ (host.reads.load(), fixtureLatency (2.0 * hostRate)) << "prepared at 96 kHz";

    plugin->releaseResources();
    plugin->removeListener (&host);
}

INSTANTIATE_TEST_SUITE_P (Formats, LatencyToldToAHostOfTheBuild, ::testing::Values (
    std::make_pair ("VST3", VARNIBOX_ARTEFACT_Varnibox_VST3),
    std::make_pair ("VST",  VARNIBOX_ARTEFACT_Varnibox_VST)),
    [] (const auto& info) { return std::string (info.param.first); });

} // namespace
} // namespace varnibox::test
