// The built deliverables driven the way a host drives them around an export: an audio
// thread renders while the real-time/offline switch flips (between blocks on the audio
// thread, from another thread, and around a re-preparation), while states are set and
// saved from a non-audio thread, and the instance is finally destroyed off the message
// thread. The main thread is the host's message thread and keeps its loop running.

#include "base/CheckedBase64.h"
#include "tests/support/TestArtefacts.h"
#include "tests/support/TestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace varnibox::test
{
namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 1024;
constexpr int numChannels = 2;

// About 2 s of audio, the length of the export.
constexpr int exportBlocks = (int) (2.0 * sampleRate) / blockSize;

// Two sines per channel, a function of the absolute sample position, so any captured
// block can be compared with the input it came from.
float testSignal (int channel, juce::int64 position)
{
    const auto t = (double) position / sampleRate;
    return (float) (0.3 * std::sin (juce::MathConstants<double>::twoPi * 440.0 * t + channel)
                    + 0.1 * std::sin (juce::MathConstants<double>::twoPi * 2500.0 * t));
}

//==============================================================================
// The plug-in's own chunk ("VC2!", a size, the XML) sits inside what the host saves:
// JUCE's VST3 hosting keeps the component state as base64 in an "IComponent" element,
// its VST2 hosting writes an fxb bank whose chunk is preceded by its big-endian size.
class HostState
{
public:
    HostState (juce::String formatName, juce::MemoryBlock savedByHost)
        : format (std::move (formatName)), saved (std::move (savedByHost)) {}

    std::unique_ptr<juce::XmlElement> document() const
    {
        const auto chunk = pluginChunk();
        return juce::AudioProcessor::getXmlFromBinary (chunk.getData(), (int) chunk.getSize());
    }

    juce::MemoryBlock withDocument (const juce::XmlElement& doc) const
    {
        juce::MemoryBlock newChunk;
        juce::AudioProcessor::copyXmlToBinary (doc, newChunk);

        // Whatever the wrapper keeps after our chunk (its private data) stays.
        const auto oldChunk = pluginChunk();
        const auto oldLength = chunkLength (oldChunk);
        newChunk.append (static_cast<const char*> (oldChunk.getData()) + oldLength, oldChunk.getSize() - oldLength);

        if (format == "VST3")
        {
            auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
            auto* component = xml->getChildByName ("IComponent");
            component->deleteAllTextElements();
            component->addTextElement (newChunk.toBase64Encoding());
            juce::MemoryBlock result;
            juce::AudioProcessor::copyXmlToBinary (*xml, result);
            return result;
        }

        const auto offset = vst2ChunkOffset();
        juce::MemoryBlock result (saved.getData(), offset);
        const auto size = juce::ByteOrder::swapIfLittleEndian ((juce::uint32) newChunk.getSize());
        result.copyFrom (&size, (int) offset - 4, 4);
        result.append (newChunk.getData(), newChunk.getSize());
        return result;
    }

private:
    static size_t chunkLength (const juce::MemoryBlock& chunk)
    {
        // "VC2!", the XML's length (little-endian), the XML with its terminating zero.
        if (chunk.getSize() < 8)
            return chunk.getSize();
        const auto xmlLength = juce::ByteOrder::littleEndianInt (static_cast<const char*> (chunk.getData()) + 4);
        return juce::jmin (chunk.getSize(), (size_t) 8 + xmlLength);
    }

    size_t vst2ChunkOffset() const
    {
        const auto* bytes = static_cast<const char*> (saved.getData());
        for (size_t i = 4; i + 4 <= saved.getSize(); ++i)
            if (std::memcmp (bytes + i, "VC2!", 4) == 0)
                return i;
        return saved.getSize();
    }

    juce::MemoryBlock pluginChunk() const
    {
        if (format == "VST3")
        {
            juce::MemoryBlock component;
            if (auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize()))
                if (auto* element = xml->getChildByName ("IComponent"))
                    component.fromBase64Encoding (element->getAllSubText().trim());
            return component;
        }

        const auto offset = vst2ChunkOffset();
        return { static_cast<const char*> (saved.getData()) + offset, saved.getSize() - offset };
    }

    juce::String format;
    juce::MemoryBlock saved;
};

//==============================================================================
// The host's audio thread: renders blocks back to back at about ten times real time,
// flips the offline switch between blocks when asked, and keeps a copy of the blocks
// the control thread asks for. The engine lock is the host's own: held for each block,
// and by the control thread while it (re)prepares, as hosts never process meanwhile.
class HostAudioThread : public juce::Thread
{
public:
    static constexpr int maxCapturedBlocks = 8;

    HostAudioThread (juce::AudioPluginInstance& p, std::mutex& engine)
        : juce::Thread ("host audio"), plugin (p), engineLock (engine),
          block (numChannels, blockSize),
          captured (numChannels, blockSize * maxCapturedBlocks)
    {
    }

    ~HostAudioThread() override { stopThread (10000); }

    // Offline switch, seen by the audio thread before its next block.
    void requestOffline (bool offline)          { pendingSwitch = offline ? 1 : 0; }
    // Flip the switch every `blocks` blocks (0 stops it, ending in real time).
    void toggleOfflineEvery (int blocks)        { toggleInterval = blocks; }

    juce::int64 blocksRendered() const noexcept { return rendered.load(); }

    void startCapture()                         { numCaptured = 0; capturing = true; }
    bool captureComplete() const noexcept       { return numCaptured.load() >= maxCapturedBlocks; }
    juce::int64 capturedStart() const noexcept  { return captureStart; }
    const juce::AudioBuffer<float>& capturedAudio() const noexcept { return captured; }

    int nonFiniteBlocks() const noexcept        { return nonFinite.load(); }
    float peak() const noexcept                 { return maxAbs.load(); }

    void run() override
    {
        juce::MidiBuffer midi;
        midi.ensureSize (256);
        int sinceToggle = 0;

        while (! threadShouldExit())
        {
            if (const auto request = pendingSwitch.exchange (-1); request >= 0)
                plugin.setNonRealtime (request == 1);

            if (const auto interval = toggleInterval.load(); interval > 0 && ++sinceToggle >= interval)
            {
                sinceToggle = 0;
                plugin.setNonRealtime (! plugin.isNonRealtime());
            }
            else if (interval == 0 && sinceToggle != 0)
            {
                sinceToggle = 0;
                plugin.setNonRealtime (false);
            }

            for (int ch = 0; ch < numChannels; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    block.setSample (ch, i, testSignal (ch, position + i));

            {
                const std::lock_guard<std::mutex> engine (engineLock);
                midi.clear();
                plugin.processBlock (block, midi);
            }

            check();
            position += blockSize;
            ++rendered;

            // About ten times real time: a 1024-sample block lasts 21 ms at 48 kHz.
            wait (2);
        }
    }

private:
    void check()
    {
        bool finite = true;
        auto blockPeak = 0.0f;

        for (int ch = 0; ch < numChannels; ++ch)
            for (int i = 0; i < blockSize; ++i)
            {
                const auto s = block.getSample (ch, i);
                finite = finite && std::isfinite (s);
                blockPeak = juce::jmax (blockPeak, std::abs (s));
            }

        if (! finite)
            ++nonFinite;
        else if (blockPeak > maxAbs.load())
            maxAbs = blockPeak;

        if (capturing.load())
        {
            const auto index = numCaptured.load();
            if (index == 0)
                captureStart = position;

            for (int ch = 0; ch < numChannels; ++ch)
                captured.copyFrom (ch, index * blockSize, block, ch, 0, blockSize);

            if (index + 1 == maxCapturedBlocks)
                capturing = false;
            numCaptured = index + 1;
        }
    }

    juce::AudioPluginInstance& plugin;
    std::mutex& engineLock;
    juce::AudioBuffer<float> block, captured;
    juce::int64 position = 0;
    std::atomic<juce::int64> rendered { 0 }, captureStart { 0 };
    std::atomic<int> pendingSwitch { -1 }, toggleInterval { 0 }, numCaptured { 0 }, nonFinite { 0 };
    std::atomic<bool> capturing { false };
    std::atomic<float> maxAbs { 0.0f };
};

//==============================================================================
struct Deliverable
{
    const char* format;
    const char* path;
    const char* name;
};

// What one session of the host did, for the main thread to check.
struct SessionResult
{
    juce::String failure;          // why the session stopped early, if it did
    int nonFiniteBlocks = 0;
    float peak = 0.0f;
    int latency = 0;
    juce::int64 capturedStart = 0;
    juce::AudioBuffer<float> settled;
    bool savedStateReadable = false;
};

// One host session on the host's control thread: prepare, play, export (both ways a
// host switches), flip the switch while playing, change the real-time oversampling and
// the A/B pair through states, save, settle, stop and destroy the instance.
class HostSession : public juce::Thread
{
public:
    HostSession (std::unique_ptr<juce::AudioPluginInstance> p, juce::String formatName)
        : juce::Thread ("host control"), plugin (std::move (p)), format (std::move (formatName))
    {
    }

    ~HostSession() override { stopThread (30000); }

    void run() override
    {
        runSession();
        {
            // Destroyed here, off the message thread. JUCE's hosting wrapper owns a timer that
            // fires on the message thread and stops it without waiting for a callback under
            // way, so the host holds the message thread still while the wrapper goes, as a
            // JUCE host must; the plug-in itself is torn down on this thread.
            const juce::MessageManagerLock messageThreadHeld;
            plugin.reset();
        }
        finished = true;
    }

    std::atomic<bool> finished { false };
    SessionResult result;

private:
    bool waitForBlocks (HostAudioThread& audio, int count)
    {
        const auto target = audio.blocksRendered() + count;
        const auto deadline = juce::Time::getMillisecondCounter() + 30000;

        while (audio.blocksRendered() < target)
        {
            if (juce::Time::getMillisecondCounter() > deadline)
            {
                result.failure = "the audio thread stopped rendering";
                return false;
            }
            juce::Thread::sleep (1);
        }
        return true;
    }

    // The host's own (re)preparation, with the audio thread held at a block boundary.
    void reprepare (bool offline)
    {
        const std::lock_guard<std::mutex> engine (engineLock);
        plugin->releaseResources();
        plugin->setNonRealtime (offline);
        plugin->prepareToPlay (sampleRate, blockSize);
    }

    void setState (const juce::MemoryBlock& state)
    {
        plugin->setStateInformation (state.getData(), (int) state.getSize());
    }

    void runSession()
    {
        plugin->setNonRealtime (false);
        plugin->prepareToPlay (sampleRate, blockSize);

        juce::MemoryBlock initial;
        plugin->getStateInformation (initial);
        const HostState host (format, initial);
        auto doc = host.document();
        if (doc == nullptr || ! doc->hasTagName ("AllData"))
        {
            result.failure = "the saved state does not hold the plug-in's document";
            return;
        }

        // The states a session sets: the offline setting differs from the real-time one
        // throughout, so an offline preparation left in place shows in the output.
        auto variant = [&] (int realtime, int currentSide)
        {
            auto edited = std::make_unique<juce::XmlElement> (*doc);
            edited->setAttribute ("realtimeOversampling", realtime);
            edited->setAttribute ("offlineOversampling", 4);
            edited->setAttribute ("currentState", currentSide);
            edited->removeAttribute ("storedState");
            return edited;
        };
        auto withStoredSide = [&] (std::unique_ptr<juce::XmlElement> side, const juce::XmlElement& stored)
        {
            juce::MemoryBlock nested;
            juce::AudioProcessor::copyXmlToBinary (stored, nested);
            side->setAttribute ("storedState", CheckedBase64::encode (nested));
            return host.withDocument (*side);
        };

        const auto twoTimes = host.withDocument (*variant (2, 0));
        const auto sideA = withStoredSide (variant (4, 0), *variant (2, 1));
        const auto sideB = withStoredSide (variant (2, 1), *variant (4, 0));
        const auto settle = host.withDocument (*variant (1, 0));

        HostAudioThread audio (*plugin, engineLock);
        audio.startThread();

        if (! waitForBlocks (audio, 8)) return;

        // An export as hosts run it: stop, switch, prepare, render 2 s, and back.
        reprepare (true);
        if (! waitForBlocks (audio, exportBlocks)) return;
        reprepare (false);
        if (! waitForBlocks (audio, 8)) return;

        // The switch flipped on the audio thread between blocks, as the VST3 wrapper
        // sees it with every block's process mode.
        audio.requestOffline (true);
        if (! waitForBlocks (audio, exportBlocks)) return;
        audio.requestOffline (false);
        if (! waitForBlocks (audio, 4)) return;

        // The switch flipped from this thread while the audio thread renders.
        for (int i = 0; i < 6; ++i)
        {
            plugin->setNonRealtime (i % 2 == 0);
            if (! waitForBlocks (audio, 2)) return;
        }
        plugin->setNonRealtime (false);

        // States set and saved while the audio thread renders and flips the switch.
        audio.toggleOfflineEvery (3);
        setState (twoTimes);
        if (! waitForBlocks (audio, 4)) return;
        setState (sideA);
        if (! waitForBlocks (audio, 2)) return;
        reprepare (true);
        setState (sideB);
        reprepare (false);
        if (! waitForBlocks (audio, 2)) return;

        juce::MemoryBlock saved;
        plugin->getStateInformation (saved);
        if (auto savedDoc = HostState (format, saved).document())
            result.savedStateReadable = savedDoc->hasTagName ("AllData");

        // Settle as a host does after an export: back to real time and prepared again
        // (a VST2 plug-in reads the host's process level only then), then 1x and the
        // default network.
        audio.toggleOfflineEvery (0);
        audio.requestOffline (false);
        if (! waitForBlocks (audio, 2)) return;
        reprepare (false);
        setState (settle);
        if (! waitForBlocks (audio, 8)) return;
        juce::Thread::sleep (200);     // the plug-in's message thread finishes its rebuild
        if (! waitForBlocks (audio, 8)) return;

        audio.startCapture();
        while (! audio.captureComplete())
            if (! waitForBlocks (audio, 1)) return;

        audio.stopThread (10000);

        result.nonFiniteBlocks = audio.nonFiniteBlocks();
        result.peak = audio.peak();
        result.latency = plugin->getLatencySamples();
        result.capturedStart = audio.capturedStart();
        result.settled.makeCopyOf (audio.capturedAudio());

        plugin->releaseResources();
    }

    std::unique_ptr<juce::AudioPluginInstance> plugin;
    juce::String format;
    std::mutex engineLock;
};

//==============================================================================
class HostOfflineSwitchStress : public ::testing::TestWithParam<Deliverable> {};

TEST_P (HostOfflineSwitchStress, ExportStatesAndTeardownKeepTheOutputRight)
{
    const auto& d = GetParam();
    constexpr int sessions = 8;

    // Scanned once, as a host does; every session makes a new instance.
    std::unique_ptr<juce::AudioPluginFormat> format;
    if (juce::String (d.format) == "VST3")
        format = std::make_unique<juce::VST3PluginFormat>();
    else
        format = std::make_unique<juce::VSTPluginFormat>();

    juce::OwnedArray<juce::PluginDescription> found;
    format->findAllTypesForFile (found, d.path);
    ASSERT_FALSE (found.isEmpty()) << "nothing found in " << d.path;

    for (int session = 0; session < sessions; ++session)
    {
        SCOPED_TRACE ("session " + std::to_string (session));

        juce::String error;
        auto plugin = format->createInstanceFromDescription (*found[0], sampleRate, blockSize, error);
        ASSERT_NE (plugin, nullptr) << error;

        HostSession host (std::move (plugin), d.format);
        host.startThread();

        // The host's message thread keeps its loop running all along: JUCE's hosting
        // locks it for preparation and state calls, and the session holds it at the end.
        ASSERT_TRUE (pumpUntil ([&] { return host.finished.load(); }, 60000)) << "the host session hung";
        host.stopThread (10000);

        const auto& r = host.result;
        ASSERT_TRUE (r.failure.isEmpty()) << r.failure;
        EXPECT_TRUE (r.savedStateReadable);
        EXPECT_EQ (r.nonFiniteBlocks, 0);
        EXPECT_LT (r.peak, 2.0f);

        // Settled at 1x in real time: the default network passes its input through
        // unchanged, delayed by the latency the plug-in reports (none at 1x).
        EXPECT_EQ (r.latency, 0);
        ASSERT_EQ (r.settled.getNumSamples(), HostAudioThread::maxCapturedBlocks * blockSize);
        for (int ch = 0; ch < numChannels; ++ch)
            for (int i = 0; i < r.settled.getNumSamples(); ++i)
                ASSERT_NEAR (r.settled.getSample (ch, i), testSignal (ch, r.capturedStart + i - r.latency), 1.0e-5f)
                    << "channel " << ch << " sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (Builds, HostOfflineSwitchStress, ::testing::Values (
    Deliverable { "VST3", VARNIBOX_ARTEFACT_Varnibox_VST3,      "Varnibox" },
    Deliverable { "VST",  VARNIBOX_ARTEFACT_Varnibox_VST,       "Varnibox" },
    Deliverable { "VST3", VARNIBOX_ARTEFACT_VarniboxSynth_VST3, "VarniboxSynth" }),
    [] (const auto& info) { return juce::String (info.param.name).toStdString() + "_" + info.param.format; });

} // namespace
} // namespace varnibox::test
