// The whole default network in steady state allocates and frees nothing on the audio
// thread: both editions, plain and oversampled, IIR and FIR, single and double precision,
// before and after the host switches to offline rendering and back.

#include "tests/processor/EngineTestHelpers.h"
#include "tests/support/SteadyStateRender.h"

#include <gtest/gtest.h>

namespace varnibox::test
{
namespace
{

constexpr double hostRate = 48000.0;
constexpr int hostBlock = 512;

struct Setting
{
    bool instrument;
    int realtimeFactor;
    bool fir;
    bool doublePrecision;

    // Each switch changes the factor, so that the offline preparation really differs.
    int offlineFactor() const { return realtimeFactor == 1 ? 16 : realtimeFactor == 2 ? 1 : 2; }
};

template <typename T>
void expectSteadyStateWithoutAllocation (QuadrixFilter& filter, const Setting& s)
{
    SteadyStateRender<T> render (filter, hostBlock);
    // A switch is done once the new factor renders: until then the blocks are silent.
    const auto factorIs = [&filter] (int f) { return [&filter, f] { return filter.getFactorInForce() == f && filter.isRendering(); }; };

    struct Phase { const char* name; AllocationCounts counts; bool finite; T magnitude; };
    std::vector<Phase> phases;
    bool switchedOffline = false, switchedBack = false;

    runOnAudioThread ([&]
    {
        phases.reserve (3);
        const auto measurePhase = [&] (const char* name)
        {
            render.renderPass();    // the first pass may still size what nothing sized before
            const auto counts = render.measure (3);
            phases.push_back ({ name, counts, render.lastBlockIsFinite(), render.lastBlockMagnitude() });
        };

        measurePhase ("real-time");
        switchedOffline = render.switchTo (true, factorIs (s.offlineFactor()));
        measurePhase ("offline");
        switchedBack = render.switchTo (false, factorIs (s.realtimeFactor));
        measurePhase ("real-time again");
    });

    EXPECT_TRUE (switchedOffline);
    EXPECT_TRUE (switchedBack);
    ASSERT_EQ (phases.size(), 3u);

    for (const auto& p : phases)
    {
        EXPECT_EQ (p.counts.allocations, 0u) << p.name;
        EXPECT_EQ (p.counts.frees, 0u) << p.name;
        EXPECT_TRUE (p.finite) << p.name;

        // The effect's default network passes its input through.
        if (! s.instrument)
        {
            EXPECT_GT (p.magnitude, (T) 0.01) << p.name;
        }
    }
}

class ProcessorAllocation : public ::testing::TestWithParam<Setting> {};

TEST_P (ProcessorAllocation, SteadyStateAllocatesNothingBeforeAndAfterAnOfflineSwitch)
{
    const auto s = GetParam();
    resetStores();
    {
        QuadrixFilter filter (s.instrument ? Edition::instrument() : Edition::effect());
        filter.setRealtimeOversampling (s.realtimeFactor);
        filter.setUseRealtimeFIROversampling (s.fir);
        filter.setOfflineOversampling (s.offlineFactor());
        filter.setUseOfflineFIROversampling (s.fir);
        filter.setProcessingPrecision (s.doublePrecision ? juce::AudioProcessor::doublePrecision
                                                         : juce::AudioProcessor::singlePrecision);
        filter.prepareToPlay (hostRate, hostBlock);
        pumpMessages (20);
        ASSERT_EQ (filter.oversamplingFactor.load(), s.realtimeFactor);

        if (s.doublePrecision)
            expectSteadyStateWithoutAllocation<double> (filter, s);
        else
            expectSteadyStateWithoutAllocation<float> (filter, s);
    }
    ProcessStores::resetForTests();
}

std::string nameOf (const ::testing::TestParamInfo<Setting>& info)
{
    const auto& s = info.param;
    return std::string (s.instrument ? "Instrument" : "Effect") + std::to_string (s.realtimeFactor) + "x"
         + (s.fir ? "FIR" : "IIR") + (s.doublePrecision ? "Double" : "Float");
}

std::vector<Setting> allSettings()
{
    std::vector<Setting> list;
    for (bool instrument : { false, true })
        for (int factor : { 1, 2, 16 })
            for (bool fir : { false, true })
                for (bool dbl : { false, true })
                    list.push_back ({ instrument, factor, fir, dbl });
    return list;
}

INSTANTIATE_TEST_SUITE_P (Table, ProcessorAllocation, ::testing::ValuesIn (allSettings()), nameOf);

} // namespace
} // namespace varnibox::test
