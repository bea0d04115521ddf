#pragma once

#include <array>
#include <atomic>

#include "graph/CrossoverKernel.h"
#include "graph/InternalPlugin.h"

namespace varnibox
{

/** The "Crossover" node: splits a stereo input into four bands on eight output
    channels (band 1, the lowest, on 0/1, band 2 on 2/3, band 3 on 4/5, band 4 on
    6/7; left then right).

    Per channel, three second-order low-pass sections (Q 0.5) do the split and the
    complementary bands are differences, so the four bands always add back up to
    the input before their gains: LP1 (crossfreq1) divides low from high, LP2
    (crossfreq2) splits the low half, LP3 (crossfreq3) the high half.

    Parameters, in index order: crossfreq1..3 (0 to 1, mapped to 16..22000 Hz
    exponentially), gain1..4 (0 to 1, 0.5 is unity, +-20 dB at the ends) and
    "bypass", which replaces the split by four quarter-level copies of the input.

    Threads: parameter changes arrive on any thread and only record the request;
    the audio thread redesigns the affected sections at the start of its next
    block, so it never runs a half-written coefficient set.
*/
class CrossoverFilter final : public InternalPlugin,
                              public juce::AudioProcessorParameter::Listener,
                              public juce::ChangeBroadcaster
{
public:
    /** One low-pass section's coefficients, a0 normalised to 1. */
    using BiquadCoefficients = crossover::Biquad;

    static constexpr int numSplits = 3;
    static constexpr int numBands = 4;
    static constexpr int numOutputChannels = 2 * numBands;

    CrossoverFilter();
    ~CrossoverFilter() override;

    const juce::String getName() const override                         { return "Crossover"; }

    /** Stereo in and eight discrete channels out, nothing else. */
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** Designs all sections for this rate from the stored parameter values; the
        filter history is kept. */
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;

    /** Puts every section back to a pass-through with a cleared history. */
    void releaseResources() override;

    /** Keeps the filter history: only releaseResources() clears it. */
    void reset() override                                               {}

    /** The four-band split, or the bypass copy while "bypass" is on (a graph may
        call this rather than processBlockBypassed even when bypassed). A buffer
        with fewer than eight channels is left as it is.  [[ audio_thread ]] */
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override;

    /** Every band pair gets a quarter of the input, so the four columns sum back to
        it.  [[ audio_thread ]] */
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<double>&, juce::MidiBuffer&) override;

    juce::AudioProcessorParameter* getBypassParameter() const override  { return bypass; }

    /** A "MYPLUGINSETTINGS" element with "pluginVersion" and the seven float
        parameters' exact values; "bypass" is not saved.  [[ message_thread ]] */
    void getStateInformation (juce::MemoryBlock& destData) override;

    /** Applies the attributes of a "MYPLUGINSETTINGS" element (tag compared ignoring
        case; a missing attribute keeps its parameter), then broadcasts a change.
        Anything else is ignored without a broadcast.  [[ message_thread ]] */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** Records a new split frequency for the audio thread; gains need nothing.
        [[ any thread ]] */
    void parameterValueChanged (int parameterIndex, float newValue) override;
    void parameterGestureChanged (int, bool) override                   {}

    juce::AudioParameterFloat& getFrequencyParameter (int split) noexcept  { return *crossfreq[(size_t) split]; }
    juce::AudioParameterFloat& getGainParameter (int band) noexcept        { return *gain[(size_t) band]; }
    juce::AudioParameterBool& getBypassSwitch() noexcept                   { return *bypass; }

    /** The split frequency of a parameter value: 16 Hz at 0, 22000 Hz at 1. */
    static float frequencyForValue (float value) noexcept;

    /** The Q 0.5 low-pass at frequencyHz. The frequency is kept just below half
        the rate, beyond which the section would be unstable. */
    static BiquadCoefficients designBiquad (float frequencyHz, float sampleRateHz) noexcept;

    /** The coefficients a section currently runs with (channel 0/1, split 0..2).
        For inspection while no block is being processed. */
    BiquadCoefficients getSectionCoefficients (int channel, int split) const noexcept;

private:
    void designSplit (int split, float value) noexcept;
    void applyRequestedDesigns() noexcept;

    template <typename Sample>
    void processBypassCopy (juce::AudioBuffer<Sample>& buffer) noexcept;

    std::array<juce::AudioParameterFloat*, numSplits> crossfreq {};
    std::array<juce::AudioParameterFloat*, numBands> gain {};
    juce::AudioParameterBool* bypass = nullptr;

    // Written in prepare/release and, at block start, on the audio thread.
    crossover::SplitState sections;

    // A finite rate until the first prepareToPlay, so an early design stays sane.
    float sampleRateHz = 44100.0f;

    /** A split change announced by parameterValueChanged, waiting for the audio thread:
        the value it came with and the parameter's stored value at that moment, both
        written before `pending` is raised. */
    struct DesignRequest
    {
        std::atomic<float> value { 0.0f }, storedValue { 0.0f };
        std::atomic<bool> pending { false };
    };

    std::array<DesignRequest, numSplits> requests;

    // The stored value each split's current design belongs to; audio thread (and prepare
    // and release). A mismatch means the value was set without a listener call, as a
    // host's plain setValue does, and still needs designing.
    std::array<float, numSplits> designedFromStored {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CrossoverFilter)
};

} // namespace varnibox
