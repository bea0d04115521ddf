#pragma once

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace varnibox
{

/** Child processes of this one that are reaped as soon as they end, by a thread of this
    object, so that none stays in the process table as a zombie for as long as the host runs.
    Only the pids handed to watch() are ever waited for; any other child of the host is not
    ours. Every reap happens under the lock and forgets the pid at once, so a pid that the
    system hands out again is never taken for one of ours.

    A child is watched through a pidfd where the kernel gives one. Where it does not (before
    Linux 5.3, or in a sandbox that refuses the call) the thread looks at that child by its
    pid every 100 ms instead: never by waiting for any child, since the host's own are not
    ours to collect.

    Meant as a static object: its thread stops with it (static destruction), so it never
    runs in an unloaded library.  [[ any thread ]] */
class ChildReaper
{
public:
    ChildReaper();
    ~ChildReaper();

    /** Watches a child of this process that no one has reaped yet (none else waits for it). */
    void watch (pid_t);

    /** Whether a watched child still runs; reaps it when it has ended. */
    bool isRunning (pid_t);

    /** The watched children, running or not reaped yet. */
    std::vector<pid_t> all();

private:
    bool reapIfEnded (pid_t);
    void wake() noexcept;
    void reapLoop();

    std::mutex lock;
    std::map<pid_t, int> running;     // pid -> pidfd (-1 when the kernel has none)
    const int wakeFd;
    bool stopping = false;
    std::thread reaper;

    ChildReaper (const ChildReaper&) = delete;
    ChildReaper& operator= (const ChildReaper&) = delete;
};

} // namespace varnibox
