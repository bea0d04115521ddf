// A write to a pipe whose reader is gone, made while the block is held, fails with
// EPIPE instead of ending the process, by the holding thread and by threads it starts;
// afterwards nothing is left pending and the thread's mask is as it was.

#include "graph/ScopedSigPipeBlock.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace varnibox
{
namespace
{

bool isSigPipeBlocked()
{
    sigset_t mask;
    sigemptyset (&mask);
    pthread_sigmask (SIG_BLOCK, nullptr, &mask);
    return sigismember (&mask, SIGPIPE) == 1;
}

bool isSigPipePending()
{
    sigset_t pending;
    sigemptyset (&pending);
    sigpending (&pending);
    return sigismember (&pending, SIGPIPE) == 1;
}

/** A pipe with its reading end already closed. */
struct BrokenPipe
{
    BrokenPipe()
    {
        int fds[2] = { -1, -1 };
        EXPECT_EQ (::pipe (fds), 0);
        ::close (fds[0]);
        writeEnd = fds[1];
    }

    ~BrokenPipe() { ::close (writeEnd); }

    /** The errno of one write, or 0 if it went through. */
    int writeOnce() const
    {
        const char byte = 1;
        return ::write (writeEnd, &byte, 1) == 1 ? 0 : errno;
    }

    int writeEnd = -1;
};

TEST (ScopedSigPipeBlock, AWriteWithTheReaderGoneFailsWithEpipeAndLeavesNothingPending)
{
    ASSERT_EQ (::signal (SIGPIPE, SIG_DFL), SIG_DFL) << "the default action must be in force for this to mean anything";
    ASSERT_FALSE (isSigPipeBlocked());
    BrokenPipe pipe;

    {
        const ScopedSigPipeBlock block;
        EXPECT_TRUE (isSigPipeBlocked());
        EXPECT_EQ (pipe.writeOnce(), EPIPE);
        EXPECT_TRUE (isSigPipePending());
    }

    EXPECT_FALSE (isSigPipePending());
    EXPECT_FALSE (isSigPipeBlocked());
}

TEST (ScopedSigPipeBlock, ThreadsStartedWhileItIsHeldKeepSigPipeBlocked)
{
    BrokenPipe pipe;
    int errorInThread = 0;
    bool blockedInThread = false;

    {
        const ScopedSigPipeBlock block;
        std::thread ([&] { blockedInThread = isSigPipeBlocked(); errorInThread = pipe.writeOnce(); }).join();
    }

    EXPECT_TRUE (blockedInThread);
    EXPECT_EQ (errorInThread, EPIPE);
    EXPECT_FALSE (isSigPipeBlocked());
}

TEST (ScopedSigPipeBlock, AnInnerBlockLeavesAnOuterOneAndItsPendingSignalAlone)
{
    BrokenPipe pipe;

    {
        const ScopedSigPipeBlock outer;

        {
            const ScopedSigPipeBlock inner;
            EXPECT_EQ (pipe.writeOnce(), EPIPE);
        }

        EXPECT_TRUE (isSigPipeBlocked());
        EXPECT_TRUE (isSigPipePending());
    }

    EXPECT_FALSE (isSigPipePending());
    EXPECT_FALSE (isSigPipeBlocked());
}

} // namespace
} // namespace varnibox
