#pragma once

#include <atomic>

namespace varnibox
{

/** Keeps the X errors of one connection of ours from Xlib's error handler while it exists,
    and notes them instead.

    Xlib has one error handler for the whole process, and its default one ends the process.
    In a host that handler is the host's: it must go on seeing every error of the host's own
    connections, and it must never be swapped for one of ours. Swaps from several threads
    (a plug-in is created on whatever thread the host likes, its windows work on the message
    thread, and each of our editions loaded in one host has its own) cannot all be undone in
    order, and a handler left behind points into a library that the host may unload. So the
    trap leaves that handler alone and hooks only the conversion of this connection's
    errors, which Xlib keeps per connection; the hooks are put back when the last trap on
    the connection ends and die with the connection at the latest.

    Traps may nest on one connection and end in any order: the connection stays hooked while
    any of them is open. An error goes on only when every trap open on the connection passes
    it on, and each trap that does not pass it on notes it.

    Use it only on a connection that this process opened for itself, from one thread at a
    time. The destructor waits for the server's answers first, so that no error of the
    trapped requests arrives after it.  [[ any_thread ]] */
class ScopedXErrorTrap
{
public:
    /** `display` is an Xlib `Display*`; null (or no Xlib) makes a trap that does nothing.
        Errors of requests with the major opcode `passedOnRequestCode` go on as if there were
        no trap: for a check that someone else makes with a handler of their own. */
    explicit ScopedXErrorTrap (void* display, int passedOnRequestCode = -1);
    ~ScopedXErrorTrap();

    ScopedXErrorTrap (const ScopedXErrorTrap&) = delete;
    ScopedXErrorTrap& operator= (const ScopedXErrorTrap&) = delete;

    /** Whether every request on the connection so far went through (waits for the server's
        answers). */
    bool succeeded();

    /** Xlib's error conversion routine for one error code. */
    using Conversion = int (*) (void* display, void* error, void* wireError);

private:
    static int noteError (void* display, void* error, void* wireError);

    void* const display;
    const int passedOnRequest;
    bool registered = false;
    bool holdsOriginal = false;     // under the list's lock
    std::atomic<bool> failed { false };

    // What the connection had before any trap hooked it, held by the oldest trap open on it
    // (handed to the next one when that ends first) and put back by the last to end.
    std::atomic<Conversion> original[256] {};
};

} // namespace varnibox
