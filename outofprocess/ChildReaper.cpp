#include "outofprocess/ChildReaper.h"

#include <juce_core/juce_core.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnibox
{

namespace
{
    // How often children without a pidfd are looked at.
    constexpr int lookAgainMs = 100;
}

ChildReaper::ChildReaper() : wakeFd (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildReaper::~ChildReaper()
{
    {
        const std::lock_guard<std::mutex> l (lock);
        stopping = true;
    }

    wake();

    if (reaper.joinable())
        reaper.join();

    for (auto& [pid, pidFd] : running)
        if (pidFd >= 0)
            ::close (pidFd);

    if (wakeFd >= 0)
        ::close (wakeFd);
}

void ChildReaper::watch (pid_t pid)
{
    // Opened while the child cannot have been reaped: no one else waits for it.
    const auto pidFd = (int) ::syscall (SYS_pidfd_open, pid, 0);
    const std::lock_guard<std::mutex> l (lock);

    if (const auto known = running.find (pid); known != running.end())
    {
        if (pidFd >= 0)
            ::close (pidFd);
        return;
    }

    running[pid] = pidFd;

    if (! reaper.joinable() && ! stopping)
        reaper = std::thread ([this] { reapLoop(); });

    wake();
}

bool ChildReaper::isRunning (pid_t pid)
{
    const std::lock_guard<std::mutex> l (lock);
    return running.count (pid) != 0 && ! reapIfEnded (pid);
}

std::vector<pid_t> ChildReaper::all()
{
    const std::lock_guard<std::mutex> l (lock);
    std::vector<pid_t> pids;

    for (auto& entry : running)
        pids.push_back (entry.first);

    return pids;
}

// Call with the lock held.
bool ChildReaper::reapIfEnded (pid_t pid)
{
    int status = 0;

    if (::waitpid (pid, &status, WNOHANG) == 0)
        return false;

    if (const auto found = running.find (pid); found != running.end())
    {
        if (found->second >= 0)
            ::close (found->second);

        running.erase (found);
    }

    return true;
}

void ChildReaper::wake() noexcept
{
    if (wakeFd >= 0)
    {
        const juce::uint64 one = 1;
        [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
    }
}

void ChildReaper::reapLoop()
{
    std::vector<pollfd> watched;
    std::vector<pid_t> pids;

    for (;;)
    {
        watched.assign (1, pollfd { wakeFd, POLLIN, 0 });
        pids.assign (1, 0);
        bool anyWithoutPidFd = false;
        {
            const std::lock_guard<std::mutex> l (lock);

            if (stopping)
                return;

            for (auto& [pid, pidFd] : running)
            {
                if (pidFd >= 0)
                {
                    watched.push_back (pollfd { pidFd, POLLIN, 0 });
                    pids.push_back (pid);
                }
                else
                {
                    anyWithoutPidFd = true;
                }
            }
        }

        // A child the kernel gave no pidfd for (kernels before 5.3, sandboxes that refuse the
        // call), or no way to wake this thread: nothing tells when it ends, so it is looked at
        // again after a while, by its own pid only.
        const bool pollsOnItsOwn = anyWithoutPidFd || wakeFd < 0;

        if (::poll (watched.data(), (nfds_t) watched.size(), pollsOnItsOwn ? lookAgainMs : -1) < 0)
            continue;

        if ((watched[0].revents & POLLIN) != 0)
        {
            juce::uint64 count = 0;
            [[maybe_unused]] const auto drained = ::read (wakeFd, &count, sizeof (count));
        }

        const std::lock_guard<std::mutex> l (lock);

        for (size_t i = 1; i < watched.size(); ++i)
            if (watched[i].revents != 0 && running.count (pids[i]) != 0)
                reapIfEnded (pids[i]);

        if (pollsOnItsOwn)
        {
            for (auto it = running.begin(); it != running.end();)
            {
                const auto [pid, pidFd] = *it++;     // reaping erases the entry

                if (pidFd < 0)
                    reapIfEnded (pid);
            }
        }
    }
}

} // namespace varnibox
