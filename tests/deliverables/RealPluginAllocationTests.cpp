// A Debian VST2 reverb in a cell of the network: in steady state, before and after an
// offline switch, nothing but the plug-in's own code allocates or frees on the audio
// thread. What the plug-in does itself is not ours to mend and is counted apart.

#include "base/ProcessStores.h"
#include "processor/QuadrixFilter.h"
#include "graph/FilterGraph.h"
#include "tests/support/PluginHosting.h"
#include "tests/support/SteadyStateRender.h"

#include <gtest/gtest.h>

namespace varnibox::test
{
namespace
{

const char* const reverbPath = "/usr/lib/lxvst/DragonflyRoomReverb-vst.so";
const char* const reverbModule = "DragonflyRoomReverb";
constexpr int hostBlock = 512;

juce::PluginDescription describeReverb (QuadrixFilter& filter)
{
    return describePlugin (filter.getFormatManager(), "VST", reverbPath);
}

struct Setting
{
    const char* name;
    int realtimeFactor, offlineFactor;
    bool doublePrecision;
};

class RealPluginAllocation : public ::testing::TestWithParam<Setting>
{
protected:
    void TearDown() override { ProcessStores::resetForTests(); }
};

template <typename T>
void expectOnlyThePluginAllocates (QuadrixFilter& filter, const Setting& s)
{
    SteadyStateRender<T> render (filter, hostBlock);
    // A switch is done once the new factor renders: until then the blocks are silent.
    const auto factorIs = [&filter] (int f) { return [&filter, f] { return filter.getFactorInForce() == f && filter.isRendering(); }; };

    AllocationCounts realtime, offline;
    T realtimeMagnitude {}, offlineMagnitude {};
    bool switched = false;

    runOnAudioThread ([&]
    {
        render.renderPass();    // the first pass may still size what nothing sized before
        realtime = render.measure (3, reverbModule);
        realtimeMagnitude = render.lastBlockMagnitude();

        switched = render.switchTo (true, factorIs (s.offlineFactor));
        render.renderPass();
        offline = render.measure (3, reverbModule);
        offlineMagnitude = render.lastBlockMagnitude();
    });

    ASSERT_TRUE (render.moduleFound) << "the reverb's code is not loaded";
    EXPECT_TRUE (switched);

    EXPECT_EQ (realtime.allocations, 0u);
    EXPECT_EQ (realtime.frees, 0u);
    EXPECT_EQ (offline.allocations, 0u);
    EXPECT_EQ (offline.frees, 0u);
    EXPECT_TRUE (render.lastBlockIsFinite());
    EXPECT_GT (realtimeMagnitude, (T) 0.01);
    EXPECT_GT (offlineMagnitude, (T) 0.01);

    ::testing::Test::RecordProperty ("reverbAllocationsAndFrees", (int) (realtime.module + offline.module));
}

TEST_P (RealPluginAllocation, OnlyThePluginsOwnCodeAllocatesInSteadyState)
{
    ASSERT_TRUE (juce::File (reverbPath).existsAsFile()) << "dragonfly-reverb-vst is not installed";
    const auto& s = GetParam();

    QuadrixFilter filter (Edition::effect());
    const auto description = describeReverb (filter);
    ASSERT_FALSE (description.name.isEmpty());
    ASSERT_NE (filter.getFilterGraph().addPluginToCell (description, 1, 0), nullptr);

    filter.setRealtimeOversampling (s.realtimeFactor);
    filter.setOfflineOversampling (s.offlineFactor);
    filter.setProcessingPrecision (s.doublePrecision ? juce::AudioProcessor::doublePrecision
                                                     : juce::AudioProcessor::singlePrecision);
    filter.prepareToPlay (48000.0, hostBlock);
    pumpMessages (30);    // the rebuild queued by the edits runs on the message thread

    if (s.doublePrecision)
        expectOnlyThePluginAllocates<double> (filter, s);
    else
        expectOnlyThePluginAllocates<float> (filter, s);

    filter.releaseResources();
}

INSTANTIATE_TEST_SUITE_P (Table, RealPluginAllocation, ::testing::Values (
    Setting { "PlainThen2xFloat",   1, 2, false },
    Setting { "TwiceThenPlainDouble", 2, 1, true }),
    [] (const auto& info) { return std::string (info.param.name); });

} // namespace
} // namespace varnibox::test
