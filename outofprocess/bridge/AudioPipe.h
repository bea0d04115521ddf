#pragma once

#include <juce_core/juce_core.h>

namespace varnibox
{

/** The audio pipe of one bridged plug-in: two FIFOs, "<dir>/AudioPipe<n>_in" (the client
    writes, the bridge reads) and "<dir>/AudioPipe<n>_out" (the bridge writes, the client
    reads), in a directory only this user can enter.

    Every transfer moves exactly the bytes asked for within its deadline, or fails: a
    stream without markers cannot recover from half a field. Neither end can raise SIGPIPE:
    each end holds its writing FIFO open for reading too, so a write never meets a FIFO
    without readers. The client holds the bridge's FIFO for reading only, so a bridge that
    dies shows as end-of-file at the client's next read instead of a time-out.

    read/write neither allocate nor lock: the client calls them on the host's audio thread. */
class AudioPipe
{
public:
    AudioPipe() = default;
    ~AudioPipe();

    /** $XDG_RUNTIME_DIR/VELK when XDG_RUNTIME_DIR is set, exists and belongs to this user,
        else /tmp/VELK-<uid>; created with mode 0700. File() when it exists as anything but
        a directory of this user that nobody else may enter.  [[ any_thread ]] */
    static juce::File pipeDirectory();

    /** "AudioPipe<index>", the name the logs use. */
    static juce::String pipeName (int index);

    /** Bridge side: makes both FIFOs (mode 0600) and opens them. Refuses when either path
        exists already, whoever made it.  [[ any_thread ]] */
    bool createNew (int index);

    /** Client side: opens the FIFOs the bridge made for this index, retrying until they
        appear or timeoutMs passes. Refuses anything but FIFOs of this user.  [[ any_thread ]] */
    bool openExisting (int index, int timeoutMs);

    /** True only when exactly numBytes moved within timeoutMs; end-of-file, an error or the
        deadline give false.  [[ audio_thread ]] */
    bool readExactly (void* dest, int numBytes, int timeoutMs) noexcept;
    bool writeExactly (const void* src, int numBytes, int timeoutMs) noexcept;

    /** Waits until there is something to read (or end-of-file) for up to timeoutMs. */
    bool waitUntilReadable (int timeoutMs) noexcept;

    /** Closes both ends; the creator also removes the FIFOs. */
    void close();

    bool isOpen() const noexcept       { return readFd >= 0 && writeFd >= 0; }
    int getIndex() const noexcept      { return index; }

    /** The FIFO paths for an index, in pipeDirectory(). */
    static juce::File inputFifo (int index);
    static juce::File outputFifo (int index);

private:
    int readFd = -1, writeFd = -1;
    int index = 0;
    bool created = false;
    juce::String createdIn, createdOut;

    JUCE_DECLARE_NON_COPYABLE (AudioPipe)
};

} // namespace varnibox
