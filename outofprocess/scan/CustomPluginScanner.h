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
        /** Receives the scanner's diagnostic lines. */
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

    /** Drops the worker; reports again at the next scan.  [[ any thread ]] */
    void scanFinished() override;

    /** Chooses where files are inspected from now on.  [[ any thread ]] */
    void setScanInProcess (bool inProcess) noexcept     { scanInProcess = inProcess; }
    bool isScanningInProcess() const noexcept           { return scanInProcess; }

    /** Where the worker program lives: "VELK/Probehand64" in the user's application-data
        folder (~/.config on Linux; ".exe" added on Windows, "Probehand" for 32-bit builds). */
    static juce::File workerProgramFile();

    /** Key of the settings store that chooses the mode: 0 in process, else the worker. */
    static constexpr const char* scanModeKey = "pluginScanMode";

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void readScanMode();

    Options options;
    StoreFile* subscribedSettings = nullptr;
    std::atomic<bool> scanInProcess { false };

    JUCE_DECLARE_WEAK_REFERENCEABLE (CustomPluginScanner)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomPluginScanner)
};

} // namespace varnibox
