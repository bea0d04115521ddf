/*
 * Builds the position record that nodes read: a complete default record, overwritten with each
 * value the host supplies, with the tempo scaled by the ratio before it is stored.
 */
#include "processor/TempoPlayHead.h"

namespace varnibox
{

TempoPlayHead::TempoPlayHead()
    : position (makeDefaultPosition())
{
}

// Every optional field is given a value here, so publish() can dereference getBpm() without a
// check.
juce::AudioPlayHead::PositionInfo TempoPlayHead::makeDefaultPosition() noexcept
{
    PositionInfo p;
    p.setBpm (120.0);
    p.setTimeSignature (TimeSignature {});
    p.setTimeInSamples (0);
    p.setTimeInSeconds (0.0);
    p.setPpqPosition (0.0);
    p.setPpqPositionOfLastBarStart (0.0);
    p.setEditOriginTime (0.0);
    p.setFrameRate (FrameRate {});
    p.setLoopPoints (LoopPoints {});
    p.setIsPlaying (false);
    p.setIsRecording (false);
    p.setIsLooping (false);
    return p;
}

void TempoPlayHead::publish (const juce::AudioPlayHead& hostPlayHead, float tempoRatio) noexcept
{
    auto record = makeDefaultPosition();

    // With no host position, the default record itself (120 bpm) is scaled and stored.
    if (const auto host = hostPlayHead.getPosition())
    {
        // Keep the defaults wherever the host is silent.
        if (auto v = host->getBpm())                       record.setBpm (*v);
        if (auto v = host->getTimeSignature())             record.setTimeSignature (*v);
        if (auto v = host->getTimeInSamples())             record.setTimeInSamples (*v);
        if (auto v = host->getTimeInSeconds())             record.setTimeInSeconds (*v);
        if (auto v = host->getPpqPosition())               record.setPpqPosition (*v);
        if (auto v = host->getPpqPositionOfLastBarStart()) record.setPpqPositionOfLastBarStart (*v);
        if (auto v = host->getEditOriginTime())            record.setEditOriginTime (*v);
        if (auto v = host->getFrameRate())                 record.setFrameRate (*v);
        if (auto v = host->getLoopPoints())                record.setLoopPoints (*v);

        // These are copied as the host gives them; an empty bar count or host time stays empty.
        record.setBarCount (host->getBarCount());
        record.setHostTimeNs (host->getHostTimeNs());
        record.setIsPlaying (host->getIsPlaying());
        record.setIsRecording (host->getIsRecording());
        record.setIsLooping (host->getIsLooping());
    }

    // Example: ratio 0.5 at 120 bpm gives 60 bpm; ratio 0.005 gives 0.6, which is not above 1, so
    // 120 is stored.
    const auto scaled = (float) ((double) tempoRatio * *record.getBpm());
    record.setBpm (scaled > 1.0f ? (double) scaled : 120.0);
    position = record;
}

} // namespace varnibox
