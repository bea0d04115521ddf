#include "outofprocess/bridge/AudioPipeBlock.h"

#include <cstring>

namespace varnibox::AudioPipeBlock
{

namespace
{

// A cursor over the record; each field is copied byte-wise, so no alignment is assumed.
struct Writer
{
    juce::uint8* p;

    void u8 (bool v) noexcept          { *p++ = v ? 1 : 0; }
    void i32 (juce::int32 v) noexcept  { writeLittleEndian32 (p, (juce::uint32) v); p += 4; }
    void i64 (juce::int64 v) noexcept  { writeLittleEndian64 (p, (juce::uint64) v); p += 8; }

    void f64 (double v) noexcept
    {
        juce::uint64 bits;
        std::memcpy (&bits, &v, 8);
        i64 ((juce::int64) bits);
    }
};

struct Reader
{
    const juce::uint8* p;

    bool u8() noexcept          { return *p++ != 0; }
    juce::int32 i32() noexcept  { auto v = (juce::int32) juce::ByteOrder::littleEndianInt (p); p += 4; return v; }
    juce::int64 i64() noexcept  { auto v = (juce::int64) juce::ByteOrder::littleEndianInt64 (p); p += 8; return v; }

    double f64() noexcept
    {
        const auto bits = (juce::uint64) i64();
        double v;
        std::memcpy (&v, &bits, 8);
        return v;
    }
};

} // namespace

void PlayHeadRecord::writeTo (juce::uint8* dest) const noexcept
{
    Writer w { dest };
    w.f64 (bpm);
    w.i32 (timeSigNumerator);
    w.i32 (timeSigDenominator);
    w.i64 (timeInSamples);
    w.f64 (timeInSeconds);
    w.f64 (editOriginTime);
    w.f64 (ppqPosition);
    w.f64 (ppqPositionOfLastBarStart);
    w.u8 (isPlaying);
    w.u8 (isRecording);
    w.f64 (ppqLoopStart);
    w.f64 (ppqLoopEnd);
    w.u8 (isLooping);
    jassert (w.p == dest + numBytes);
}

PlayHeadRecord PlayHeadRecord::readFrom (const juce::uint8* src) noexcept
{
    Reader r { src };
    PlayHeadRecord record;
    record.bpm = r.f64();
    record.timeSigNumerator = r.i32();
    record.timeSigDenominator = r.i32();
    record.timeInSamples = r.i64();
    record.timeInSeconds = r.f64();
    record.editOriginTime = r.f64();
    record.ppqPosition = r.f64();
    record.ppqPositionOfLastBarStart = r.f64();
    record.isPlaying = r.u8();
    record.isRecording = r.u8();
    record.ppqLoopStart = r.f64();
    record.ppqLoopEnd = r.f64();
    record.isLooping = r.u8();
    return record;
}

PlayHeadRecord PlayHeadRecord::fromPosition (const juce::Optional<juce::AudioPlayHead::PositionInfo>& position) noexcept
{
    PlayHeadRecord record;

    if (! position.hasValue())
        return record;

    if (auto v = position->getBpm())                    record.bpm = *v;
    if (auto v = position->getTimeSignature())          { record.timeSigNumerator = v->numerator; record.timeSigDenominator = v->denominator; }
    if (auto v = position->getTimeInSamples())          record.timeInSamples = *v;
    if (auto v = position->getTimeInSeconds())          record.timeInSeconds = *v;
    if (auto v = position->getEditOriginTime())         record.editOriginTime = *v;
    if (auto v = position->getPpqPosition())            record.ppqPosition = *v;
    if (auto v = position->getPpqPositionOfLastBarStart()) record.ppqPositionOfLastBarStart = *v;
    if (auto v = position->getLoopPoints())             { record.ppqLoopStart = v->ppqStart; record.ppqLoopEnd = v->ppqEnd; }

    record.isPlaying = position->getIsPlaying();
    record.isRecording = position->getIsRecording();
    record.isLooping = position->getIsLooping();
    return record;
}

juce::AudioPlayHead::PositionInfo PlayHeadRecord::toPosition() const noexcept
{
    juce::AudioPlayHead::PositionInfo position;
    position.setBpm (bpm);
    position.setTimeSignature (juce::AudioPlayHead::TimeSignature { timeSigNumerator, timeSigDenominator });
    position.setTimeInSamples (timeInSamples);
    position.setTimeInSeconds (timeInSeconds);
    position.setEditOriginTime (editOriginTime);
    position.setPpqPosition (ppqPosition);
    position.setPpqPositionOfLastBarStart (ppqPositionOfLastBarStart);
    position.setIsPlaying (isPlaying);
    position.setIsRecording (isRecording);
    position.setLoopPoints (juce::AudioPlayHead::LoopPoints { ppqLoopStart, ppqLoopEnd });
    position.setIsLooping (isLooping);
    return position;
}

bool PlayHeadRecord::operator== (const PlayHeadRecord& o) const noexcept
{
    return bpm == o.bpm && timeSigNumerator == o.timeSigNumerator && timeSigDenominator == o.timeSigDenominator
        && timeInSamples == o.timeInSamples && timeInSeconds == o.timeInSeconds && editOriginTime == o.editOriginTime
        && ppqPosition == o.ppqPosition && ppqPositionOfLastBarStart == o.ppqPositionOfLastBarStart
        && isPlaying == o.isPlaying && isRecording == o.isRecording && ppqLoopStart == o.ppqLoopStart
        && ppqLoopEnd == o.ppqLoopEnd && isLooping == o.isLooping;
}

void writeHeader (juce::uint8* dest, int numChannels, int numSamples, const PlayHeadRecord& playHead) noexcept
{
    writeLittleEndian32 (dest, (juce::uint32) numChannels);
    writeLittleEndian32 (dest + 4, (juce::uint32) numSamples);
    playHead.writeTo (dest + 8);
}

bool readHeader (const juce::uint8* src, int& numChannels, int& numSamples, PlayHeadRecord& playHead) noexcept
{
    numChannels = (int) (juce::int32) juce::ByteOrder::littleEndianInt (src);
    numSamples = (int) (juce::int32) juce::ByteOrder::littleEndianInt (src + 4);
    playHead = PlayHeadRecord::readFrom (src + 8);
    return numChannels >= 0 && numChannels <= maxChannels && numSamples >= 0 && numSamples <= maxSamples;
}

namespace
{

constexpr int eventHeaderBytes = 6;   // int32 position, uint16 byte count

/** Whether MidiBuffer::addEvent would keep these bytes exactly as they are: a channel or
    system message of its own length, or one SysEx ending at its first 0xf7. */
bool isStoredAsIs (const juce::uint8* bytes, int size) noexcept
{
    const auto status = bytes[0];

    if (status == 0xf0 || status == 0xf7)
    {
        for (int i = 1; i < size; ++i)
            if (bytes[i] == 0xf7)
                return i == size - 1;

        return true;
    }

    return status >= 0x80 && status != 0xff && juce::MidiMessage::getMessageLengthFromFirstByte (status) == size;
}

/** Where an event stands when a block is too long: the lower, the longer it is kept. Note-offs
    (a note-on of velocity 0 too) rank below the other short channel messages, which rank
    below everything else; within each group a larger record ranks higher. */
int dropRank (const juce::uint8* event, int size) noexcept
{
    const int recordBytes = eventHeaderBytes + size;

    if (size < 1 || event[0] < 0x80 || event[0] >= 0xf0 || size > 3)
        return 2 * 32 + recordBytes;

    const auto type = event[0] & 0xf0;

    if (size == 3 && (type == 0x80 || (type == 0x90 && event[2] == 0)))
        return recordBytes;

    return 32 + recordBytes;
}

constexpr int highestRank = 2 * 32 + eventHeaderBytes + maxEventBytes;

/** Calls visit (offset, size) for each whole event of the storage, in order; returns the
    bytes of those events. */
template <typename Visit>
int forEachEvent (const juce::uint8* storage, int numBytes, Visit&& visit) noexcept
{
    int offset = 0;

    while (offset + eventHeaderBytes <= numBytes)
    {
        const int size = juce::ByteOrder::littleEndianShort (storage + offset + 4);

        if (offset + eventHeaderBytes + size > numBytes)
            break;

        visit (offset, size);
        offset += eventHeaderBytes + size;
    }

    return offset;
}

} // namespace

int fitMidiStorage (const juce::uint8* storage, int numBytes, juce::uint8* scratch,
                    const juce::uint8*& toSend, int& numDropped) noexcept
{
    toSend = storage;
    numDropped = 0;
    const int wholeBytes = forEachEvent (storage, numBytes, [] (int, int) {});

    if (wholeBytes <= maxMidiBytes)
        return wholeBytes;

    // The bytes of all records ranked up to a given rank; the smallest rank at which they
    // no longer fit is found by halving (no room here to sort or count by rank).
    auto bytesUpTo = [storage, numBytes] (int rank)
    {
        int total = 0;
        forEachEvent (storage, numBytes, [&] (int offset, int size)
        {
            if (dropRank (storage + offset + eventHeaderBytes, size) <= rank)
                total += eventHeaderBytes + size;
        });
        return total;
    };

    int fits = -1, overflows = highestRank;     // bytesUpTo (fits) <= max < bytesUpTo (overflows)

    while (overflows - fits > 1)
    {
        const int middle = (fits + overflows) / 2;
        (bytesUpTo (middle) > maxMidiBytes ? overflows : fits) = middle;
    }

    // Below that rank everything is kept; at it, the earlier events while there is room.
    int room = maxMidiBytes - bytesUpTo (fits);
    int written = 0;

    forEachEvent (storage, numBytes, [&] (int offset, int size)
    {
        const int recordBytes = eventHeaderBytes + size;
        const int rank = dropRank (storage + offset + eventHeaderBytes, size);
        const bool keep = rank < overflows || (rank == overflows && recordBytes <= room);

        if (! keep)
        {
            ++numDropped;
            return;
        }

        if (rank == overflows)
            room -= recordBytes;

        std::memcpy (scratch + written, storage + offset, (size_t) recordBytes);
        written += recordBytes;
    });

    toSend = scratch;
    return written;
}

bool readMidiStorage (const juce::uint8* src, int numBytes, int numSamples, juce::MidiBuffer& dest) noexcept
{
    int offset = 0, lastPosition = 0;
    bool copyAsIs = true, whole = true;

    while (offset < numBytes)
    {
        if (numBytes - offset < eventHeaderBytes)
        {
            whole = false;
            break;
        }

        const auto position = (juce::int32) juce::ByteOrder::littleEndianInt (src + offset);
        const int size = juce::ByteOrder::littleEndianShort (src + offset + 4);

        if (position < 0 || position >= numSamples || size < 1 || size > maxEventBytes || size > numBytes - offset - eventHeaderBytes)
        {
            whole = false;
            break;
        }

        copyAsIs = copyAsIs && position >= lastPosition && isStoredAsIs (src + offset + eventHeaderBytes, size);
        lastPosition = position;
        offset += eventHeaderBytes + size;
    }

    // The good events as one copy when MidiBuffer would store them unchanged and in this
    // order: adding thousands of events one at a time takes it quadratic time.
    if (dest.isEmpty() && copyAsIs)
    {
        dest.data.addArray (src, offset);
    }
    else
    {
        for (int at = 0; at < offset;)
        {
            const int size = juce::ByteOrder::littleEndianShort (src + at + 4);
            dest.addEvent (src + at + eventHeaderBytes, size, (int) juce::ByteOrder::littleEndianInt (src + at));
            at += eventHeaderBytes + size;
        }
    }

    return whole;
}

} // namespace varnibox::AudioPipeBlock
