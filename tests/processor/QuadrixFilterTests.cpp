// The processor's own answers to the host: layouts, channel names, fixed latency, the
// forwarding of node changes, the default network, and construction from a host's thread.

#include "tests/processor/EngineTestHelpers.h"
#include "tests/support/AllocationCounter.h"
#include "engine/MyAudioPlayHead.h"

#include "graph/CrossoverFilter.h"
#include "graph/FilterGraph.h"

#include <gtest/gtest.h>

#include <thread>

namespace varnibox::test
{
namespace
{

// Counts host notifications by kind: one per call for each flag set. The counters are atomic, so
// the test thread can read them while notifications are being delivered.
struct FakeHost : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override
    {
        latencyChanges += d.latencyChanged ? 1 : 0;
        stateChanges += d.nonParameterStateChanged ? 1 : 0;
    }
    std::atomic<int> latencyChanges { 0 }, stateChanges { 0 };
};

// Builds a fresh effect edition per test and destroys it before the stores are reset, so the
// instance count is back to 0 when ProcessStores::resetForTests runs.
class Processor : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetStores();
        filter = std::make_unique<QuadrixFilter> (Edition::effect());
    }

    void TearDown() override
    {
        filter.reset();
        ProcessStores::resetForTests();
    }

    std::unique_ptr<QuadrixFilter> filter;
};

// The deprecated channel queries are also asked for index 2, past the two channels. Every index
// answers its 1-based number as the name and reports a stereo pair.
TEST_F (Processor, AnswersTheHostLikeThePlugInItIs)
{
    EXPECT_EQ (filter->getName(), "Varnibox");
    EXPECT_EQ (filter->getManufacturerName(), "VELK");
    EXPECT_DOUBLE_EQ (filter->getTailLengthSeconds(), 5.0);
    EXPECT_TRUE (filter->acceptsMidi());
    EXPECT_FALSE (filter->producesMidi());
    EXPECT_TRUE (filter->hasEditor());
    EXPECT_EQ (filter->getTotalNumInputChannels(), 2);
    EXPECT_EQ (filter->getTotalNumOutputChannels(), 2);

    QuadrixFilter synth (Edition::instrument());
    EXPECT_EQ (synth.getName(), "VarniboxSynth");

    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdeprecated-declarations")
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (filter->getInputChannelName (i), juce::String (i + 1));
        EXPECT_EQ (filter->getOutputChannelName (i), juce::String (i + 1));
        EXPECT_TRUE (filter->isInputChannelStereoPair (i));
        EXPECT_TRUE (filter->isOutputChannelStereoPair (i));
    }
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE
}

// Only a matching mono or stereo pair is accepted. Mismatched widths, disabled buses and a layout
// with no buses at all are refused.
TEST_F (Processor, SupportsMonoAndStereoWithAsManyOutputsAsInputs)
{
    using Set = juce::AudioChannelSet;
    struct Row { Set in, out; bool hasIn, hasOut, expected; };
    const Row rows[] = {
        { Set::mono(),   Set::mono(),   true,  true,  true },
        { Set::stereo(), Set::stereo(), true,  true,  true },
        { Set::mono(),   Set::stereo(), true,  true,  false },
        { Set::stereo(), Set::mono(),   true,  true,  false },
        { Set::disabled(), Set::disabled(), true, true, false },
        { Set(),         Set(),         false, false, false },
        { Set::disabled(), Set::stereo(), true, true, false },
    };

    for (const auto& r : rows)
    {
        juce::AudioProcessor::BusesLayout layout;
        if (r.hasIn)  layout.inputBuses.add (r.in);
        if (r.hasOut) layout.outputBuses.add (r.out);
        EXPECT_EQ (filter->isBusesLayoutSupported (layout), r.expected)
            << r.in.size() << " in, " << r.out.size() << " out";
    }
}

TEST_F (Processor, FixedLatencyIsWhatTheHostSeesThroughEveryRebuild)
{
    // What IIR oversampling alone costs: JUCE's half-band stages, set to a whole number
    // of samples as the processor sets them.
    const auto oversamplersLatency = [] (int stages)
    {
        // One JUCE IIR oversampler per case with the given number of 2x stages and integer
        // latency. Factor 4 is 2 stages and factor 8 is 3, which is how the stage counts below are
        // chosen.
        juce::dsp::Oversampling<float> o (2, (size_t) stages, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true);
        o.initProcessing (256);
        return juce::roundToInt (o.getLatencyInSamples());
    };

    FakeHost host;
    filter->addListener (&host);
    filter->setUseRealtimeFIROversampling (false);
    filter->setRealtimeOversampling (4);
    filter->prepareToPlay (48000.0, 256);
    pumpMessages (20);
    // With fixed latency off, the host latency at factor 4 is exactly the oversamplers' share.
    ASSERT_EQ (filter->getLatencySamples(), oversamplersLatency (2));

    // The fixed value reaches the host only once prepareToPlay runs again, and the host hears of
    // it through a latency change.
    filter->setFixedLatency (256);
    filter->prepareToPlay (48000.0, 256);
    EXPECT_EQ (filter->getLatencySamples(), 256);
    EXPECT_GT (host.latencyChanges.load(), 0);

    // A network edit and a new factor rebuild the graph; the host still sees the fixed value.
    filter->addNode (std::make_unique<ProbeProcessor>());
    filter->setRealtimeOversampling (8);
    pumpMessages (50);
    EXPECT_EQ (filter->getLatencySamples(), 256);

    // A negative count switches fixed latency off and stores 0 rather than the negative value.
    filter->setFixedLatency (-5);
    EXPECT_FALSE (filter->isFixedLatency());
    EXPECT_EQ (filter->getFixedLatencySamples(), 0);
    pumpMessages (50);
    auto* out = findIONode (*filter, AudioProcessorGraph::AudioGraphIOProcessor::audioOutputNode);
    // The output node reports the oversamplers' share multiplied by the factor, 8, while the
    // processor reports it at the host rate.
    EXPECT_EQ (out->getProcessor()->getLatencySamples(), oversamplersLatency (3) * 8);
    EXPECT_EQ (filter->getLatencySamples(), oversamplersLatency (3)) << "the computed latency is back";

    filter->removeListener (&host);
}

// For factors 2 and 8 this checks three moments. Switching fixed latency off restores the computed
// value at once, then after the rebuild, then after loading a state chunk that has it off.
TEST_F (Processor, SwitchingFixedLatencyOffGivesTheHostTheComputedLatencyWithTheOversamplersShare)
{
    filter->prepareToPlay (48000.0, 256);

    for (int factor : { 2, 8 })
    {
        filter->setRealtimeOversampling (factor);
        pumpMessages (30);
        const int computed = filter->getLatencySamples();
        ASSERT_GT (computed, 0) << factor;

        filter->setFixedLatency (300);
        pumpMessages (30);
        ASSERT_EQ (filter->getLatencySamples(), 300);

        filter->setFixedLatency (-1);
        EXPECT_EQ (filter->getLatencySamples(), computed) << "at once, factor " << factor;
        pumpMessages (50);
        EXPECT_EQ (filter->getLatencySamples(), computed) << "after the rebuild, factor " << factor;

        // A state that has it off, read while it is on.
        filter->setFixedLatency (300);
        pumpMessages (30);
        juce::MemoryBlock chunk;
        filter->getStateInformation (chunk);
        auto xml = juce::AudioProcessor::getXmlFromBinary (chunk.getData(), (int) chunk.getSize());
        ASSERT_NE (xml, nullptr);
        // The chunk is decoded to XML, its fixedlatency attribute is set to 0, and it is
        // re-encoded, so it loads exactly as a host's chunk would.
        xml->setAttribute ("fixedlatency", 0);
        chunk.reset();
        juce::AudioProcessor::copyXmlToBinary (*xml, chunk);
        ASSERT_TRUE (filter->loadStateInformation (chunk.getData(), chunk.getSize()).wasOk());
        pumpMessages (50);
        EXPECT_FALSE (filter->isFixedLatency());
        EXPECT_EQ (filter->getLatencySamples(), computed) << "after a state with it off, factor " << factor;
    }

    filter->releaseResources();
}

// A graph file wraps the network's XML in an AllData root that carries the fixed-latency
// attributes. Loading it through the document must set the host latency to 128 at once and keep it
// across later rebuilds.
TEST_F (Processor, AGraphFilesFixedLatencyHoldsThroughEveryRebuildAndIsBounded)
{
    filter->setRealtimeOversampling (2);
    filter->prepareToPlay (48000.0, 256);
    pumpMessages (30);
    ASSERT_GT (filter->getLatencySamples(), 0);
    auto& doc = filter->getFilterGraph();
    const auto network = doc.createXml()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    const auto file = testHome().getChildFile ("fixed.quadrix");

    file.replaceWithText ("<AllData fixedlatency=\"1\" fixedlatencysamples=\"128\">" + network + "</AllData>");
    ASSERT_TRUE (doc.loadDocument (file).wasOk());
    EXPECT_TRUE (filter->isFixedLatency());
    EXPECT_EQ (filter->getFixedLatencySamples(), 128);
    EXPECT_EQ (filter->getLatencySamples(), 128);

    // The restore queued a rebuild, and a new factor prepares again: the host still sees it.
    pumpMessages (50);
    EXPECT_EQ (filter->getLatencySamples(), 128);
    filter->setRealtimeOversampling (4);
    pumpMessages (50);
    EXPECT_EQ (filter->getLatencySamples(), 128);

    // A count past the bound is left out, as a state chunk's is.
    file.replaceWithText ("<AllData fixedlatency=\"1\" fixedlatencysamples=\"2000000000\">" + network + "</AllData>");
    ASSERT_TRUE (doc.loadDocument (file).wasOk());
    pumpMessages (50);
    // The out-of-range count 2000000000 is ignored, so the 128 loaded before stays in force.
    EXPECT_EQ (filter->getFixedLatencySamples(), 128);
    EXPECT_EQ (filter->getLatencySamples(), 128);

    filter->releaseResources();
}

// The processor listens to the inserted probe. The probe's latency change reaches the host
// immediately, while the processor's own latency follows only after the queued rebuild runs.
TEST_F (Processor, ForwardsANodesLatencyChangeAndRebuilds)
{
    auto* probe = insertProbe (*filter);
    probe->addListener (filter.get());
    filter->prepareToPlay (48000.0, 256);
    pumpMessages (20);
    ASSERT_EQ (filter->getLatencySamples(), 0);

    FakeHost host;
    filter->addListener (&host);
    probe->setLatencySamples (64);
    EXPECT_GT (host.latencyChanges.load(), 0);
    pumpMessages (50);
    EXPECT_EQ (filter->getLatencySamples(), 64);

    probe->removeListener (filter.get());
    filter->removeListener (&host);
}

// Counts program-change notifications only. A plain int is enough because every call here comes
// from the test thread.
struct ProgramChangeCounter : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override   { programChanges += d.programChanged ? 1 : 0; }
    int programChanges = 0;
};

class ProcessorDefaultNetwork : public ::testing::TestWithParam<bool> {};

// Both editions start with the matrix network; every node shares the tempo play head and
// reports its changes to the processor, which passes them on to the host.
TEST_P (ProcessorDefaultNetwork, IsBuiltAtConstructionWithEveryNodeWiredToTheProcessor)
{
    resetStores();
    const bool instrument = GetParam();
    {
        QuadrixFilter f (instrument ? Edition::instrument() : Edition::effect());
        auto& doc = f.getFilterGraph();

        // The instrument edition has exactly two more nodes than the effect, the MIDI input and
        // output nodes checked next.
        EXPECT_EQ (f.getNumNodes(), 3 + 4 + FilterGraph::numCells + (instrument ? 2 : 0));
        EXPECT_EQ (doc.midiInputNode != nullptr, instrument);
        EXPECT_EQ (doc.midiOutputNode != nullptr, instrument);
        ASSERT_NE (doc.crossoverNode, nullptr);
        EXPECT_EQ (doc.crossoverNode->getProcessor()->getName(), "Crossover");
        EXPECT_FALSE (doc.hasChangedSinceSaved());

        for (int r = 0; r < FilterGraph::numRows; ++r)
            for (int c = 0; c < FilterGraph::numColumns; ++c)
                EXPECT_NE (f.getNodeForId (doc.getCellNodeId (r, c)), nullptr) << r << "," << c;

        ProgramChangeCounter host;
        f.addListener (&host);

        for (auto* node : f.getNodes())
        {
            EXPECT_EQ (node->getProcessor()->getPlayHead(), f.getNodePlayHead()) << node->getProcessor()->getName();
            // A program change is pushed from every node in turn. The host must see it once per
            // node, so the count equals getNumNodes.
            node->getProcessor()->updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withProgramChanged (true));
        }

        EXPECT_EQ (host.programChanges, f.getNumNodes());
        f.removeListener (&host);
    }
    ProcessStores::resetForTests();
}

INSTANTIATE_TEST_SUITE_P (Editions, ProcessorDefaultNetwork, ::testing::Values (false, true),
                          [] (const auto& info) { return std::string (info.param ? "Instrument" : "Effect"); });

// The four bands add back up to the input at unity gains and centre pan; with the stages of
// bands 2 to 4 muted, what comes out is the crossover's lowest band, sample for sample.
TEST_F (Processor, RendersTheCrossoverBandsThroughTheColumnStages)
{
    // Two sines of different frequency and level, one per channel, over 8 blocks of 128 samples.
    constexpr int blockSize = 128, numBlocks = 8;
    juce::AudioBuffer<float> input (2, blockSize * numBlocks);
    for (int i = 0; i < input.getNumSamples(); ++i)
    {
        input.setSample (0, i, 0.5f * (float) std::sin (0.05 * i));
        input.setSample (1, i, 0.3f * (float) std::sin (0.4 * i + 1.0));
    }

    // Each call prepares afresh and renders a copy of the input in place through views into that
    // copy, then releases. This lets the two renders be compared from the same start.
    auto renderNetwork = [&]
    {
        filter->prepareToPlay (44100.0, blockSize);
        pumpMessages (20);
        auto out = input;
        juce::MidiBuffer midi;
        for (int b = 0; b < numBlocks; ++b)
        {
            juce::AudioBuffer<float> block (out.getArrayOfWritePointers(), 2, b * blockSize, blockSize);
            filter->processBlock (block, midi);
        }
        filter->releaseResources();
        return out;
    };

    // With no oversampling the latency is 0, so the output can be compared with the input sample
    // for sample within 2e-6.
    ASSERT_EQ (filter->getLatencySamples(), 0);
    const auto whole = renderNetwork();
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_NEAR (whole.getSample (ch, i), input.getSample (ch, i), 2.0e-6f) << ch << ", " << i;

    // Setting parameter 2 of the stage nodes for bands 1 to 3 (0-based) to 1.0 mutes bands 2 to 4.
    for (int band = 1; band < 4; ++band)
        filter->getFilterGraph().volPanMuteNodes[(size_t) band]->getProcessor()->getParameters()[2]->setValueNotifyingHost (1.0f);

    const auto lowBand = renderNetwork();

    // The reference crossover gets the two input channels in the first 2 of 8 channels, with the
    // rest cleared. It processes the same 128-sample blocks, and its first two outputs are the
    // lowest band compared below.
    CrossoverFilter reference;
    reference.setPlayConfigDetails (2, 8, 44100.0, blockSize);
    reference.prepareToPlay (44100.0, blockSize);
    juce::AudioBuffer<float> split (8, input.getNumSamples());
    split.clear();
    for (int ch = 0; ch < 2; ++ch)
        split.copyFrom (ch, 0, input, ch, 0, input.getNumSamples());
    juce::MidiBuffer none;
    for (int b = 0; b < numBlocks; ++b)
    {
        juce::AudioBuffer<float> block (split.getArrayOfWritePointers(), 8, b * blockSize, blockSize);
        reference.processBlock (block, none);
    }

    double energy = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
        {
            ASSERT_NEAR (lowBand.getSample (ch, i), split.getSample (ch, i), 1.0e-6f) << ch << ", " << i;
            energy += std::abs (input.getSample (ch, i) - lowBand.getSample (ch, i));
        }
    // The summed absolute difference must exceed 1.0, which shows the mutes took effect and the
    // match is not just the input passed through.
    EXPECT_GT (energy, 1.0) << "the lowest band alone differs from the input";
}

// The whole default network, plain and oversampled, with MIDI and a host play head:
// once warmed up, the audio thread's blocks allocate nothing, whatever their length.
class ProcessorSteadyState : public Processor, public ::testing::WithParamInterface<std::pair<int, bool>> {};

// Each row sets a factor and FIR or IIR oversampling, a playing host position at 128 bpm, and a
// preparation for 256 samples. It then checks that rendering varied blocks with a note-on in each
// allocates nothing.
TEST_P (ProcessorSteadyState, AllocatesNothingPerBlock)
{
    const auto [factor, fir] = GetParam();
    filter->setRealtimeOversampling (factor);
    filter->setUseRealtimeFIROversampling (fir);

    MyAudioPlayHead host;
    host.setPosition ([]
    {
        juce::AudioPlayHead::PositionInfo p;
        p.setBpm (128.0);
        p.setPpqPosition (2.0);
        p.setTimeInSamples (44100);
        p.setIsPlaying (true);
        return p;
    }());
    filter->setPlayHead (&host);
    filter->prepareToPlay (44100.0, 256);
    pumpMessages (20);

    // The buffer holds 512 samples because some blocks are twice the announced 256.
    juce::AudioBuffer<float> buffer (2, 512);   // room for a host block longer than announced
    juce::MidiBuffer midi;
    // Reserving MIDI space up front keeps addEvent from growing the buffer inside the counted
    // blocks.
    midi.ensureSize (1024);

    auto render = [&] (int blocks)
    {
        for (int b = 0; b < blocks; ++b)
        {
            // The block lengths cycle through 256, 77 and 512 for b equal to 0, 1 and 2, so the
            // counted run covers blocks shorter than, equal to and longer than the prepared size.
            const int numSamples = (b % 3 == 0) ? 256 : (b % 3 == 1 ? 77 : 512);
            juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), 2, 0, numSamples);
            // Channel 0 is refilled from half of channel 1's last output plus 0.001, so the input
            // is never all zero and nothing is allocated to make it.
            for (int i = 0; i < numSamples; ++i)
                block.setSample (0, i, block.getSample (1, i) * 0.5f + 0.001f);
            midi.clear();
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), numSamples / 2);
            filter->processBlock (block, midi);
        }
    };

    // 12 warm-up blocks run uncounted. The counter then sees only the 30 blocks rendered during
    // its lifetime.
    render (12);   // warm-up: the first blocks may still settle buffers
    AllocationCounter counter;
    render (30);
    EXPECT_EQ (counter.count(), 0u);

    filter->releaseResources();
    filter->setPlayHead (nullptr);
}

INSTANTIATE_TEST_SUITE_P (Factors, ProcessorSteadyState,
                          ::testing::Values (std::make_pair (1, false), std::make_pair (4, false),
                                             std::make_pair (4, true), std::make_pair (16, true)),
                          [] (const auto& info) { return "x" + std::to_string (info.param.first)
                                                         + (info.param.second ? "_FIR" : "_IIR"); });

//==============================================================================
// A host that creates, prepares, plays and destroys instances on its own threads while
// the message thread runs, as JUCE plug-ins on Linux are driven.
TEST (ProcessorThreadingStress, HostThreadsBuildAndDriveInstancesWhileTheMessageLoopRuns)
{
    // Three threads each construct, prepare, render 50 blocks of 64 samples and destroy an
    // instance. Each block carries a unit impulse at sample 10 that must come back unchanged. The
    // non-real-time flag is turned on whenever (i + h) is a multiple of 7.
    resetStores();
    std::atomic<int> finished { 0 };
    std::atomic<bool> audioOk { true };
    constexpr int numHosts = 3;

    std::vector<std::thread> hosts;
    for (int h = 0; h < numHosts; ++h)
    {
        hosts.emplace_back ([&, h]
        {
            auto f = std::make_unique<QuadrixFilter> (Edition::effect());
            f->prepareToPlay (48000.0, 64);

            juce::AudioBuffer<float> block (2, 64);
            juce::MidiBuffer midi;
            for (int i = 0; i < 50; ++i)
            {
                block.clear();
                block.setSample (0, 10, 1.0f);
                f->processBlock (block, midi);
                if (block.getSample (0, 10) != 1.0f)
                    audioOk = false;
                f->setNonRealtime ((i + h) % 7 == 0);
            }

            f.reset();
            ++finished;
        });
    }

    // The test thread keeps the message loop running for up to 20000 ms while the host threads
    // work, and joins them only once all have finished.
    EXPECT_TRUE (pumpUntil ([&] { return finished.load() == numHosts; }, 20000));
    for (auto& t : hosts)
        t.join();

    EXPECT_TRUE (audioOk.load());
    // Every instance has been destroyed, so the count is 0, and the settings file was still
    // created.
    EXPECT_EQ (ProcessStores::getInstanceCount(), 0);
    EXPECT_TRUE (settingsFile().existsAsFile());
    ProcessStores::resetForTests();
}

// The audio thread switches real-time and offline inside the callback lock while the
// message thread changes the real-time factor: every preparation must stay whole.
TEST (ProcessorThreadingStress, OfflineSwitchesOnTheAudioThreadDoNotRaceFactorChanges)
{
    // The audio thread flips between real-time and offline on every block while holding the
    // callback lock. At the same time the test thread sets the real-time factor 40 times.
    resetStores();
    {
        QuadrixFilter filter (Edition::effect());
        filter.setOfflineOversampling (4);
        filter.prepareToPlay (48000.0, 64);

        std::atomic<bool> stop { false };
        std::thread audio ([&]
        {
            juce::AudioBuffer<float> block (2, 64);
            juce::MidiBuffer midi;
            bool offline = false;
            while (! stop.load())
            {
                const juce::ScopedLock sl (filter.getCallbackLock());
                offline = ! offline;
                filter.setNonRealtime (offline);
                block.clear();
                filter.processBlock (block, midi);
            }
        });

        // The factors cycle 1, 2, 4, 8, 16, since 1 << (i % 5) gives 1 for i = 0 and 16 for i = 4.
        for (int i = 0; i < 40; ++i)
            filter.setRealtimeOversampling (1 << (i % 5));

        stop = true;
        audio.join();
        // After the audio thread stops, the processor must not be left suspended by an interrupted
        // preparation.
        EXPECT_FALSE (filter.isSuspended());
    }
    ProcessStores::resetForTests();
}

} // namespace
} // namespace varnibox::test
