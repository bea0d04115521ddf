#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace varnibox
{

class Varniprocess;
class StoreFile;

/** The custom scanner a folder scan installs into the known-plug-in list: each file is
    inspected either in this process or by the Probehand worker program, so that a plug-in
    that crashes or hangs while it is inspected takes down only the worker.

    The worker is started by the first file that needs it and kept for the following files;
    a file that fails (the worker crashed, hung and the user gave up, or could not be reached)
    drops it, and the next file starts a fresh one. "pluginScanMode" in the settings store
    chooses the mode on every change broadcast of the store (0: in process); a folder scan
    calls setScanInProcess (false) right after construction, so every scan begins with the
    worker.

    Threads. findPluginTypesFor() runs on the scan thread (a thread-pool job); the worker's
    answers arrive on JUCE's connection thread; the settings broadcasts, the alerts and the
    answer to the long-scan question run on the message thread, which the scan thread only
    ever posts to (never waits for). Construction and destruction happen on the message
    thread, and the owner stops the scan job before it destroys the scanner: a scan thread
    waiting inside findPluginTypesFor() leaves within one 50 ms slice once its job is asked
    to stop.
*/
class CustomPluginScanner : public juce::KnownPluginList::CustomScanner,
                            private juce::ChangeListener
{
public:
    /** The places where the scanner meets the outside world; tests replace them. */
    struct Options
    {
        /** Receives the scanner's diagnostic lines; by default the bridge's diagnostic log. */
        std::function<void (const juce::String&)> log;

        /** Shows an information box with one "OK" button. Called on the scan thread; must
            not wait for the message thread. */
        std::function<void (const juce::String& title, const juce::String& message)> showMessage;

        /** Asks the long-scan question; the callback takes 1 for "Yes", 0 for "No" and may
            be called on any thread, at any later time, or never. Called on the scan thread;
            must not wait for the message thread. */
        std::function<void (std::function<void (int)> answer)> askLongScanQuestion;

        /** Milliseconds, wrapping at 2^32 like JUCE's approximate millisecond counter. */
        std::function<juce::uint32()> millisecondCounter;

        /** How long a file may take in the worker before the long-scan question is asked. */
        juce::uint32 longScanThresholdMs = 60000;

        /** The worker program; workerProgramFile() unless a test says otherwise. */
        juce::File workerProgram;

        /** Everything as the product uses it. */
        static Options defaults();
    };

    /** Subscribes to the settings store's broadcasts and takes the mode from it.
        [[ message_thread ]] */
    CustomPluginScanner();
    explicit CustomPluginScanner (Options);

    /** Drops the worker (its connection is shut first) and unsubscribes.  [[ message_thread ]] */
    ~CustomPluginScanner() override;

    /** Inspects one file as the mode says. False puts the file on the blacklist (JUCE does
        that): a worker that crashed or was given up on. A stop request of the scan job gives
        true with nothing found. "Internal" is never scanned.  [[ scan thread ]] */
    bool findPluginTypesFor (juce::AudioPluginFormat&,
                             juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& fileOrIdentifier) override;

    /** Drops the worker; problems with the worker program are reported again by the next
        scan.  [[ message_thread ]], after the scan job stopped */
    void scanFinished() override;

    /** Chooses where files are inspected from now on.  [[ any thread ]] */
    void setScanInProcess (bool inProcess) noexcept     { scanInProcess = inProcess; }
    bool isScanningInProcess() const noexcept           { return scanInProcess; }

    /** Where the worker program lives: "VELK/Probehand64" in the user's application-data
        folder (~/.config on Linux; ".exe" added on Windows, "Probehand" for 32-bit builds). */
    static juce::File workerProgramFile();

    /** Key of the settings store that chooses the mode: 0 in process, else the worker. */
    static constexpr const char* scanModeKey = "pluginScanMode";

    /** How long the scan thread waits for the worker before it looks at its stop request,
        the user's answer and the clock again. */
    static constexpr int waitSliceMs = 50;

private:
    enum class Verdict
    {
        inspected,      // the worker answered: true
        failed,         // the worker crashed or was given up on: false, blacklisted
        notInspected    // never reached the worker, or the scan stops: true, nothing found
    };

    Verdict scanInWorkerProcess (const juce::String& formatName, const juce::String& fileOrIdentifier,
                                 juce::OwnedArray<juce::PluginDescription>& result);
    bool sendToWorker (const juce::MemoryBlock& request);
    bool startWorker();
    Verdict waitForWorker (const juce::String& formatName, const juce::String& fileOrIdentifier,
                           juce::OwnedArray<juce::PluginDescription>& result);
    void takeAnswer (const juce::XmlElement&, const juce::String& formatName,
                     const juce::String& fileOrIdentifier, juce::OwnedArray<juce::PluginDescription>& result);
    void askLongScanQuestion (juce::uint32 waitId);
    void answerLongScanQuestion (juce::uint32 waitId, int answer);
    void reportOnce (std::atomic<bool>& reported, const juce::String& title, const juce::String& message);

    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void readScanMode();

    Options options;
    StoreFile* subscribedSettings = nullptr;
    std::atomic<bool> scanInProcess { false };

    std::mutex workerLock;                    // the scan thread holds it while it uses the worker
    std::unique_ptr<Varniprocess> worker;

    // Each wait for the worker has its own number, so that an answer to the long-scan
    // question that comes late only ever touches the wait that asked it.
    juce::uint32 lastWaitId = 0;                                 // scan thread
    std::atomic<juce::uint32> cancelledWait { 0 };               // "Yes": this wait gives up
    std::atomic<juce::uint64> periodRestart { 0 };               // "No": wait id << 32 | counter

    std::atomic<bool> reportedMissingProgram { false }, reportedLaunchFailure { false },
                      reportedNoContact { false };

    JUCE_DECLARE_WEAK_REFERENCEABLE (CustomPluginScanner)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomPluginScanner)
};

} // namespace varnibox
