/*
 * Keeps this process's audio pipe indexes in a mutex-guarded set so that unlinkAll can remove
 * their input and output FIFOs. makeIndex puts the process id into each index. removeLeftovers
 * uses that id to find FIFOs in the pipe directory whose owner no longer runs, and unlinks them.
 */
#include "companions/relaybox/FifoRegistry.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnibox::relaybox::FifoRegistry
{

namespace
{
std::mutex mutex;
std::set<int>& indexes()
{
    static std::set<int> registered;
    return registered;
}
} // namespace

void add (int pipeIndex)
{
    const std::lock_guard<std::mutex> lock (mutex);
    indexes().insert (pipeIndex);
}

void remove (int pipeIndex)
{
    const std::lock_guard<std::mutex> lock (mutex);
    indexes().erase (pipeIndex);
}

// The set is left as it is; only the files are unlinked.
void unlinkAll()
{
    const std::lock_guard<std::mutex> lock (mutex);

    for (const int index : indexes())
    {
        ::unlink (AudioPipe::inputFifo (index).getFullPathName().toRawUTF8());
        ::unlink (AudioPipe::outputFifo (index).getFullPathName().toRawUTF8());
    }
}

// For example, pid 1234 and counter 5 give (1234 << 8) | 5 = 315909. Only the counter's low 8 bits
// are kept.
int makeIndex (int counter)
{
    // Positive, never 0, below 2^31; different processes never share one.
    return ((int) (::getpid() & 0x3fffff) << 8) | (counter & 0xff);
}

namespace
{

/** The pipe index in "AudioPipe<index>_in" or "AudioPipe<index>_out"; 0 for any other name. */
int indexInName (const juce::String& name)
{
    // For "AudioPipe315909_in" the stem is "AudioPipe315909" and the digits are "315909".
    const auto stem = name.endsWith ("_in")  ? name.dropLastCharacters (3)
                    : name.endsWith ("_out") ? name.dropLastCharacters (4)
                                             : juce::String();
    const auto digits = stem.fromFirstOccurrenceOf ("AudioPipe", false, false);

    // The length limit keeps getIntValue from reading anything beyond ten digits.
    if (digits.isEmpty() || digits.length() > 10 || ! digits.containsOnly ("0123456789"))
        return 0;

    // Only the exact spelling that this program makes (no leading zeros, no overflow).
    const int index = digits.getIntValue();
    return AudioPipe::pipeName (index) == stem ? index : 0;
}

bool processExists (pid_t pid)
{
    // Signal 0 only checks the process. EPERM means it exists under another user, so only ESRCH
    // counts as gone.
    return ::kill (pid, 0) == 0 || errno != ESRCH;
}

} // namespace

int removeLeftovers()
{
    const auto dir = AudioPipe::pipeDirectory();

    if (dir == juce::File())
        return 0;

    // Every later lookup and unlink goes through this descriptor, so they all act on the directory
    // opened here.
    const int dirFd = ::open (dir.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

    if (dirFd < 0)
        return 0;

    // On success the listing owns dirFd and closedir closes it; on failure it must be closed here.
    DIR* listing = ::fdopendir (dirFd);

    if (listing == nullptr)
    {
        ::close (dirFd);
        return 0;
    }

    int removed = 0;

    while (const auto* entry = ::readdir (listing))
    {
        const auto name = juce::String::fromUTF8 (entry->d_name);
        const int index = indexInName (name);
        // Shifting back recovers the process id: 315909 >> 8 = 1234. Any other name gives index 0
        // and owner 0, which is skipped.
        const auto owner = (pid_t) (index >> 8);

        if (owner <= 0 || owner == ::getpid() || processExists (owner))
            continue;

        struct stat info {};

        // Only FIFOs owned by this effective user are removed. AT_SYMLINK_NOFOLLOW makes a symlink
        // count as itself, not as its target.
        if (::fstatat (dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0
            || ! S_ISFIFO (info.st_mode) || info.st_uid != ::geteuid())
            continue;

        if (::unlinkat (dirFd, entry->d_name, 0) == 0)
            ++removed;
    }

    ::closedir (listing);
    // Returns the count unlinked, which is 0 when the directory is missing or cannot be opened.
    return removed;
}

} // namespace varnibox::relaybox::FifoRegistry
