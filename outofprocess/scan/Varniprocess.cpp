#include "outofprocess/scan/Varniprocess.h"

#if JUCE_LINUX || JUCE_BSD || JUCE_MAC
 #include <unistd.h>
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

} // namespace

Varniprocess::Varniprocess (const juce::File& program)
{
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
