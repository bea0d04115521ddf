#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "engine/RenderPlan.h"

#include <vector>

namespace varnibox
{

/** What every operation of a rendering sequence is handed for one block. */
template <typename FloatType>
struct RenderContext
{
    FloatType* const* audioBuffers;     // the pool's channels
    juce::MidiBuffer* midiBuffers;
    juce::AudioPlayHead* audioPlayHead;
    int numSamples;
};

/** One operation of a rendering sequence. prepare() runs off the audio thread and is the
    only place an operation may allocate; perform() runs on the audio thread. */
template <typename FloatType>
class RenderingOp
{
public:
    virtual ~RenderingOp() = default;

    virtual void prepare (int /*maxBlockSize*/) {}
    virtual void perform (const RenderContext<FloatType>&) = 0;

    /** Forgets any audio held between blocks (delay lines). */
    virtual void reset() {}
};

/** A delay of a fixed number of samples that keeps its content from block to block.

    The ring holds delay + the largest block, so a whole block is written first and the
    delayed block read back after; a channel processed in place comes out exactly
    delaySamples late. */
template <typename FloatType>
class DelayLine
{
public:
    explicit DelayLine (int delay = 0) noexcept : delaySamples (juce::jmax (0, delay)) {}

    int getDelaySamples() const noexcept { return delaySamples; }

    void prepare (int maxBlockSize)
    {
        ring.assign ((size_t) (delaySamples + juce::jmax (1, maxBlockSize)), FloatType());
        writePos = 0;
    }

    void reset() noexcept
    {
        std::fill (ring.begin(), ring.end(), FloatType());
    }

    /** Stores the next n input samples.  [[ audio_thread ]] */
    void write (const FloatType* input, int n) noexcept
    {
        const int size = (int) ring.size();
        jassert (n <= size - delaySamples);
        const int first = juce::jmin (n, size - writePos);
        std::copy (input, input + first, ring.data() + writePos);
        std::copy (input + first, input + n, ring.data());
        writePos = (writePos + n) % size;
    }

    /** Calls fn (segment, offset, length) for the samples that left the line along with the
        n most recently written ones (at most two segments).  [[ audio_thread ]] */
    template <typename Fn>
    void readDelayed (int n, Fn&& fn) const noexcept
    {
        const int size = (int) ring.size();
        int start = writePos - n - delaySamples;
        while (start < 0)
            start += size;
        const int first = juce::jmin (n, size - start);
        fn (ring.data() + start, 0, first);
        if (first < n)
            fn (ring.data(), first, n - first);
    }

    /** Delays a channel in place.  [[ audio_thread ]] */
    void process (FloatType* data, int n) noexcept
    {
        write (data, n);
        readDelayed (n, [data] (const FloatType* seg, int offset, int len)
        {
            std::copy (seg, seg + len, data + offset);
        });
    }

    /** Takes over another line's content when it has the same delay and size. */
    bool adoptStateFrom (const DelayLine& other) noexcept
    {
        if (other.delaySamples != delaySamples || other.ring.size() != ring.size())
            return false;
        std::copy (other.ring.begin(), other.ring.end(), ring.begin());
        writePos = other.writePos;
        return true;
    }

private:
    int delaySamples = 0;
    std::vector<FloatType> ring;
    int writePos = 0;
};

/** Lets a sequence find every delay line its operations own, by what it carries. */
template <typename FloatType>
struct DelayLineRegistry
{
    std::vector<std::pair<DelayLineKey, DelayLine<FloatType>*>> lines;

    void add (const DelayLineKey& key, DelayLine<FloatType>& line) { lines.emplace_back (key, &line); }
};

} // namespace varnibox
