/*
 * Checks FXB/FXP bytes by the magic at offset 8: a program of parameters, a program or bank with
 * an opaque chunk, or a bank of parameter programs. Each branch confirms that every big-endian
 * count or size it reads, and the bytes that count or size covers, lie inside numBytes. Sums and
 * products are done in int64. A bank is checked as programs laid back to back, each as long as the
 * first.
 */
#include "base/CheckedFxb.h"

namespace varnibox
{
namespace
{
    // Byte offsets of the header fields, all big-endian 32-bit.
    constexpr size_t chunkMagicAt = 0, fxMagicAt = 8, countAt = 24;
    constexpr size_t headerBytes = 28;                     // up to and with the count
    constexpr size_t programHeaderBytes = headerBytes + 28; // a program adds its 28-byte name
    constexpr size_t bankHeaderBytes = headerBytes + 128;   // a bank adds 128 reserved bytes
    constexpr size_t programChunkAt = programHeaderBytes;   // "FPCh": size after the name
    constexpr size_t bankChunkAt = bankHeaderBytes;         // "FBCh": size after the reserved bytes

    juce::int64 readInt (const juce::uint8* data, size_t at) noexcept
    {
        // The cast through int32 reads 0xFFFFFFFF as -1, not as a large positive, so the callers'
        // "< 0" tests catch it.
        return (juce::int32) juce::ByteOrder::bigEndianInt (data + at);
    }

    bool hasMagic (const juce::uint8* data, size_t at, const char* magic) noexcept
    {
        return std::memcmp (data + at, magic, 4) == 0;
    }

    juce::Result fail (const juce::String& why)    { return juce::Result::fail ("Not a usable FXB/FXP file: " + why); }

    juce::Result checkChunk (const juce::uint8* bytes, size_t numBytes, size_t sizeAt)
    {
        // The size field itself must be present: a program chunk whose size sits at 56 needs at
        // least 60 bytes.
        if (numBytes < sizeAt + 4)
            return fail ("the chunk header is cut off");

        const auto chunkSize = readInt (bytes, sizeAt);

        // With numBytes 100 and sizeAt 56, a size of 41 needs 60 + 41 = 101 bytes and fails, while
        // 40 fits exactly.
        if (chunkSize < 0 || (juce::int64) (sizeAt + 4) + chunkSize > (juce::int64) numBytes)
            return fail ("the chunk size does not fit the file");

        return juce::Result::ok();
    }

    juce::Result checkProgram (const juce::uint8* bytes, juce::int64 numBytes, juce::int64 at, juce::int64 expectedParams)
    {
        if (at + (juce::int64) programHeaderBytes > numBytes)
            return fail ("a program is cut off");

        const auto numParams = readInt (bytes, (size_t) at + countAt);

        // Each parameter takes four bytes, so more than numBytes/4 cannot fit. An expectedParams
        // of -1 (a single program) accepts any count, and otherwise the count must equal the
        // bank's first program's.
        if (numParams < 0 || numParams > numBytes / 4 || (expectedParams >= 0 && numParams != expectedParams))
            return fail ("a program's parameter count is wrong");

        // At offset 0 with 3 parameters, the program needs 56 + 12 = 68 bytes.
        if (at + (juce::int64) programHeaderBytes + 4 * numParams > numBytes)
            return fail ("a program's parameters are cut off");

        return juce::Result::ok();
    }
}

juce::Result CheckedFxb::check (const void* data, size_t numBytes, int currentProgram)
{
    // Twenty-eight bytes keep the reads at offsets 0, 8 and 24 inside the data.
    if (data == nullptr || numBytes < headerBytes)
        return fail ("too short");

    if ((juce::int64) numBytes > maxFileBytes)
        return fail ("too large");

    const auto* bytes = static_cast<const juce::uint8*> (data);

    if (! hasMagic (bytes, chunkMagicAt, "CcnK"))
        return fail ("no chunk magic");

    if (hasMagic (bytes, fxMagicAt, "FxCk"))
        return checkProgram (bytes, (juce::int64) numBytes, 0, -1);

    if (hasMagic (bytes, fxMagicAt, "FPCh"))
        return checkChunk (bytes, numBytes, programChunkAt);

    if (hasMagic (bytes, fxMagicAt, "FBCh"))
        return checkChunk (bytes, numBytes, bankChunkAt);

    if (hasMagic (bytes, fxMagicAt, "FxBk"))
    {
        const auto numPrograms = readInt (bytes, countAt);

        if (numPrograms < 1)
            return fail ("a bank without programs");

        // The first program's parameter count lies at 156 + 24, and its whole header needs 156 +
        // 56 = 212 bytes.
        if (numBytes < bankHeaderBytes + programHeaderBytes)
            return fail ("the bank's first program is cut off");

        // JUCE reads every program with the first one's length, and then the program at
        // the plug-in's current index whatever the bank's count.
        const auto numParams = readInt (bytes, bankHeaderBytes + countAt);

        // A bank cannot hold more programs than 56-byte headers fit in the file.
        if (numParams < 0 || numParams > (juce::int64) numBytes / 4 || numPrograms > (juce::int64) numBytes / (juce::int64) programHeaderBytes)
            return fail ("a count does not fit the file");

        const auto programBytes = (juce::int64) programHeaderBytes + 4 * numParams;
        // A bank count of 2 with current program 4 gives 5 programs to check, because index 4 is
        // read anyway.
        const auto programsRead = juce::jmax (numPrograms, (juce::int64) currentProgram + 1);

        // With 2 parameters a program takes 64 bytes, so 5 programs need 156 + 320 = 476 bytes.
        if ((juce::int64) bankHeaderBytes + programsRead * programBytes > (juce::int64) numBytes)
            return fail ("the bank's programs are cut off");

        for (juce::int64 i = 0; i < programsRead; ++i)
            if (auto r = checkProgram (bytes, (juce::int64) numBytes, (juce::int64) bankHeaderBytes + i * programBytes, numParams); r.failed())
                return r;

        return juce::Result::ok();
    }

    // Magics other than the four above are refused.
    return fail ("an unknown kind of data");
}

} // namespace varnibox
