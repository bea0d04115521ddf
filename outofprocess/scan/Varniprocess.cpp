#include "outofprocess/scan/Varniprocess.h"

#include "outofprocess/ChildReaper.h"

#if JUCE_LINUX || JUCE_BSD || JUCE_MAC
 #include <unistd.h>
#endif

#include <mutex>
#include <thread>

namespace varnibox
{
namespace
{

bool canBeRun (const juce::File& program)
{
   #if JUCE_LINUX || JUCE_BSD || JUCE_MAC
    // Without this a program that cannot be run "starts" (fork succeeded), and the scan
    // then waits twice for JUCE's connection time-out.
    return ::access (program.getFullPathName().toRawUTF8(), X_OK) == 0;
   #else
    return true;
   #endif
}

// JUCE lets a dropped worker go without waiting for it: its ChildProcess is destroyed
// without a waitpid, and the worker ends by itself a little later, when it sees its
// connection gone. Each worker is therefore handed to a reaper that collects it whenever it
// ends, also after the last coordinator is gone. JUCE does not tell a worker's pid, so the
// workers are found among this process's children by their program's name: all of them are
// ours (only this class starts that program), and each is watched once.
ChildReaper& workers()
{
    static ChildReaper instance;
    return instance;
}

void watchWorkers (const juce::File& program)
{
   #if JUCE_LINUX
    // One search at a time, so that a child seen here cannot be reaped by another search
    // (and its pid reused) before it is watched.
    static std::mutex searching;
    const std::lock_guard<std::mutex> l (searching);

    const auto self = ::getpid();
    const auto name = program.getFileName().substring (0, 15);     // the kernel keeps 15 characters

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto pid = entry.getFile().getFileName().getIntValue();
        if (pid <= 0)
            continue;

        // "pid (name) state ppid ...", where the name may hold blanks and brackets.
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        const auto open = stat.indexOfChar ('('), close = stat.lastIndexOfChar (')');
        if (open < 0 || close < open)
            continue;

        auto fields = juce::StringArray::fromTokens (stat.substring (close + 1), " ", "");
        fields.removeEmptyStrings();

        if (fields.size() >= 2 && fields[1].getIntValue() == self && stat.substring (open + 1, close) == name)
            workers().watch ((pid_t) pid);    // one that has ended already is reaped at once
    }
   #else
    juce::ignoreUnused (program);
   #endif
}

} // namespace

Varniprocess::Varniprocess (const juce::File& program)
    : programFile (program)
{
    if (program.getFullPathName().isEmpty() || ! program.existsAsFile())
        start = Start::programMissing;
    else if (canBeRun (program) && launchWorkerProcess (program, workerIdentifier, 0))
        start = Start::started;
    else
        start = Start::launchFailed;

    // Also after a failed launch: the program may run without ever having connected.
    if (start != Start::programMissing)
        watchWorkers (programFile);
}

Varniprocess::~Varniprocess()
{
    killWorkerProcess();

    // JUCE reports a failed ping through the message thread and cannot take back a report
    // already under way; let it finish before the reply box goes.
    while (handlersRunning.load() > 0)
        std::this_thread::yield();
}

bool Varniprocess::send (const juce::MemoryBlock& message)
{
    // JUCE asserts when asked to send without a connection; a failed launch has none.
    return start == Start::started && sendMessageToWorker (message);
}

void Varniprocess::handleMessageFromWorker (const juce::MemoryBlock& message)
{
    replyBox.postAnswer (message.getData(), message.getSize());
}

void Varniprocess::handleConnectionLost()
{
    ++handlersRunning;
    replyBox.postLostConnection();
    --handlersRunning;
}

} // namespace varnibox
