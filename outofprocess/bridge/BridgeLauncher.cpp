#include "outofprocess/bridge/BridgeLauncher.h"

#include "outofprocess/ChildReaper.h"

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnibox
{

namespace
{

/** The bridges this process started: a bridge outlives its last client by a few seconds,
    when no instance is left to ask. */
ChildReaper& children()
{
    static ChildReaper instance;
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
        children().watch (pid);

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
