#pragma once

#include <juce_core/juce_core.h>

namespace varnibox
{

/** Checks a VST2 bank or program file (FXB/FXP) before JUCE's VST host reads it.

    JUCE 7.0.5 checks only that the data holds 28 bytes and that each program of a bank
    starts inside it: a single program's name and parameters, the rest of a bank's
    programs, and the chunk sizes (a negative one wraps around) are read on trust. Every
    size and count here must fit inside the data.  [[ any thread ]]
*/
class CheckedFxb
{
public:
    /** Ok when JUCE can read `numBytes` of data without stepping past its end, for a
        plug-in whose current program is `currentProgram` (a bank's program of that index
        is read whatever the bank's count says). Otherwise the reason. */
    static juce::Result check (const void* data, size_t numBytes, int currentProgram);

    /** The largest file read at all: a bank is a few kilobytes, a chunked one rarely more
        than a few megabytes. */
    static constexpr juce::int64 maxFileBytes = 64 * 1024 * 1024;
};

} // namespace varnibox
