#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "engine/RenderPlan.h"

#include <algorithm>
#include <memory>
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

    The ring holds just the samples in flight, delaySamples of them, so blocks of any
    length go through: each sample trades places with the one that went in delaySamples
    samples earlier. The ring can be shared with the line that carries the same signal in
    the sequence a rebuild replaces, so the rebuild neither reallocates nor copies it. */
template <typename FloatType>
class DelayLine
{
public:
    explicit DelayLine (int delay = 0) noexcept : delaySamples (juce::jmax (0, delay)) {}

    int getDelaySamples() const noexcept { return delaySamples; }

    /** Gives the line a silent ring, unless it shares one already.  [[ not the audio thread ]] */
    void prepare()
    {
        if (ring == nullptr && delaySamples > 0)
            ring = std::make_shared<Ring> (delaySamples);
    }

    void reset() noexcept
    {
        if (ring != nullptr)
        {
            std::fill (ring->samples.begin(), ring->samples.end(), FloatType());
            ring->position = 0;
        }
    }

    /** Stores the next n input samples; what leaves the line is dropped.  [[ audio_thread ]] */
    void write (const FloatType* input, int n) noexcept
    {
        if (ring == nullptr || n <= 0)
            return;

        // Only the last delaySamples samples of a longer block stay in the line.
        if (n > delaySamples)
        {
            ring->position = (int) ((ring->position + (juce::int64) (n - delaySamples)) % delaySamples);
            input += n - delaySamples;
            n = delaySamples;
        }

        forEachSegment (n, [&input] (FloatType* seg, int len)
        {
            std::copy (input, input + len, seg);
            input += len;
        });
    }

    /** Delays a channel in place.  [[ audio_thread ]] */
    void process (FloatType* data, int n) noexcept
    {
        if (ring == nullptr || n <= 0)
            return;

        forEachSegment (n, [&data] (FloatType* seg, int len)
        {
            std::swap_ranges (data, data + len, seg);
            data += len;
        });
    }

    /** Uses the ring of `other` from now on when it carries the same delay, so the two lines
        continue one signal whichever of their sequences runs. Call it before prepare().
        [[ not the audio thread ]] */
    bool shareStateWith (const DelayLine& other) noexcept
    {
        if (other.delaySamples != delaySamples || other.ring == nullptr)
            return false;
        ring = other.ring;
        return true;
    }

    /** Takes over another line's content when it has the same delay. */
    bool adoptStateFrom (const DelayLine& other) noexcept
    {
        if (other.delaySamples != delaySamples || other.ring == nullptr || ring == nullptr)
            return false;

        if (other.ring != ring)
        {
            std::copy (other.ring->samples.begin(), other.ring->samples.end(), ring->samples.begin());
            ring->position = other.ring->position;
        }
        return true;
    }

private:
    struct Ring
    {
        explicit Ring (int size) : samples ((size_t) size, FloatType()) {}
        std::vector<FloatType> samples;
        int position = 0;
    };

    /** Walks n ring slots from the current position, in at most a few contiguous pieces. */
    template <typename Fn>
    void forEachSegment (int n, Fn&& fn) noexcept
    {
        auto& r = *ring;

        while (n > 0)
        {
            const int len = juce::jmin (n, delaySamples - r.position);
            fn (r.samples.data() + r.position, len);
            n -= len;
            r.position += len;
            if (r.position == delaySamples)
                r.position = 0;
        }
    }

    int delaySamples = 0;
    std::shared_ptr<Ring> ring;
};

/** Lets a sequence find every delay line its operations own, by what it carries. */
template <typename FloatType>
struct DelayLineRegistry
{
    std::vector<std::pair<DelayLineKey, DelayLine<FloatType>*>> lines;

    void add (const DelayLineKey& key, DelayLine<FloatType>& line) { lines.emplace_back (key, &line); }
};

} // namespace varnibox
