// FXB/FXP data checked before JUCE's VST2 host reads it.

#include "base/CheckedFxb.h"

#include <gtest/gtest.h>

namespace
{

using varnibox::CheckedFxb;

/** Writes the big-endian form JUCE writes. */
struct FxWriter
{
    // Appends exactly four characters of m without byte swapping, so each tag must have at least
    // four characters.
    FxWriter& magic (const char* m)     { data.append (m, 4); return *this; }
    // Swapped to big-endian before appending, so 1 is written as the bytes 00 00 00 01 on any
    // machine.
    FxWriter& int32 (juce::int32 v)     { const auto b = juce::ByteOrder::swapIfLittleEndian ((juce::uint32) v); data.append (&b, 4); return *this; }
    // Passing true to setSize zero-fills the new bytes, so every name, field and parameter value
    // written this way is all zeros.
    FxWriter& bytes (size_t n)          { data.setSize (data.getSize() + n, true); return *this; }

    FxWriter& header (const char* kind, juce::int32 count)
    {
        // Seven 4-byte words, 28 bytes in all, with the count last. The size word after "CcnK" is
        // 0, and the other three words are fixed.
        return magic ("CcnK").int32 (0).magic (kind).int32 (1).int32 (1234).int32 (1).int32 (count);
    }

    FxWriter& program (juce::int32 numParams)
    {
        // The 28-byte header, then 28 zero bytes, then 4 bytes per parameter. For example, program
        // (3) is 28 + 28 + 12 = 68 bytes.
        return header ("FxCk", numParams).bytes (28).bytes (4 * (size_t) numParams);
    }

    juce::MemoryBlock data;
};

// Takes b by value, so the fixtures above stay whole. bytesOff must not exceed the block's size.
juce::MemoryBlock cut (juce::MemoryBlock b, size_t bytesOff)
{
    b.setSize (b.getSize() - bytesOff);
    return b;
}

TEST (CheckedFxb, AcceptsWholeDataAndRefusesWhatReadsPastItsEnd)
{
    const auto program = FxWriter().program (3).data;
    // A 28-byte header with count 2, then 128 zero bytes, then two 68-byte programs: 292 bytes.
    const auto bank = FxWriter().header ("FxBk", 2).bytes (128).program (3).program (3).data;
    // The chunk forms end in a 4-byte size followed by that many bytes. Here the size is 10 and
    // exactly 10 bytes follow.
    const auto programChunk = FxWriter().header ("FPCh", 1).bytes (28).int32 (10).bytes (10).data;
    const auto bankChunk = FxWriter().header ("FBCh", 1).bytes (128).int32 (10).bytes (10).data;

    struct Case { const char* what; juce::MemoryBlock data; int currentProgram; bool ok; };
    // Cut 1 from the 68-byte program leaves 67 bytes, ending inside the parameters. Cut 20 leaves
    // 48 bytes, inside the 28 bytes after the header. The bank passes at currentProgram 1 but
    // fails at 2, with only two programs.
    const Case cases[] = {
        { "a program",                         program, 0, true },
        { "a program cut in its parameters",   cut (program, 1), 0, false },
        { "a program cut in its name",         cut (program, 20), 0, false },
        { "a program with a negative count",   FxWriter().header ("FxCk", -1).bytes (28).data, 0, false },
        { "a program claiming 2^31-1 values",  FxWriter().header ("FxCk", 0x7fffffff).bytes (28).data, 0, false },
        { "a bank",                            bank, 1, true },
        { "a bank cut in its last program",    cut (bank, 4), 0, false },
        { "a bank read at a later program",    bank, 2, false },
        { "a bank without programs",           FxWriter().header ("FxBk", 0).bytes (128).program (3).data, 0, false },
        { "a bank of a huge count",            FxWriter().header ("FxBk", 0x7fffffff).bytes (128).program (3).data, 0, false },
        { "a bank whose programs differ",      FxWriter().header ("FxBk", 2).bytes (128).program (1).program (5).data, 0, false },
        { "a program chunk",                   programChunk, 0, true },
        { "a program chunk cut short",         cut (programChunk, 1), 0, false },
        { "a program chunk of negative size",  FxWriter().header ("FPCh", 1).bytes (28).int32 (-8).bytes (10).data, 0, false },
        { "a bank chunk",                      bankChunk, 0, true },
        { "a bank chunk cut short",            cut (bankChunk, 1), 0, false },
        { "a bank chunk cut in its header",    FxWriter().header ("FBCh", 1).bytes (20).data, 0, false },
        { "too short for a header",            FxWriter().magic ("CcnK").int32 (0).data, 0, false },
        { "no chunk magic",                    FxWriter().magic ("RIFF").int32 (0).magic ("FxCk").bytes (60).data, 0, false },
        { "an unknown kind",                   FxWriter().header ("FxZz", 1).bytes (100).data, 0, false },
    };

    // The case's description is streamed into the failure message, so a failing row names itself.
    for (const auto& c : cases)
        EXPECT_EQ (CheckedFxb::check (c.data.getData(), c.data.getSize(), c.currentProgram).wasOk(), c.ok) << c.what;
}

} // namespace
