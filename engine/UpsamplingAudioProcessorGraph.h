#pragma once

#include "engine/AudioProcessorGraph.h"
#include "engine/TempoPlayHead.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <memory>

namespace varnibox
{

/** The processing graph run at 2^n times the host's rate: each block is up-sampled with
    JUCE's dsp::Oversampling, rendered by the graph at the high rate, and down-sampled back.

    Two settings exist side by side, one for real-time playback (factors 1 to 16) and one
    for offline rendering (1 to 64), each with a factor and a filter kind (IIR or FIR).
    Above 16x a second oversampler set runs after the first, because one JUCE oversampler
    has at most four stages. Factors are checked wherever they enter: anything but a legal
    power of two becomes the next lower one, clamped to the legal range.

    All nodes share one play head (getNodePlayHead()), which exists from construction and
    carries the host's position with the tempo scaled by the tempo ratio. MIDI event
    positions are scaled into the oversampled block and back, so events keep their musical
    time at every factor.

    Threads: every preparation (the host's, a real-time/offline switch on the audio thread,
    a new real-time setting from the message thread) runs entirely under the callback lock,
    so no two can overlap and no block runs during one. The lock order stays: callback lock,
    then the graph's own locks.
*/
class UpsamplingAudioProcessorGraph : public AudioProcessorGraph
{
public:
    static constexpr int maxRealtimeFactor = 16;
    static constexpr int maxOfflineFactor = 64;
    static constexpr float maxTempoRatio = 100.0f;

    explicit UpsamplingAudioProcessorGraph (const BusesProperties&);
    ~UpsamplingAudioProcessorGraph() override;

    //==============================================================================
    /** A legal factor from any integer: the next lower power of two, within [1, maxFactor]. */
    static int sanitiseFactor (int factor, int maxFactor) noexcept;

    /** A legal tempo ratio: finite, above 0 and at most maxTempoRatio; anything else gives 1. */
    static float sanitiseTempoRatio (double ratio) noexcept;

    //==============================================================================
    void prepareToPlay (double hostSampleRate, int hostBlockSize) override;
    void processBlock (juce::AudioBuffer<float>&,  juce::MidiBuffer&) override;
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override;

    /** On a change of the flag, prepares again with the last host rate and block size (the
        settings of the new mode take effect). The flag is not passed on to the nodes.
        [[ any thread; hosts call it before every block ]] */
    void setNonRealtime (bool isNonRealtime) noexcept override;

    /** Keeps the host's play head as this processor's own; the nodes never see it, only the
        tempo play head, which publishes its position at each block. */
    void setPlayHead (juce::AudioPlayHead* hostPlayHead) override;

    //==============================================================================
    /** The real-time factor: on a change, processing is suspended, the graph prepared again
        and processing resumed.  [[ message_thread ]] */
    void setRealtimeOversampling (int factor);
    int getRealtimeOversampling() const noexcept              { return realtimeOversampling.load(); }

    /** The real-time filter kind; on a change as setRealtimeOversampling(), with a release
        of the resources before the preparation.  [[ message_thread ]] */
    void setUseRealtimeFIROversampling (bool useFIR);
    bool getUseRealtimeFIROversampling() const noexcept       { return useRealtimeFIROversampling.load(); }

    /** The offline settings take effect at the next offline preparation.  [[ any thread ]] */
    void setOfflineOversampling (int factor) noexcept;
    int getOfflineOversampling() const noexcept               { return offlineOversampling.load(); }
    void setUseOfflineFIROversampling (bool useFIR) noexcept  { useOfflineFIROversampling = useFIR; }
    bool getUseOfflineFIROversampling() const noexcept        { return useOfflineFIROversampling.load(); }

    /** The ratio by which the nodes' tempo is scaled; checked with sanitiseTempoRatio().  [[ any thread ]] */
    void setTempoRatio (double ratio) noexcept                { bpmratio = sanitiseTempoRatio (ratio); }
    float getTempoRatio() const noexcept                      { return bpmratio.load(); }

    /** The play head to give every node. */
    juce::AudioPlayHead* getNodePlayHead() noexcept           { return tempoPlayHead.get(); }

    /** The host rate and block size of the last preparation. */
    double getPreparedSampleRate() const noexcept             { return preparedSampleRate; }
    int getPreparedBlockSize() const noexcept                 { return preparedBlockSize; }

    /** The on-screen keyboard; merged into the MIDI only in the standalone program. */
    juce::MidiKeyboardState keyboardState;

protected:
    /** Gives the audio output node this latency, in samples at the network's rate. */
    void setOutputNodeLatency (int samples);

private:
    template <typename FloatType>
    struct OversamplerSet
    {
        std::unique_ptr<juce::dsp::Oversampling<FloatType>> first, second;
        std::array<FloatType*, 8> channelPointers {};

        // Above 16x the second set's latency ends in a fraction of a host sample; this
        // delay, at the network's rate, tops it up to a whole one.
        juce::AudioBuffer<FloatType> padding;
        int paddingPosition = 0;
    };

    template <typename FloatType>
    void process (juce::AudioBuffer<FloatType>&, juce::MidiBuffer&, OversamplerSet<FloatType>&);

    template <typename FloatType>
    void processChunk (juce::AudioBuffer<FloatType>&, int start, int numSamples,
                       juce::MidiBuffer& hostMidi, OversamplerSet<FloatType>&, int factor);

    template <typename FloatType>
    static void buildSet (OversamplerSet<FloatType>&, int numChannels, int numStages, bool useFIR, int hostBlockSize);

    template <typename FloatType>
    static void applyPadding (OversamplerSet<FloatType>&, juce::dsp::AudioBlock<FloatType>&) noexcept;

    std::atomic<float> bpmratio { 1.0f };
    std::atomic<bool> useRealtimeFIROversampling { false };
    std::atomic<bool> useOfflineFIROversampling { false };
    OversamplerSet<double> stagesDouble;
    OversamplerSet<float> stagesFloat;
    double preparedSampleRate = 44100.0;
    int preparedBlockSize = 2048;
    std::atomic<int> realtimeOversampling { 1 };
    std::atomic<int> offlineOversampling { 1 };

    // Exists from construction, so a node made at any time can be given it.
    std::unique_ptr<TempoPlayHead> tempoPlayHead;

    // MIDI on its way into the oversampled graph and back; sized at preparation.
    juce::MidiBuffer oversampledMidi, returnedMidi;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpsamplingAudioProcessorGraph)
};

} // namespace varnibox
