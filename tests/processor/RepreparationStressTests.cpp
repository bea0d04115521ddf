// Re-preparation while a host's audio thread keeps calling: a factor change, a filter-kind
// change, an A/B swap to another factor and the real-time/offline switch never make the
// audio thread wait, render silence or the previous state meanwhile, and send no notice
// from a process call. Teardown from a host thread unhooks and destroys every node on the
// message thread.

#include "tests/processor/EngineTestHelpers.h"
#include "tests/support/SinglePluginFormat.h"

#include "graph/FilterGraph.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace varnibox::test
{
namespace
{

constexpr double hostRate = 48000.0;
constexpr int hostBlock = 64;
constexpr int hangGuardMs = 20000;

//==============================================================================
/** Holds every preparation of the nodes that share it while armed, until opened. */
struct Latch
{
    void arm()
    {
        const std::lock_guard<std::mutex> l (mutex);
        armed = true;
        entered = open = false;
    }

    /** True when a preparation reached the latch within the hang guard. */
    bool waitUntilEntered()
    {
        std::unique_lock<std::mutex> l (mutex);
        return changed.wait_for (l, std::chrono::milliseconds (hangGuardMs), [this] { return entered; });
    }

    void release()
    {
        const std::lock_guard<std::mutex> l (mutex);
        open = true;
        armed = false;
        changed.notify_all();
    }

    void passThrough()
    {
        std::unique_lock<std::mutex> l (mutex);

        if (! armed)
            return;

        entered = true;
        changed.notify_all();
        changed.wait_for (l, std::chrono::milliseconds (hangGuardMs), [this] { return open; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false, entered = false, open = false;
};

/** A stereo pass-through node whose preparation waits at a latch. */
class LatchPlugin final : public ProcessorStub<juce::AudioPluginInstance>
{
public:
    explicit LatchPlugin (Latch& l)
        : ProcessorStub (BusesProperties().withInput  ("In",  juce::AudioChannelSet::stereo(), true)
                                          .withOutput ("Out", juce::AudioChannelSet::stereo(), true)),
          latch (l)
    {
    }

    static juce::PluginDescription description()
    {
        juce::PluginDescription d;
        d.name = "Latch";
        d.pluginFormatName = "LatchTest";
        d.fileOrIdentifier = "latch";
        d.uniqueId = d.deprecatedUid = 0x4c617463;
        d.numInputChannels = d.numOutputChannels = 2;
        return d;
    }

    const juce::String getName() const override { return "Latch"; }
    void fillInPluginDescription (juce::PluginDescription& d) const override { d = description(); }

    void prepareToPlay (double rate, int) override
    {
        latch.passThrough();
        preparedRate = rate;
    }

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override  {}
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override {}
    bool supportsDoublePrecisionProcessing() const override { return true; }

    std::atomic<double> preparedRate { 0.0 };

private:
    Latch& latch;
};

/** Makes latch plug-ins, so that a network read from a state chunk has one too. */
using LatchFormat = SinglePluginFormat<LatchPlugin, Latch>;

LatchPlugin* findLatch (QuadrixFilter& f)
{
    for (auto* n : f.getNodes())
        if (auto* p = dynamic_cast<LatchPlugin*> (n->getProcessor()))
            return p;
    return nullptr;
}

/** Puts a latch plug-in straight between audio input and output. */
LatchPlugin* insertLatch (QuadrixFilter& f, Latch& latch)
{
    using IO = AudioProcessorGraph::AudioGraphIOProcessor;
    auto* in  = findIONode (f, IO::audioInputNode);
    auto* out = findIONode (f, IO::audioOutputNode);
    auto owner = std::make_unique<LatchPlugin> (latch);
    auto* plugin = owner.get();
    auto node = f.addNode (std::move (owner));

    f.disconnectNode (in->nodeID);
    for (int ch = 0; ch < 2; ++ch)
    {
        f.addConnection ({ { in->nodeID, ch }, { node->nodeID, ch } });
        f.addConnection ({ { node->nodeID, ch }, { out->nodeID, ch } });
    }
    return plugin;
}

//==============================================================================
/** Records the thread of every change notice the processor gives its host. */
struct NoticeRecorder : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override
    {
        const std::lock_guard<std::mutex> l (mutex);
        threads.push_back (std::this_thread::get_id());
        programChanges += d.programChanged ? 1 : 0;
    }

    int countOn (std::thread::id t)
    {
        const std::lock_guard<std::mutex> l (mutex);
        return (int) std::count (threads.begin(), threads.end(), t);
    }

    std::mutex mutex;
    std::vector<std::thread::id> threads;
    int programChanges = 0;
};

/** A host's audio thread: renders a continuous sine block by block, paced like a device,
    holding the callback lock around each call as the plug-in wrappers do. It can switch
    the offline flag inside a call, and keeps every output sample and the factor in force
    after each block. Nothing is allocated once it runs. */
class HostAudioThread
{
public:
    HostAudioThread (QuadrixFilter& f, int maxBlocks)
        : filter (f), input (2, maxBlocks * hostBlock), output (2, maxBlocks * hostBlock),
          factorAfter ((size_t) maxBlocks, 0), block (2, hostBlock)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < input.getNumSamples(); ++i)
                input.setSample (ch, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 300.0 * i / hostRate + ch));

        output.clear();
        midi.ensureSize (4096);
    }

    ~HostAudioThread() { stop(); }

    void start()
    {
        thread = std::thread ([this] { run(); });
        while (! started.load())
            std::this_thread::yield();
    }

    void stop()
    {
        quit = true;
        if (thread.joinable())
            thread.join();
    }

    /** Asks for setNonRealtime (offline) inside the next process call. */
    void switchInsideProcessCall (bool offline)   { pendingSwitch = offline ? 1 : 0; }

    /** Waits (bounded) until `count` blocks have completed; false when the guard ran out. */
    bool waitForBlocks (int count) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (hangGuardMs);
        while (blocksDone.load() < count && ! finished.load())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return blocksDone.load() >= count;
    }

    float peakOfBlock (int index) const
    {
        return output.getMagnitude (index * hostBlock, hostBlock);
    }

    /** True when block `index` is exactly the input (the factor-1 state: no latency). */
    bool blockIsInput (int index) const
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = index * hostBlock; i < (index + 1) * hostBlock; ++i)
                if (output.getSample (ch, i) != input.getSample (ch, i))
                    return false;
        return true;
    }

    /** The error, in dB against the signal, of the output against the input delayed by
        `latency`, over blocks [from, to). */
    double errorDb (int from, int to, int latency) const
    {
        double error = 0.0, signal = 0.0;
        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = from * hostBlock; i < to * hostBlock; ++i)
            {
                const double expected = input.getSample (ch, i - latency);
                const double d = output.getSample (ch, i) - expected;
                error += d * d;
                signal += expected * expected;
            }
        }
        return 10.0 * std::log10 (error / signal + 1.0e-30);
    }

    QuadrixFilter& filter;
    juce::AudioBuffer<float> input, output;
    std::vector<int> factorAfter;
    std::atomic<int> blocksDone { 0 };
    std::atomic<int> switchedAtBlock { -1 };
    std::atomic<bool> finished { false };
    std::thread::id id;

private:
    void run()
    {
        id = std::this_thread::get_id();
        started = true;
        const int maxBlocks = (int) factorAfter.size();

        for (int k = 0; k < maxBlocks && ! quit.load(); ++k)
        {
            for (int ch = 0; ch < 2; ++ch)
                block.copyFrom (ch, 0, input, ch, k * hostBlock, hostBlock);

            {
                const juce::ScopedLock sl (filter.getCallbackLock());

                if (const int s = pendingSwitch.exchange (-1); s >= 0)
                {
                    filter.setNonRealtime (s == 1);
                    switchedAtBlock = k;
                }

                midi.clear();
                filter.processBlock (block, midi);
            }

            for (int ch = 0; ch < 2; ++ch)
                output.copyFrom (ch, k * hostBlock, block, ch, 0, hostBlock);

            factorAfter[(size_t) k] = filter.getFactorInForce();
            blocksDone = k + 1;
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }

        finished = true;
    }

    juce::AudioBuffer<float> block;
    juce::MidiBuffer midi;
    std::thread thread;
    std::atomic<bool> started { false }, quit { false };
    std::atomic<int> pendingSwitch { -1 };
};

class ProcessorRig
{
public:
    ProcessorRig()
    {
        resetStores();
        filter = std::make_unique<QuadrixFilter> (Edition::effect());
        filter->addListener (&notices);
    }

    ~ProcessorRig()
    {
        filter->removeListener (&notices);
        filter.reset();
        ProcessStores::resetForTests();
    }

    std::unique_ptr<QuadrixFilter> filter;
    NoticeRecorder notices;
};

//==============================================================================
enum class Change { realtimeFactor, filterKind, abSwapToAnotherFactor };

std::string nameOf (const ::testing::TestParamInfo<Change>& info)
{
    switch (info.param)
    {
        case Change::realtimeFactor:         return "RealtimeFactor";
        case Change::filterKind:             return "FilterKind";
        case Change::abSwapToAnotherFactor:  return "AbSwapToAnotherFactor";
    }
    return {};
}

class RepreparationStress : public ::testing::TestWithParam<Change> {};

// The change runs on the message thread and its node preparation is held at a latch; the
// audio thread must keep completing blocks (silent ones) the whole time.
TEST_P (RepreparationStress, TheAudioThreadNeverWaitsForThePreparation)
{
    const auto change = GetParam();
    ProcessorRig rig;
    auto& filter = *rig.filter;
    Latch latch;
    LatchPlugin* plugin = nullptr;
    int newFactor = 1;

    if (change == Change::abSwapToAnotherFactor)
    {
        // The stored side gets a latch plug-in and factor 4; the current side is the blank one.
        filter.getFormatManager().addFormat (new LatchFormat (latch));
        ASSERT_NE (filter.getFilterGraph().addPluginToCell (LatchPlugin::description(), 0, 0), nullptr);
        filter.setRealtimeOversampling (4);
        filter.prepareToPlay (hostRate, hostBlock);
        pumpMessages (20);
        filter.swapStoredState();
        pumpMessages (20);
        ASSERT_EQ (filter.getFactorInForce(), 1);
        ASSERT_EQ (findLatch (filter), nullptr);
        newFactor = 4;
    }
    else
    {
        plugin = insertLatch (filter, latch);
        if (change == Change::filterKind)
            filter.setRealtimeOversampling (2);
        filter.prepareToPlay (hostRate, hostBlock);
        pumpMessages (20);
        newFactor = change == Change::realtimeFactor ? 4 : 2;
    }

    HostAudioThread audio (filter, 40000);
    audio.start();
    ASSERT_TRUE (audio.waitForBlocks (10));

    // The checker watches the audio thread while the message thread is inside the change.
    int blocksAtEntry = 0, blocksWhileHeld = 0;
    bool entered = false, kept = false;
    float peakWhileHeld = 0.0f;
    latch.arm();
    std::thread checker ([&]
    {
        entered = latch.waitUntilEntered();
        blocksAtEntry = audio.blocksDone.load();
        kept = audio.waitForBlocks (blocksAtEntry + 50);
        blocksWhileHeld = audio.blocksDone.load();

        // Rendering stopped before the nodes were released: every block since is silence.
        for (int k = blocksAtEntry; k < blocksWhileHeld; ++k)
            peakWhileHeld = juce::jmax (peakWhileHeld, audio.peakOfBlock (k));

        latch.release();
    });

    switch (change)
    {
        case Change::realtimeFactor:         filter.setRealtimeOversampling (4); break;
        case Change::filterKind:             filter.setUseRealtimeFIROversampling (true); break;
        case Change::abSwapToAnotherFactor:  filter.swapStoredState(); break;
    }

    checker.join();
    EXPECT_TRUE (entered) << "the change prepared no node";
    EXPECT_TRUE (kept) << "the audio thread stopped during the preparation";
    EXPECT_GE (blocksWhileHeld - blocksAtEntry, 50);
    EXPECT_EQ (peakWhileHeld, 0.0f);

    // In force as soon as the change returns.
    EXPECT_EQ (filter.getFactorInForce(), newFactor);
    if (plugin == nullptr)
        plugin = findLatch (filter);
    ASSERT_NE (plugin, nullptr);
    EXPECT_DOUBLE_EQ (plugin->preparedRate.load(), hostRate * newFactor);

    const int after = audio.blocksDone.load();
    ASSERT_TRUE (audio.waitForBlocks (after + 100));
    audio.stop();
    EXPECT_EQ (audio.factorAfter[(size_t) after + 50], newFactor);

    if (change != Change::abSwapToAnotherFactor)
    {
        // The latch passes audio through, so the sine comes out delayed by the latency reported.
        EXPECT_LT (audio.errorDb (after + 40, after + 100, filter.getLatencySamples()), -40.0);
    }

    EXPECT_EQ (rig.notices.countOn (audio.id), 0) << "a notice was sent from a process call";
}

INSTANTIATE_TEST_SUITE_P (Changes, RepreparationStress,
                          ::testing::Values (Change::realtimeFactor, Change::filterKind, Change::abSwapToAnotherFactor),
                          nameOf);

//==============================================================================
enum class Switcher { insideProcessCall, anotherThread };

class OfflineSwitchStress : public ::testing::TestWithParam<Switcher> {};

// Real-time runs at 1x, offline at 4x. The switch is carried out off the audio thread;
// until then the previous state keeps rendering, and afterwards the sine comes out delayed
// by the new latency.
TEST_P (OfflineSwitchStress, TakesEffectWithinBoundedBlocksAndTheOutputStaysRight)
{
    ProcessorRig rig;
    auto& filter = *rig.filter;
    Latch latch;    // never armed
    insertLatch (filter, latch);
    filter.setOfflineOversampling (4);
    filter.prepareToPlay (hostRate, hostBlock);
    pumpMessages (20);
    ASSERT_EQ (filter.getLatencySamples(), 0);

    constexpr int maxBlocks = 20000;
    HostAudioThread audio (filter, maxBlocks);
    audio.start();

    // The message thread keeps running here, as in a host.
    ASSERT_TRUE (pumpUntil ([&] { return audio.blocksDone.load() >= 20; }, hangGuardMs));

    int switchedAt = 0;
    if (GetParam() == Switcher::insideProcessCall)
    {
        audio.switchInsideProcessCall (true);
        ASSERT_TRUE (pumpUntil ([&] { return audio.switchedAtBlock.load() >= 0; }, hangGuardMs));
        switchedAt = audio.switchedAtBlock.load();
    }
    else
    {
        std::thread ([&] { filter.setNonRealtime (true); }).join();
        switchedAt = audio.blocksDone.load();
    }

    ASSERT_TRUE (pumpUntil ([&] { return filter.getFactorInForce() == 4; }, hangGuardMs));
    const int reachedAt = audio.blocksDone.load();
    ASSERT_TRUE (pumpUntil ([&] { return audio.blocksDone.load() >= reachedAt + 120 || audio.finished.load(); }, hangGuardMs));
    audio.stop();
    pumpMessages (20);

    ASSERT_GE (audio.blocksDone.load(), reachedAt + 120);
    EXPECT_LT (reachedAt - switchedAt, 5000) << "the switch did not take effect";

    // Before the switch: the input itself. Until the new setting: the previous state or silence.
    for (int k = 0; k < switchedAt; ++k)
        ASSERT_TRUE (audio.blockIsInput (k)) << "block " << k;

    int first4x = -1;
    for (int k = switchedAt; k < reachedAt + 120; ++k)
    {
        if (audio.factorAfter[(size_t) k] == 4)
        {
            first4x = k;
            break;
        }
        ASSERT_TRUE (audio.blockIsInput (k) || audio.peakOfBlock (k) == 0.0f) << "block " << k;
    }

    ASSERT_GE (first4x, 0);
    const int latency = filter.getLatencySamples();
    EXPECT_GT (latency, 0) << "the offline factor's latency is reported";
    // The nodes are prepared at the new rate on the message thread, which is this one, so
    // the network renders again by reachedAt however long that took on a loaded machine.
    EXPECT_LT (audio.errorDb (reachedAt + 40, reachedAt + 120, latency), -40.0);

    EXPECT_EQ (rig.notices.countOn (audio.id), 0) << "a notice was sent from a process call";
}

INSTANTIATE_TEST_SUITE_P (Callers, OfflineSwitchStress,
                          ::testing::Values (Switcher::insideProcessCall, Switcher::anotherThread),
                          [] (const auto& info) { return info.param == Switcher::insideProcessCall
                                                             ? std::string ("InsideProcessCall") : std::string ("AnotherThread"); });

// Many switches, both ways, from inside process calls while the message thread changes the
// real-time factor: every state the audio thread renders is whole (no crash, finite output).
TEST (OfflineSwitchStress, RapidSwitchesRaceFactorChangesSafely)
{
    ProcessorRig rig;
    auto& filter = *rig.filter;
    filter.setOfflineOversampling (8);
    filter.prepareToPlay (hostRate, hostBlock);

    HostAudioThread audio (filter, 3000);
    audio.start();

    for (int i = 0; i < 30 && ! audio.finished.load(); ++i)
    {
        audio.switchInsideProcessCall (i % 2 == 0);
        filter.setRealtimeOversampling (1 << (i % 4));
        pumpMessages (5);
    }

    audio.stop();
    const int done = audio.blocksDone.load();
    for (int k = 0; k < done; ++k)
        ASSERT_TRUE (std::isfinite (audio.peakOfBlock (k))) << "block " << k;

    EXPECT_EQ (rig.notices.countOn (audio.id), 0);
}

//==============================================================================
/** A node that records where it dies, and on dying tells its listeners of a program
    change: a processor still listening would pass that on to its host. */
class TeardownProbe final : public ProcessorStub<>
{
public:
    struct Record
    {
        std::atomic<int> destroyed { 0 };
        std::atomic<int> destroyedOffMessageThread { 0 };
    };

    explicit TeardownProbe (Record& r)
        : ProcessorStub (BusesProperties().withInput  ("In",  juce::AudioChannelSet::stereo(), true)
                                          .withOutput ("Out", juce::AudioChannelSet::stereo(), true)),
          record (r)
    {
    }

    ~TeardownProbe() override
    {
        ++record.destroyed;
        if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
            ++record.destroyedOffMessageThread;

        updateHostDisplay (ChangeDetails().withProgramChanged (true));
    }

    const juce::String getName() const override { return "TeardownProbe"; }
    void prepareToPlay (double, int) override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override {}

private:
    Record& record;
};

TEST (TeardownStress, AHostThreadDestroyingTheProcessorLeavesEveryNodeToTheMessageThreadUnhooked)
{
    resetStores();
    TeardownProbe::Record record;
    NoticeRecorder notices;

    auto filter = std::make_unique<QuadrixFilter> (Edition::effect());
    filter->addListener (&notices);

    // One probe in the node list and the sequence; one removed from the list that only the
    // running sequence still holds (no rebuild has run since).
    std::vector<AudioProcessorGraph::NodeID> ids;
    for (int i = 0; i < 2; ++i)
    {
        auto node = filter->addNode (std::make_unique<TeardownProbe> (record));
        node->getProcessor()->addListener (filter.get());
        ids.push_back (node->nodeID);
    }

    filter->prepareToPlay (hostRate, hostBlock);
    pumpMessages (20);

    {
        HostAudioThread audio (*filter, 200);
        audio.start();
        ASSERT_TRUE (audio.waitForBlocks (20));
    }

    filter->removeNode (ids[1]);
    filter->cancelPendingUpdate();      // the rebuild that would let it go never runs
    ASSERT_EQ (record.destroyed.load(), 0) << "the running sequence still holds the removed node";

    {
        const std::lock_guard<std::mutex> l (notices.mutex);
        notices.programChanges = 0;
    }

    std::atomic<bool> gone { false };
    std::thread host ([&] { filter.reset(); gone = true; });
    const bool finished = pumpUntil ([&] { return gone.load(); }, hangGuardMs);
    host.join();
    ASSERT_TRUE (finished);

    EXPECT_EQ (record.destroyed.load(), 2);
    EXPECT_EQ (record.destroyedOffMessageThread.load(), 0);
    EXPECT_EQ (notices.programChanges, 0) << "a node reached the processor after teardown began";
    ProcessStores::resetForTests();
}

} // namespace
} // namespace varnibox::test
