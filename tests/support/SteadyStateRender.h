#pragma once

#include "engine/MyAudioPlayHead.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

namespace varnibox::test
{

/** Runs fn on a thread of its own, standing in for a host's audio thread, while this (the
    message) thread keeps the message loop going; returns once fn has finished. */
inline void runOnAudioThread (const std::function<void()>& fn)
{
    std::atomic<bool> done { false };
    std::thread audio ([&]
    {
        fn();
        done = true;
    });
    pumpUntil ([&] { return done.load(); }, 120000);
    audio.join();
}

struct AllocationCounts
{
    std::size_t allocations = 0, frees = 0, module = 0;
};

/** Feeds a processor blocks of awkward lengths (empty, single samples, longer than
    prepared) with a note in each and a playing, looping transport, the way a host does
    in steady state.
    [[ the audio thread, except where said ]] */
template <typename FloatType>
class SteadyStateRender
{
public:
    SteadyStateRender (juce::AudioProcessor& p, int preparedBlockSize)
        : processor (p),
          storage (juce::jmax (2, p.getTotalNumOutputChannels()), preparedBlockSize * 2)
    {
        midi.ensureSize (4096);
        processor.setPlayHead (&host);
    }

    ~SteadyStateRender() { processor.setPlayHead (nullptr); }

    /** Block lengths up to twice the prepared size. */
    void renderPass()
    {
        const int prepared = storage.getNumSamples() / 2;
        const int sizes[] { prepared, 100, 7, 1, 0, prepared, 2 * prepared, 333, 64 };

        for (int n : sizes)
        {
            n = juce::jmin (n, storage.getNumSamples());
            juce::AudioBuffer<FloatType> block (storage.getArrayOfWritePointers(), storage.getNumChannels(), n);

            for (int ch = 0; ch < block.getNumChannels(); ++ch)
                for (int i = 0; i < n; ++i)
                    block.setSample (ch, i, (FloatType) (0.25 * std::sin (0.05 * (double) (phase + i) + ch)));

            // 120 bpm at 48 kHz, looping over the second bar.
            juce::AudioPlayHead::PositionInfo position;
            position.setBpm (120.0);
            position.setTimeInSamples (phase);
            position.setTimeInSeconds ((double) phase / 48000.0);
            position.setPpqPosition (4.0 + std::fmod ((double) phase / 24000.0, 4.0));
            position.setIsPlaying (true);
            position.setIsLooping (true);
            position.setLoopPoints (juce::AudioPlayHead::LoopPoints { 4.0, 8.0 });
            host.setPosition (position);

            midi.clear();
            if (n > 0)
            {
                midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);
                midi.addEvent (juce::MidiMessage::noteOff (1, 60), n - 1);
            }

            processor.processBlock (block, midi);
            phase += n;

            lastBlockLength = n;
        }
    }

    /** Counts what `passes` passes allocate and free on this thread; the code of a module
        whose file name contains moduleToCountApart is counted apart. */
    AllocationCounts measure (int passes, const char* moduleToCountApart = nullptr)
    {
        AllocationCounter counter;
        if (moduleToCountApart != nullptr)
            moduleFound = counter.countApartModule (moduleToCountApart);

        for (int i = 0; i < passes; ++i)
            renderPass();

        return { counter.count(), counter.frees(), counter.moduleCount() };
    }

    /** Switches real-time or offline, as a host does between two blocks, and keeps
        rendering (unmeasured) until tookEffect() says the preparation is done.
        False when it did not within a few seconds. */
    bool switchTo (bool offline, const std::function<bool()>& tookEffect)
    {
        processor.setNonRealtime (offline);

        for (int tries = 0; tries < 2000; ++tries)
        {
            if (tookEffect())
                return true;
            renderPass();
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
        return tookEffect();
    }

    /** Whether every sample of the last block is finite.  [[ any thread, after a pass ]] */
    bool lastBlockIsFinite() const
    {
        for (int ch = 0; ch < storage.getNumChannels(); ++ch)
            for (int i = 0; i < lastBlockLength; ++i)
                if (! std::isfinite ((double) storage.getSample (ch, i)))
                    return false;
        return true;
    }

    /** The largest magnitude in the last block.  [[ any thread, after a pass ]] */
    FloatType lastBlockMagnitude() const
    {
        return lastBlockLength > 0 ? storage.getMagnitude (0, lastBlockLength) : FloatType();
    }

    bool moduleFound = false;

private:
    juce::AudioProcessor& processor;
    MyAudioPlayHead host;
    juce::AudioBuffer<FloatType> storage;
    juce::MidiBuffer midi;
    juce::int64 phase = 0;
    int lastBlockLength = 0;
};

} // namespace varnibox::test
