#pragma once

#include <csignal>

namespace varnibox
{

/** Holds SIGPIPE blocked for the calling thread while it lives, for calls into code we
    do not own that may write to a pipe or socket whose reader is gone.

    A plug-in being loaded can write to a socket it owns whose far end has just gone: a
    JUCE plug-in opens its own X connection from the message thread it starts, and an X
    server that resets when its last client leaves closes connections it accepted around
    the reset. libxcb writes with writev(), which cannot ask for MSG_NOSIGNAL, so the
    write raises SIGPIPE and, with the default action, ends the whole host.

    SIGPIPE from a write goes to the writing thread, and a new thread starts with its
    creator's mask; so while this is alive, writes by this thread and by every thread it
    starts fail with EPIPE instead. On destruction a SIGPIPE left pending on this thread
    is taken away, then the old mask comes back. Threads started meanwhile keep SIGPIPE
    blocked, which is what they need. The process-wide disposition is never touched:
    it belongs to the host.  [[ any_thread ]] */
class ScopedSigPipeBlock
{
public:
    ScopedSigPipeBlock();
    ~ScopedSigPipeBlock();

    ScopedSigPipeBlock (const ScopedSigPipeBlock&) = delete;
    ScopedSigPipeBlock& operator= (const ScopedSigPipeBlock&) = delete;

private:
    sigset_t previousMask;
    bool wasAlreadyBlocked = false;
};

} // namespace varnibox
