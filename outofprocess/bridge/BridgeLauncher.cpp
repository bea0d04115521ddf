#include "outofprocess/bridge/BridgeLauncher.h"

#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace varnibox
{

namespace
{

std::mutex childrenLock;
std::set<pid_t> children;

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
    {
        const std::lock_guard<std::mutex> l (childrenLock);
        children.insert (pid);
    }

    return pid > 0 ? pid : -1;
}

bool BridgeLauncher::isRunning (pid_t pid)
{
    if (pid <= 0)
        return false;

    const std::lock_guard<std::mutex> l (childrenLock);

    if (children.count (pid) == 0)
        return false;

    int status = 0;
    const auto r = ::waitpid (pid, &status, WNOHANG);

    if (r == 0)
        return true;

    children.erase (pid);
    return false;
}

juce::Array<pid_t> BridgeLauncher::runningChildren()
{
    std::vector<pid_t> all;
    {
        const std::lock_guard<std::mutex> l (childrenLock);
        all.assign (children.begin(), children.end());
    }

    juce::Array<pid_t> result;

    for (auto pid : all)
        if (isRunning (pid))
            result.add (pid);

    return result;
}

} // namespace varnibox
