#pragma once

#include "engine/AudioProcessorGraph.h"
#include "processor/TempoPlayHead.h"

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

    Threads: a preparation (the host's, a switch between real-time and offline, a new
    real-time setting) builds the new oversamplers and prepares the nodes off the audio
    thread and outside the callback lock, holding the graph's preparation mutex; the
    callback lock is taken only to stop rendering and to swap the result in. Meanwhile the
    audio thread renders silence and never waits. A switch of the real-time/offline flag
    made by the host from a process call is recorded and carried out on the message thread;
    a host prepareToPlay() prepares for the recorded mode at once, on its own thread.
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

    /** Records the mode; when its settings differ from the ones in force, the graph is
        prepared again for them on the message thread (with the last host rate and block
        size), and until then the previous settings keep rendering. Nothing is prepared and
        no listener is told on the calling thread. The flag is not passed on to the nodes.
        [[ any thread; hosts call it from a process call ]] */
    void setNonRealtime (bool isNonRealtime) noexcept override;

    /** Keeps the host's play head as this processor's own; the nodes never see it, only the
        tempo play head, which publishes its position at each block. */
    void setPlayHead (juce::AudioPlayHead* hostPlayHead) override;

    //==============================================================================
    /** The real-time factor: on a change while real-time settings are in force, the graph
        is prepared again before this returns; blocks rendered meanwhile are silent.
        [[ message_thread ]] */
    void setRealtimeOversampling (int factor);
    int getRealtimeOversampling() const noexcept              { return realtimeOversampling.load(); }

    /** The real-time filter kind; on a change as setRealtimeOversampling(), with every node
        released and prepared again.  [[ message_thread ]] */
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
    double getPreparedSampleRate() const noexcept             { return preparedSampleRate.load(); }
    int getPreparedBlockSize() const noexcept                 { return preparedBlockSize.load(); }

    /** The factor the audio thread renders at now; it differs from the setting of the
        current mode while a re-preparation is pending.  [[ any thread ]] */
    int getFactorInForce() const noexcept                     { return factorInForce.load(); }

    /** The on-screen keyboard; merged into the MIDI only in the standalone program. */
    juce::MidiKeyboardState keyboardState;

protected:
    /** Gives the audio output node this latency, in samples at the network's rate. */
    void setOutputNodeLatency (int samples);

    /** Carries out a handed-over mode switch, then rebuilds as the graph does. */
    void handleAsyncUpdate() override;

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

    // Everything the audio thread needs for one setting, made whole off the audio thread
    // and swapped in by pointer under the callback lock.
    struct Oversamplers
    {
        OversamplerSet<double> stagesDouble;
        OversamplerSet<float> stagesFloat;
        int factor = 1;
        bool useFIR = false;
        int hostBlockSize = 1;
        int wholeLatency = 0;       // host samples
    };

    static std::unique_ptr<Oversamplers> makeOversamplers (int numChannels, int factor, bool useFIR, int hostBlockSize);

    /** Prepares for the current mode. Caller holds the preparation mutex. */
    void prepareForCurrentMode (double hostSampleRate, int hostBlockSize, bool forceNodeRelease);

    /** True when the settings of the current mode differ from those in force. */
    bool currentModeNeedsPreparation() const noexcept;

    /** Prepares again, at the last host rate and block size, when currentModeNeedsPreparation(). */
    void prepareAgainIfNeeded (bool forceNodeRelease);

    template <typename FloatType>
    static OversamplerSet<FloatType>& setFor (Oversamplers&) noexcept;

    template <typename FloatType>
    void process (juce::AudioBuffer<FloatType>&, juce::MidiBuffer&);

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
    std::atomic<int> realtimeOversampling { 1 };
    std::atomic<int> offlineOversampling { 1 };

    // Swapped under the callback lock; replaced ones are destroyed by the preparing thread.
    std::unique_ptr<Oversamplers> oversamplers;
    std::atomic<int> factorInForce { 0 };       // 0: never prepared
    std::atomic<bool> firInForce { false };
    std::atomic<double> preparedSampleRate { 44100.0 };
    std::atomic<int> preparedBlockSize { 2048 };

    // Exists from construction, so a node made at any time can be given it.
    std::unique_ptr<TempoPlayHead> tempoPlayHead;

    // MIDI on its way into the oversampled graph and back; sized once, at construction,
    // and touched by the audio thread only.
    juce::MidiBuffer oversampledMidi, returnedMidi;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpsamplingAudioProcessorGraph)
};

} // namespace varnibox
