#include "graph/ScopedSigPipeBlock.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace varnibox
{

namespace
{

sigset_t onlySigPipe()
{
    sigset_t set;
    sigemptyset (&set);
    sigaddset (&set, SIGPIPE);
    return set;
}

bool isPending()
{
    sigset_t pending;
    sigemptyset (&pending);
    return sigpending (&pending) == 0 && sigismember (&pending, SIGPIPE) == 1;
}

} // namespace

ScopedSigPipeBlock::ScopedSigPipeBlock()
{
    const auto set = onlySigPipe();
    sigemptyset (&previousMask);
    pthread_sigmask (SIG_BLOCK, &set, &previousMask);
    wasAlreadyBlocked = sigismember (&previousMask, SIGPIPE) == 1;
}

ScopedSigPipeBlock::~ScopedSigPipeBlock()
{
    // An outer block will deal with anything pending when it ends.
    if (wasAlreadyBlocked)
        return;

    // Unblocking with a SIGPIPE pending would deliver it at once: take it first. Keep
    // errno, which the caller may still be reading from the write that failed.
    const auto savedErrno = errno;

    if (isPending())
    {
        const auto set = onlySigPipe();
        const timespec noWait {};

        while (sigtimedwait (&set, nullptr, &noWait) == -1 && errno == EINTR)
        {
        }
    }

    pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);
    errno = savedErrno;
}

} // namespace varnibox
