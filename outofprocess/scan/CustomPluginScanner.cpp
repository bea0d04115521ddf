/*
 * Inspects plug-in files for the known-plug-in list either directly through the format or by
 * sending a ScanRequest to a Varniprocess worker and waiting for its reply. findPluginTypesFor
 * picks the path from scanInProcess, which settings broadcasts keep current. The worker path runs
 * sendToWorker, which starts a worker when there is none or it lost its connection, then
 * waitForWorker, which polls the reply box in 50 ms slices and between slices checks the stop
 * request, the user's cancel and the long-scan clock. Answers to the long-scan question reach the
 * waiting scan thread only through cancelledWait and periodRestart, tagged with the wait's id.
 */
#include "outofprocess/scan/CustomPluginScanner.h"

#include "base/ProcessStores.h"
#include "outofprocess/BridgeLog.h"
#include "outofprocess/scan/ScanRequest.h"
#include "outofprocess/scan/Varniprocess.h"

namespace varnibox
{
namespace
{

// Both run on the message thread, posted there: JUCE's own asynchronous alerts block the
// calling thread until the message thread took them, and the message thread may itself be
// waiting for the scan job to end.
void showMessageOnMessageThread (const juce::String& title, const juce::String& message)
{
    // callAsync only queues the lambda, so the scan thread returns at once; title and message are
    // copied in because the caller's strings may be gone when it runs.
    juce::MessageManager::callAsync ([title, message]
    {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon, title, message, "OK");
    });
}

void askOnMessageThread (std::function<void (int)> answer)
{
    // The posted lambda and the box's callback each hold their own copy of answer, so it outlives
    // this call.
    juce::MessageManager::callAsync ([answer = std::move (answer)]
    {
        juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                          .withIconType (juce::MessageBoxIconType::InfoIcon)
                                          .withTitle ("Taking looong...")
                                          .withMessage ("Shall we cancel the scan of this plugin? Note: if this is a shell "
                                                        "plugin (like Waves), the scan can indeed take a long time.")
                                          .withButton ("Yes")
                                          .withButton ("No"),
                                      [answer] (int result) { answer (result); });
    });
}

} // namespace

CustomPluginScanner::Options CustomPluginScanner::Options::defaults()
{
    Options o;
    o.log = writeBridgeLog;
    o.showMessage = showMessageOnMessageThread;
    o.askLongScanQuestion = askOnMessageThread;
    o.millisecondCounter = [] { return juce::Time::getApproximateMillisecondCounter(); };
    o.workerProgram = workerProgramFile();
    return o;
}

CustomPluginScanner::CustomPluginScanner() : CustomPluginScanner (Options::defaults()) {}

// Empty function members are filled from defaults() so that tests can replace only some;
// workerProgram and longScanThresholdMs are kept as given.
CustomPluginScanner::CustomPluginScanner (Options o) : options (std::move (o))
{
    auto fallback = Options::defaults();
    if (! options.log)                  options.log = fallback.log;
    if (! options.showMessage)          options.showMessage = fallback.showMessage;
    if (! options.askLongScanQuestion)  options.askLongScanQuestion = fallback.askLongScanQuestion;
    if (! options.millisecondCounter)   options.millisecondCounter = fallback.millisecondCounter;

    // The weak references are taken later on the scan thread; their shared part is made
    // here, where nothing else can be making it at the same time.
    juce::WeakReference<CustomPluginScanner> { this };

    // Only an open store is subscribed to; without one the mode stays on the worker until
    // setScanInProcess changes it.
    if ((subscribedSettings = ProcessStores::settings()) != nullptr)
        subscribedSettings->addChangeListener (this);

    readScanMode();
}

CustomPluginScanner::~CustomPluginScanner()
{
    // Clearing the weak references first makes a long-scan answer that arrives later find no
    // scanner and do nothing.
    masterReference.clear();

    // The settings store may have been closed and reopened since; then it no longer knows us.
    if (subscribedSettings != nullptr && ProcessStores::isOpenSettings (subscribedSettings))
        subscribedSettings->removeChangeListener (this);

    // Taking the lock waits for a scan thread still using the worker before the worker is
    // destroyed.
    const std::lock_guard<std::mutex> lock (workerLock);
    worker.reset();
}

bool CustomPluginScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                              juce::OwnedArray<juce::PluginDescription>& result,
                                              const juce::String& fileOrIdentifier)
{
    const auto formatName = format.getName();

    if (formatName == "Internal")
        return false;

    // Switching to in-process drops the worker so no idle process outlives the mode change; a
    // later switch back starts a fresh one.
    if (scanInProcess)
    {
        {
            const std::lock_guard<std::mutex> lock (workerLock);
            worker.reset();
        }

        format.findAllTypesForFile (result, fileOrIdentifier);
        return true;
    }

    const std::lock_guard<std::mutex> lock (workerLock);
    // The lock is held through the whole wait, up to the user's answer, so scanFinished and the
    // destructor block until this file is done.
    const auto verdict = scanInWorkerProcess (formatName, fileOrIdentifier, result);

    // A worker still busy with a file we stopped waiting for would answer the next request
    // with that file's plug-ins: the next file gets a fresh one.
    if (verdict != Verdict::inspected)
        worker.reset();

    // Example: the worker crashed, so failed gives false; the job was stopped before an answer, so
    // notInspected gives true with result empty.
    return verdict != Verdict::failed;
}

CustomPluginScanner::Verdict CustomPluginScanner::scanInWorkerProcess (const juce::String& formatName,
                                                                       const juce::String& fileOrIdentifier,
                                                                       juce::OwnedArray<juce::PluginDescription>& result)
{
    options.log ("CustomPluginScanner: trying " + fileOrIdentifier + " in format " + formatName);

    if (! sendToWorker (ScanRequest { formatName, fileOrIdentifier }.toMessage()))
        return Verdict::notInspected;

    return waitForWorker (formatName, fileOrIdentifier, result);
}

bool CustomPluginScanner::sendToWorker (const juce::MemoryBlock& request)
{
    // At most two rounds: a send that fails on a kept worker drops it and retries once with a
    // fresh one; a send that fails on a fresh worker is reported and gives up.
    for (;;)
    {
        // A worker that died after its last answer is replaced here, before this file
        // could be blamed for it.
        const bool fresh = worker == nullptr || worker->replies().hasLostConnection();

        if (fresh && ! startWorker())
            return false;

        worker->replies().forgetAnswer();

        if (worker->send (request))
            return true;

        options.log ("CustomPluginScanner: failed to send message to worker");
        worker.reset();

        if (fresh)
        {
            reportOnce (reportedNoContact, "Cannot communicate with background scanner",
                        "Please try to use in-process scanning instead.");
            return false;
        }
    }
}

bool CustomPluginScanner::startWorker()
{
    worker = std::make_unique<Varniprocess> (options.workerProgram);
    options.log ("CustomPluginScanner:: starting new varniprocess");

    // Each kind of failed start is reported once per scan through its own flag; then the half-made
    // worker is dropped so the next file tries again.
    switch (worker->getStart())
    {
        case Varniprocess::Start::started:
            return true;

        case Varniprocess::Start::programMissing:
            reportOnce (reportedMissingProgram, "Scanner not found",
                        "The background scan app was not found, please rerun the necessary installer...");
            break;

        case Varniprocess::Start::launchFailed:
            reportOnce (reportedLaunchFailure, "Background scanning process could not be started",
                        "Please try to use in-process scanning.");
            break;
    }

    worker.reset();
    return false;
}

CustomPluginScanner::Verdict CustomPluginScanner::waitForWorker (const juce::String& formatName,
                                                                 const juce::String& fileOrIdentifier,
                                                                 juce::OwnedArray<juce::PluginDescription>& result)
{
    // Ids skip 0 because cancelledWait and periodRestart start at 0 and would match it; after
    // 0xFFFFFFFF the counter wraps to 0 and steps on to 1.
    const auto waitId = ++lastWaitId == 0 ? ++lastWaitId : lastWaitId;
    auto periodStart = options.millisecondCounter();
    juce::uint64 restartSeen = periodRestart.load();
    bool asked = false;

    for (;;)
    {
        // The scan job's stop request: the file counts as not inspected, so it is not blacklisted.
        if (shouldExit())
            return Verdict::notInspected;

        if (cancelledWait.load() == waitId)
            return Verdict::failed;

        auto outcome = worker->replies().waitFor (waitSliceMs);

        // Any outcome other than nothing ends the wait; xml is read whenever present, even when
        // the kind is not answer and the verdict is failed.
        if (outcome.kind != ScanReplyBox::Outcome::Kind::nothing)
        {
            if (outcome.xml != nullptr)
                takeAnswer (*outcome.xml, formatName, fileOrIdentifier, result);

            return outcome.kind == ScanReplyBox::Outcome::Kind::answer ? Verdict::inspected : Verdict::failed;
        }

        const auto restart = periodRestart.load();

        // Only a "No" given to this very wait restarts its clock: periodRestart holds the wait id
        // in its high 32 bits and the counter in its low 32, and clearing asked lets the question
        // come again after another threshold.
        if (restart != restartSeen && (juce::uint32) (restart >> 32) == waitId)
        {
            restartSeen = restart;
            periodStart = (juce::uint32) restart;
            asked = false;
        }

        // The unsigned 32-bit difference survives the counter's wrap: a start of 0xFFFFFF00 and a
        // now of 0x100 give 0x200, 512 ms.
        if (! asked && (juce::uint32) (options.millisecondCounter() - periodStart) > options.longScanThresholdMs)
        {
            asked = true;
            askLongScanQuestion (waitId);
        }
    }
}

void CustomPluginScanner::takeAnswer (const juce::XmlElement& answer, const juce::String& formatName,
                                      const juce::String& fileOrIdentifier,
                                      juce::OwnedArray<juce::PluginDescription>& result)
{
    options.log ("CustomPluginScanner: got response!");
    options.log (answer.toString());

    // Children that are not valid descriptions are skipped one by one; an answer with none leaves
    // result empty, and the file still counts as inspected.
    for (auto* child : answer.getChildIterator())
    {
        juce::PluginDescription description;

        if (! description.loadFromXml (*child))
            continue;

        // The worker runs the plug-in's code; a description of another file or another
        // format than the one asked for would later be loaded in this process unasked.
        if (description.fileOrIdentifier != fileOrIdentifier || description.pluginFormatName != formatName)
        {
            options.log ("CustomPluginScanner: ignored a description of " + description.fileOrIdentifier
                         + " in format " + description.pluginFormatName);
            continue;
        }

        result.add (new juce::PluginDescription (description));
    }
}

void CustomPluginScanner::askLongScanQuestion (juce::uint32 waitId)
{
    // The callback holds a weak reference and the wait id, not this, because it may run after the
    // scanner is gone or after this wait has ended.
    options.askLongScanQuestion ([weak = juce::WeakReference<CustomPluginScanner> (this), waitId] (int answer)
    {
        if (auto* self = weak.get())
            self->answerLongScanQuestion (waitId, answer);
    });
}

void CustomPluginScanner::answerLongScanQuestion (juce::uint32 waitId, int answer)
{
    // Example: "No" on wait 7 at counter 123456 stores (7 << 32) | 123456, and wait 7 then
    // restarts its period at 123456.
    if (answer == 1)
        cancelledWait = waitId;
    else
        periodRestart = ((juce::uint64) waitId << 32) | options.millisecondCounter();
}

void CustomPluginScanner::reportOnce (std::atomic<bool>& reported, const juce::String& title, const juce::String& message)
{
    // exchange sets the flag and returns its old value in one step, so repeated failures show one
    // message until scanFinished clears it.
    if (! reported.exchange (true))
        options.showMessage (title, message);
}

void CustomPluginScanner::scanFinished()
{
    {
        const std::lock_guard<std::mutex> lock (workerLock);
        worker.reset();
    }

    // Clearing the flags lets the next scan report worker problems again.
    reportedMissingProgram = false;
    reportedLaunchFailure = false;
    reportedNoContact = false;
}

juce::File CustomPluginScanner::workerProgramFile()
{
   #if JUCE_WINDOWS
    const char* name = sizeof (void*) == 8 ? "Probehand64.exe" : "Probehand.exe";
   #else
    const char* name = sizeof (void*) == 8 ? "Probehand64" : "Probehand";
   #endif

    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
               .getChildFile ("VELK").getChildFile (name);
}

void CustomPluginScanner::changeListenerCallback (juce::ChangeBroadcaster*)
{
    readScanMode();
}

void CustomPluginScanner::readScanMode()
{
    // A store without the key reads as 0, in process; without a store the current mode is kept.
    if (subscribedSettings != nullptr)
        scanInProcess = subscribedSettings->getIntValue (scanModeKey, 0) == 0;
}

} // namespace varnibox
