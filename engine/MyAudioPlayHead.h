#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace varnibox
{

/** A play head that reports a stored position.

    Used wherever the system hands processors a position of its own making: the tempo-scaled
    host position that all nodes share, and the position moved back by a node's input
    latency while that node runs. The stored record starts as JUCE's default position
    (120 bpm, 4/4, everything else 0, stopped).
*/
class MyAudioPlayHead : public juce::AudioPlayHead
{
public:
    MyAudioPlayHead()
    {
        position.setBpm (120.0);
        position.setTimeSignature (juce::AudioPlayHead::TimeSignature {});
        position.setTimeInSamples (0);
        position.setTimeInSeconds (0.0);
        position.setPpqPosition (0.0);
        position.setPpqPositionOfLastBarStart (0.0);
        position.setEditOriginTime (0.0);
        position.setFrameRate (juce::AudioPlayHead::FrameRate {});
        position.setIsPlaying (false);
        position.setIsRecording (false);
        position.setIsLooping (false);
        position.setLoopPoints (juce::AudioPlayHead::LoopPoints {});
    }

    juce::Optional<PositionInfo> getPosition() const override { return position; }

    /** The position reported from now on. Not synchronised: set it on the thread that
        renders, or before rendering starts. */
    void setPosition (const PositionInfo& newPosition) noexcept { position = newPosition; }

    const PositionInfo& getStoredPosition() const noexcept { return position; }

private:
    PositionInfo position;
};

} // namespace varnibox
