// The reaper of the companion programs: a watched child is collected once it ends, also one
// that ended before it was watched, and a child the host started itself never is. CTest runs
// these again where the kernel gives no pidfds (tests/programs/WithoutPidFds.cpp).

#include "outofprocess/ChildReaper.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnibox
{
namespace
{

/** A child running /bin/cat on a pipe of ours: it runs until end() closes the pipe. */
class Child
{
public:
    Child()
    {
        int fds[2];

        if (::pipe2 (fds, O_CLOEXEC) != 0)
            return;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, fds[0], STDIN_FILENO);
        char cat[] = "/bin/cat";
        char* argv[] = { cat, nullptr };

        if (posix_spawn (&pid, cat, &actions, nullptr, argv, environ) != 0)
            pid = -1;

        posix_spawn_file_actions_destroy (&actions);
        ::close (fds[0]);
        writeEnd = fds[1];
    }

    ~Child()
    {
        end();
    }

    void end()
    {
        if (writeEnd >= 0)
            ::close (writeEnd);
        writeEnd = -1;
    }

    pid_t pid = -1;

private:
    int writeEnd = -1;
};

/** 'R', 'S', 'Z' ... for a child that has not been reaped; nothing once it has. */
std::optional<char> stateOf (pid_t pid)
{
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    const auto afterName = stat.fromLastOccurrenceOf (") ", false, false);

    if (afterName.isEmpty())
        return {};

    return (char) afterName[0];
}

bool waitFor (const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

    while (! done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    return true;
}

TEST (ChildReaper, CollectsEachWatchedChildWhenItEndsAndNeverAnotherChild)
{
    ChildReaper reaper;
    Child hostsOwn, endedBefore, endsLater;
    ASSERT_GT (hostsOwn.pid, 0);
    ASSERT_GT (endedBefore.pid, 0);
    ASSERT_GT (endsLater.pid, 0);

    hostsOwn.end();
    endedBefore.end();
    ASSERT_TRUE (waitFor ([&] { return stateOf (endedBefore.pid) == 'Z' && stateOf (hostsOwn.pid) == 'Z'; }));

    reaper.watch (endedBefore.pid);
    reaper.watch (endsLater.pid);
    EXPECT_TRUE (waitFor ([&] { return ! stateOf (endedBefore.pid).has_value(); })) << "an ended child was left as a zombie";
    EXPECT_TRUE (reaper.isRunning (endsLater.pid));

    endsLater.end();
    EXPECT_TRUE (waitFor ([&] { return ! stateOf (endsLater.pid).has_value(); })) << "a child that ended later was left as a zombie";
    EXPECT_FALSE (reaper.isRunning (endsLater.pid));
    EXPECT_TRUE (reaper.all().empty());

    // The host's own child is still there for the host to collect.
    EXPECT_EQ (stateOf (hostsOwn.pid), 'Z');
    int status = -1;
    EXPECT_EQ (::waitpid (hostsOwn.pid, &status, WNOHANG), hostsOwn.pid);
    EXPECT_TRUE (WIFEXITED (status));
}

TEST (ChildReaper, GoesAwayWhileAChildItWatchesStillRuns)
{
    Child running;
    ASSERT_GT (running.pid, 0);

    {
        ChildReaper reaper;
        reaper.watch (running.pid);
        EXPECT_TRUE (reaper.isRunning (running.pid));
    }

    EXPECT_NE (stateOf (running.pid), 'Z');
    running.end();
    int status = -1;
    EXPECT_EQ (::waitpid (running.pid, &status, 0), running.pid) << "still ours to collect";
}

} // namespace
} // namespace varnibox
