/*
 * Connects one client and one bridge process through two named FIFOs in a per-user directory that
 * only this user may enter. The bridge calls createNew, which makes both FIFOs and removes them
 * again on close. The client calls openExisting, which retries until the FIFOs appear and then
 * checks the opened descriptors' type, owner and mode. Every descriptor is non-blocking, so
 * readExactly and writeExactly loop over partial transfers and wait with poll against one deadline
 * set on entry. Each open starts with close, so an instance holds at most one pipe at a time.
 */
#include "outofprocess/bridge/AudioPipe.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnibox
{

namespace
{

// Uses the monotonic clock, so a change of wall-clock time cannot move a deadline; for example,
// tv_sec 3 and tv_nsec 250000000 give 3250.
juce::int64 nowMs() noexcept
{
    timespec t {};
    clock_gettime (CLOCK_MONOTONIC, &t);
    return (juce::int64) t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/** A directory that this user owns and nobody else can enter; made when missing. */
bool isPrivateDirectory (const juce::String& path)
{
    // EEXIST is accepted so that an existing path goes on to the checks below. lstat does not
    // follow a symbolic link, so a link at this path fails S_ISDIR. A mode with any group or other
    // bit set also fails.
    if (::mkdir (path.toRawUTF8(), 0700) != 0 && errno != EEXIST)
        return false;

    struct stat info {};

    if (::lstat (path.toRawUTF8(), &info) != 0)
        return false;

    return S_ISDIR (info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Checks the descriptor already opened rather than the path, so the file checked is exactly the
// one that will be used.
bool isOwnFifo (int fd)
{
    struct stat info {};
    return ::fstat (fd, &info) == 0 && S_ISFIFO (info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 077) == 0;
}

int openFifo (const juce::File& file, int flags)
{
    // O_NONBLOCK lets a read-only open of a FIFO succeed before any writer exists, and O_NOFOLLOW
    // refuses a symbolic link as the final component.
    return ::open (file.getFullPathName().toRawUTF8(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

/** Waits until fd is ready for `events` or the deadline passes; false once it has passed
    or the wait failed. An interrupted wait counts as ready: the caller simply tries again. */
bool waitUntilReady (int fd, short events, juce::int64 deadline) noexcept
{
    // The time left is recomputed on each call, so repeated waits after EINTR or a partial
    // transfer still end at the caller's single deadline.
    const auto left = deadline - nowMs();

    if (left <= 0)
        return false;

    pollfd p { fd, events, 0 };
    return ::poll (&p, 1, (int) left) >= 0 || errno == EINTR;
}

} // namespace

AudioPipe::~AudioPipe()
{
    close();
}

juce::File AudioPipe::pipeDirectory()
{
    // XDG_RUNTIME_DIR is used only when it is an absolute path to a directory owned by the
    // effective uid. In that case a failed VELK check returns File() and does not fall back to
    // /tmp.
    if (const char* runtime = ::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
    {
        struct stat info {};

        if (::stat (runtime, &info) == 0 && S_ISDIR (info.st_mode) && info.st_uid == ::geteuid())
        {
            const auto path = juce::String::fromUTF8 (runtime) + "/VELK";
            return isPrivateDirectory (path) ? juce::File (path) : juce::File();
        }
    }

    // For example, effective uid 1000 gives /tmp/VELK-1000.
    const auto path = "/tmp/VELK-" + juce::String ((juce::int64) ::geteuid());
    return isPrivateDirectory (path) ? juce::File (path) : juce::File();
}

juce::String AudioPipe::pipeName (int pipeIndex)
{
    return "AudioPipe" + juce::String (pipeIndex);
}

juce::File AudioPipe::inputFifo (int pipeIndex)
{
    const auto dir = pipeDirectory();
    return dir == juce::File() ? juce::File() : dir.getChildFile (pipeName (pipeIndex) + "_in");
}

juce::File AudioPipe::outputFifo (int pipeIndex)
{
    const auto dir = pipeDirectory();
    return dir == juce::File() ? juce::File() : dir.getChildFile (pipeName (pipeIndex) + "_out");
}

bool AudioPipe::createNew (int pipeIndex)
{
    close();

    const auto in = inputFifo (pipeIndex), out = outputFifo (pipeIndex);

    if (in == juce::File() || out == juce::File())
        return false;

    // mkfifo refuses an existing path of any kind, symbolic links included.
    if (::mkfifo (in.getFullPathName().toRawUTF8(), 0600) != 0)
        return false;

    // If the second mkfifo fails, the first FIFO is removed, so a later createNew for the same
    // index does not find half a pair and refuse.
    if (::mkfifo (out.getFullPathName().toRawUTF8(), 0600) != 0)
    {
        ::unlink (in.getFullPathName().toRawUTF8());
        return false;
    }

    // The paths are recorded before opening, so the close at 136 also unlinks both FIFOs when an
    // open fails.
    index = pipeIndex;
    created = true;
    createdIn = in.getFullPathName();
    createdOut = out.getFullPathName();

    // Both read-write: opening never waits for the client, and writes never meet a FIFO
    // without readers once the client has gone (its socket tells the bridge that).
    readFd = openFifo (in, O_RDWR);
    writeFd = openFifo (out, O_RDWR);

    if (! isOpen())
    {
        close();
        return false;
    }

    return true;
}

bool AudioPipe::openExisting (int pipeIndex, int timeoutMs)
{
    close();

    const auto in = inputFifo (pipeIndex), out = outputFifo (pipeIndex);

    if (in == juce::File() || out == juce::File())
        return false;

    const auto deadline = nowMs() + timeoutMs;

    for (;;)
    {
        // Ours to write, held readable too so a write never raises SIGPIPE; the bridge's
        // end read-only, so its death reads as end-of-file.
        writeFd = openFifo (in, O_RDWR);
        readFd = openFifo (out, O_RDONLY);

        if (isOpen())
            break;

        // errno is read before close, because close may change it. Only ENOENT, meaning the bridge
        // has not made the FIFO yet, is retried, every 5 ms until the deadline.
        const bool missing = errno == ENOENT;
        close();

        if (! missing || nowMs() >= deadline)
            return false;

        ::usleep (5000);
    }

    if (! isOwnFifo (writeFd) || ! isOwnFifo (readFd))
    {
        close();
        return false;
    }

    index = pipeIndex;
    return true;
}

bool AudioPipe::waitUntilReadable (int timeoutMs) noexcept
{
    if (readFd < 0)
        return false;

    pollfd p { readFd, POLLIN, 0 };
    int result;

    // Each retry after EINTR waits the full timeoutMs again. Any revents counts as readable,
    // including a hang-up.
    do
        result = ::poll (&p, 1, timeoutMs);
    while (result < 0 && errno == EINTR);

    return result > 0;
}

bool AudioPipe::readExactly (void* dest, int numBytes, int timeoutMs) noexcept
{
    if (readFd < 0 || numBytes < 0)
        return false;

    auto* bytes = static_cast<char*> (dest);
    auto remaining = (size_t) numBytes;
    // One deadline covers the whole transfer, so several partial reads share timeoutMs. numBytes 0
    // returns true without touching the descriptor.
    const auto deadline = nowMs() + timeoutMs;

    while (remaining > 0)
    {
        const auto got = ::read (readFd, bytes, remaining);

        if (got > 0)
        {
            bytes += got;
            remaining -= (size_t) got;
            continue;
        }

        if (got == 0)
            return false;   // every writer has gone

        if (errno == EINTR)
            continue;

        if (errno != EAGAIN)
            return false;

        if (! waitUntilReady (readFd, POLLIN, deadline))
            return false;
    }

    return true;
}

bool AudioPipe::writeExactly (const void* src, int numBytes, int timeoutMs) noexcept
{
    if (writeFd < 0 || numBytes < 0)
        return false;

    const auto* bytes = static_cast<const char*> (src);
    auto remaining = (size_t) numBytes;
    const auto deadline = nowMs() + timeoutMs;

    while (remaining > 0)
    {
        const auto put = ::write (writeFd, bytes, remaining);

        if (put > 0)
        {
            bytes += put;
            remaining -= (size_t) put;
            continue;
        }

        if (put < 0 && errno == EINTR)
            continue;

        // A write that returns 0 counts as failure, so the loop cannot spin without progress.
        if (put == 0 || errno != EAGAIN)
            return false;

        if (! waitUntilReady (writeFd, POLLOUT, deadline))
            return false;
    }

    return true;
}

void AudioPipe::close()
{
    if (readFd >= 0)
        ::close (readFd);

    if (writeFd >= 0)
        ::close (writeFd);

    readFd = writeFd = -1;

    // Only the side that made the FIFOs unlinks them, after both descriptors are closed. The
    // client's close leaves the files in place.
    if (created)
    {
        ::unlink (createdIn.toRawUTF8());
        ::unlink (createdOut.toRawUTF8());
        created = false;
    }

    index = 0;
}

} // namespace varnibox
