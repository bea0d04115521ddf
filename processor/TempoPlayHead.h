#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace varnibox
{

/** The one play head that every node of the network sees.

    Each block, the oversampling graph publishes the host's position here with the tempo
    multiplied by the tempo ratio. Fields the host leaves unset take the values of a
    default position (120 bpm, 4/4, every time and position 0, stopped), so nodes always
    find a complete record. Without a host position the last published one stays.

    Written and read on the audio thread inside one block: publish() before the network
    renders, getPosition() by the nodes while it renders.
*/
class TempoPlayHead final : public juce::AudioPlayHead
{
public:
    TempoPlayHead();

    /** The stored record. Always has a value. */
    juce::Optional<PositionInfo> getPosition() const override  { return position; }

    /** Takes the host's position (or, when the host gives none, the default record), scales
        its tempo by the ratio, and stores it. A scaled tempo of 1 bpm or less becomes
        120 bpm.  [[ audio_thread ]] */
    void publish (const juce::AudioPlayHead& hostPlayHead, float tempoRatio) noexcept;

    /** JUCE's default position: 120 bpm, 4/4, all times 0, not playing. */
    static PositionInfo makeDefaultPosition() noexcept;

private:
    PositionInfo position;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TempoPlayHead)
};

} // namespace varnibox
