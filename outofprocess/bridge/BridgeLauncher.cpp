#include "outofprocess/bridge/BridgeLauncher.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnibox
{

namespace
{

/** The bridges this process started, and a thread that reaps each one as soon as it ends:
    a bridge outlives its last client by a few seconds, when no instance is left to ask.
    Only these pids are ever waited for; any other child of the host is not ours.

    Every reap happens under the lock and removes the pid at once, so a pid that the
    system hands out again is never taken for one of ours. The thread stops with the
    library (static destruction), so it never runs in unloaded code. */
class Children
{
public:
    ~Children()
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

    void add (pid_t pid)
    {
        // Opened while the child cannot have been reaped: no one else waits for it.
        const auto pidFd = (int) ::syscall (SYS_pidfd_open, pid, 0);
        const std::lock_guard<std::mutex> l (lock);
        running[pid] = pidFd;

        if (pidFd >= 0 && wakeFd >= 0 && ! reaper.joinable() && ! stopping)
            reaper = std::thread ([this] { reapLoop(); });

        wake();
    }

    bool isRunning (pid_t pid)
    {
        const std::lock_guard<std::mutex> l (lock);
        return running.count (pid) != 0 && ! reapIfEnded (pid);
    }

    std::vector<pid_t> all()
    {
        const std::lock_guard<std::mutex> l (lock);
        std::vector<pid_t> pids;

        for (auto& entry : running)
            pids.push_back (entry.first);

        return pids;
    }

private:
    /** Reaps the child if it has ended and forgets it. Call with the lock held. */
    bool reapIfEnded (pid_t pid)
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

    void wake() noexcept
    {
        if (wakeFd >= 0)
        {
            const juce::uint64 one = 1;
            [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
        }
    }

    void reapLoop()
    {
        std::vector<pollfd> watched;
        std::vector<pid_t> pids;

        for (;;)
        {
            watched.assign (1, pollfd { wakeFd, POLLIN, 0 });
            pids.assign (1, 0);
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
                }
            }

            if (::poll (watched.data(), (nfds_t) watched.size(), -1) <= 0)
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
        }
    }

    std::mutex lock;
    std::map<pid_t, int> running;     // pid -> pidfd (-1 when the kernel has none)
    const int wakeFd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool stopping = false;
    std::thread reaper;
};

Children& children()
{
    static Children instance;
    return instance;
}

} // namespace

juce::String BridgeLauncher::checkProgramFile (const juce::File& file)
{
    if (file.getFullPathName().isEmpty())
        return "no program path";

    struct stat st {};

    if (::stat (file.getFullPathName().toRawUTF8(), &st) != 0)
        return "program file missing";

    if (! S_ISREG (st.st_mode))
        return "program is not a regular file";

    if (st.st_uid != ::getuid())
        return "program file is owned by another user";

    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "program file is writable by others";

    if ((st.st_mode & S_IXUSR) == 0)
        return "program file is not executable";

    return {};
}

pid_t BridgeLauncher::start (const juce::File& program, const juce::StringArray& arguments)
{
    if (checkProgramFile (program).isNotEmpty())
        return -1;

    // Everything the child needs is built before fork: after it, only calls that are
    // safe in a copy of a threaded process.
    const std::string path = program.getFullPathName().toStdString();
    std::vector<std::string> args { path };

    for (auto& a : arguments)
        args.push_back (a.toStdString());

    std::vector<char*> argv;

    for (auto& a : args)
        argv.push_back (a.data());

    argv.push_back (nullptr);

    const auto pid = ::fork();

    if (pid == 0)
    {
        const int devNull = ::open ("/dev/null", O_RDWR);

        if (devNull >= 0)
        {
            ::dup2 (devNull, 0);
            ::dup2 (devNull, 1);
            ::dup2 (devNull, 2);
        }

        ::close_range (3, ~0u, 0);
        ::setpgid (0, 0);             // the host's terminal signals are not the bridge's
        ::execv (path.c_str(), argv.data());
        ::_exit (127);
    }

    if (pid > 0)
        children().add (pid);

    return pid > 0 ? pid : -1;
}

bool BridgeLauncher::isRunning (pid_t pid)
{
    return pid > 0 && children().isRunning (pid);
}

juce::Array<pid_t> BridgeLauncher::runningChildren()
{
    juce::Array<pid_t> result;

    for (auto pid : children().all())
        if (isRunning (pid))
            result.add (pid);

    return result;
}

} // namespace varnibox
