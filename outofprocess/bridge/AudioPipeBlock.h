#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace varnibox
{

/** The byte layout of one block on the audio pipe, all little-endian.

    Client to bridge: int32 C (channels), int32 N (samples), the 75-byte play-head record,
    then per channel N floats, each answered by one ack byte from the bridge; int32 M and M
    bytes of MIDI storage. Bridge to client: per channel N floats, each answered by one ack
    byte (value 1) from the client; int32 K and K bytes of MIDI storage.

    MIDI storage is MidiBuffer's own layout: per event in time order, int32 sample position,
    uint16 byte count, the bytes. */
namespace AudioPipeBlock
{
    constexpr int maxChannels = 64;
    constexpr int maxSamples = 1 << 20;
    /** The most MIDI storage one block carries, either way. Both ends keep to it: a sender
        with more leaves events out (and logs it), so an over-long block costs MIDI events,
        never the block's audio or the pipe. */
    constexpr int maxMidiBytes = 256 * 1024;
    constexpr int maxEventBytes = 0xffff;

    /** The play head as it travels: fields in this order, no frame rate. */
    struct PlayHeadRecord
    {
        double bpm = 120.0;
        juce::int32 timeSigNumerator = 4;
        juce::int32 timeSigDenominator = 4;
        juce::int64 timeInSamples = 0;
        double timeInSeconds = 0;
        double editOriginTime = 0;
        double ppqPosition = 0;
        double ppqPositionOfLastBarStart = 0;
        bool isPlaying = false;
        bool isRecording = false;
        double ppqLoopStart = 0;
        double ppqLoopEnd = 0;
        bool isLooping = false;

        static constexpr int numBytes = 75;

        void writeTo (juce::uint8* dest) const noexcept;
        static PlayHeadRecord readFrom (const juce::uint8* src) noexcept;

        /** The defaults above, overwritten by whatever the position provides. */
        static PlayHeadRecord fromPosition (const juce::Optional<juce::AudioPlayHead::PositionInfo>& position) noexcept;
        juce::AudioPlayHead::PositionInfo toPosition() const noexcept;

        bool operator== (const PlayHeadRecord&) const noexcept;
    };

    /** Little-endian stores, whatever the machine's order. */
    inline void writeLittleEndian32 (juce::uint8* dest, juce::uint32 value) noexcept
    {
        for (int i = 0; i < 4; ++i)
            dest[i] = (juce::uint8) (value >> (8 * i));
    }

    inline void writeLittleEndian64 (juce::uint8* dest, juce::uint64 value) noexcept
    {
        for (int i = 0; i < 8; ++i)
            dest[i] = (juce::uint8) (value >> (8 * i));
    }

    /** C, N and the play head: what the bridge reads first. */
    constexpr int headerBytes = 8 + PlayHeadRecord::numBytes;

    void writeHeader (juce::uint8* dest, int numChannels, int numSamples, const PlayHeadRecord&) noexcept;
    /** False when C or N is outside 0..maxChannels / 0..maxSamples. */
    bool readHeader (const juce::uint8* src, int& numChannels, int& numSamples, PlayHeadRecord&) noexcept;

    /** Adds to dest the events of a MIDI storage from the peer, checking each: the event
        header and its bytes inside numBytes, a position in 0..numSamples-1, 1..maxEventBytes
        bytes. Stops at the first bad event, keeping the ones before it, and then returns
        false. Allocates nothing when dest has room for numBytes.  [[ audio_thread ]] */
    bool readMidiStorage (const juce::uint8* src, int numBytes, int numSamples, juce::MidiBuffer& dest) noexcept;

    /** A MIDI storage of our own made to fit in maxMidiBytes without leaving notes hanging.
        When it fits, toSend is the storage itself. Otherwise the events kept are copied, in
        their time order, into scratch (maxMidiBytes long): the largest events go first, then
        the short channel messages other than note-offs, note-offs last; of events that rank
        alike the later go first. Returns the bytes to send from toSend and counts the events
        left out into numDropped. Allocates nothing.  [[ audio_thread ]] */
    int fitMidiStorage (const juce::uint8* storage, int numBytes, juce::uint8* scratch,
                        const juce::uint8*& toSend, int& numDropped) noexcept;
}

} // namespace varnibox
