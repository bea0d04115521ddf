#include "outofprocess/scan/Varniprocess.h"

#if JUCE_LINUX || JUCE_BSD || JUCE_MAC
 #include <unistd.h>
#endif

#if JUCE_LINUX
 #include <sys/wait.h>
#endif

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

// JUCE lets a dropped worker go without waiting for it, so each one that ended would stay in
// the process table as long as the host runs. Collect those, and only those: children of
// this process that have ended and carry the worker program's name. Any other child of the
// host is left to whoever started it.
void reapEndedWorkers (const juce::File& program)
{
   #if JUCE_LINUX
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

        if (fields.size() >= 2 && fields[0] == "Z" && fields[1].getIntValue() == self
             && stat.substring (open + 1, close) == name)
            ::waitpid (pid, nullptr, WNOHANG);
    }
   #else
    juce::ignoreUnused (program);
   #endif
}

} // namespace

Varniprocess::Varniprocess (const juce::File& program)
    : programFile (program)
{
    reapEndedWorkers (programFile);

    if (program.getFullPathName().isEmpty() || ! program.existsAsFile())
        start = Start::programMissing;
    else if (canBeRun (program) && launchWorkerProcess (program, workerIdentifier, 0))
        start = Start::started;
    else
        start = Start::launchFailed;
}

Varniprocess::~Varniprocess()
{
    killWorkerProcess();

    // JUCE reports a failed ping through the message thread and cannot take back a report
    // already under way; let it finish before the reply box goes.
    while (handlersRunning.load() > 0)
        std::this_thread::yield();

    reapEndedWorkers (programFile);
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
