#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

namespace varnibox
{

/** Starts the bridge program with an argument vector (no shell), from a file that must be
    a regular executable owned by this user and not writable by group or others. The
    child keeps none of the host's descriptors beyond 0-2 (which go to /dev/null), so a
    bridge never holds another instance's connection or pipe open.  [[ any thread ]] */
class BridgeLauncher
{
public:
    /** Why the file may not be started, or an empty string when it may. */
    static juce::String checkProgramFile (const juce::File&);

    /** The child's pid, or -1 when the file failed the check or fork failed. */
    static pid_t start (const juce::File& program, const juce::StringArray& arguments);

    /** Whether a child started here is still running. Each child is reaped as soon as it
        ends, by a thread of this class, so no bridge stays a zombie of the host. */
    static bool isRunning (pid_t);

    /** Every bridge this process started that still runs (tests kill only these). */
    static juce::Array<pid_t> runningChildren();
};

} // namespace varnibox
