#pragma once

#include "outofprocess/scan/ScanReplyBox.h"

#include <juce_events/juce_events.h>

#include <atomic>

namespace varnibox
{

/** Starts one scanning worker process and owns the connection to it; the worker's answers
    and the loss of the connection go to replies(), where the scan thread waits for them.

    Linux notes. JUCE's launch reports success as soon as fork() did, so a program that
    cannot be run is caught here first; the launch and the first send may each block up to
    JUCE's 8 s connection time-out while a worker that never connects is waited for. A
    dropped worker is told to quit and its pipes are closed, but JUCE neither kills nor reaps
    it: the worker exits by itself when its connection goes, and a reaper thread collects
    every worker started here as soon as it ends, also after its coordinator is gone.
*/
class Varniprocess : public juce::ChildProcessCoordinator
{
public:
    enum class Start { started, programMissing, launchFailed };

    /** Starts the program (unless it is missing or cannot be run) and connects to it.
        [[ scan thread ]] */
    explicit Varniprocess (const juce::File& program);

    /** Shuts the connection before anything of this object goes, so that the connection's
        thread never calls into a half-destroyed object. */
    ~Varniprocess() override;

    Start getStart() const noexcept                     { return start; }

    /** Sends one message; false when the worker was never started or the send failed. */
    bool send (const juce::MemoryBlock&);

    ScanReplyBox& replies() noexcept                    { return replyBox; }

    /** The identifier JUCE's child-process connection is started with. */
    static constexpr const char* workerIdentifier = "Probehand";

private:
    void handleMessageFromWorker (const juce::MemoryBlock&) override;
    void handleConnectionLost() override;

    const juce::File programFile;
    ScanReplyBox replyBox;
    Start start = Start::launchFailed;
    std::atomic<int> handlersRunning { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Varniprocess)
};

} // namespace varnibox
