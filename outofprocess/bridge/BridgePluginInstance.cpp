/*
 * Stands in, inside the host, for a plug-in that runs in a separate bridge process, speaking to it
 * with XML messages over a socket and exchanging audio and MIDI over a pipe. The constructor
 * connects (to a bridge of this user already listening, or to one it launches), asks for the
 * plug-in by name, reads buses, latency and description from the answer, opens the pipe for the
 * plug-in's index and fetches every parameter. Waiting requests go through requestAndWait, one at
 * a time; requests sent without waiting are recorded in a ring that messageReceived, on the reader
 * thread, matches in order. Host writes to parameters only mark atomic caches, which the sender
 * thread sends and follows with text requests. processBlock hands each block to the bridge and
 * back in lock-step, and on a pipe failure it only marks it; the sender thread logs it and the
 * editor is repainted through the message thread, guarded by the shared life record.
 */
#include "outofprocess/bridge/BridgePluginInstance.h"

#include "base/CheckedBase64.h"
#include "outofprocess/BridgeLog.h"
#include "outofprocess/bridge/AudioPipeBlock.h"
#include "outofprocess/bridge/BridgeEndpoint.h"
#include "outofprocess/bridge/BridgeLauncher.h"
#include "outofprocess/bridge/BridgePluginAudioProcessorEditor.h"
#include "outofprocess/bridge/BridgeXml.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <ctime>

namespace varnibox
{

namespace
{

// Bounds on what the bridge may tell us, before any of it sizes anything here.
constexpr int maxParameters = 65536;
// Program counts above this are clamped by getNumPrograms, so a wrong answer cannot size anything
// large.
constexpr int maxPrograms = 65536;
constexpr int maxLatencySamples = 1 << 20;
constexpr int maxBusChannels = 64;
constexpr int maxEditorSide = 16384;
// The scratch for MIDI coming back is as large as a pipe block allows; exchangeBlock treats any
// returned size above it as a failed read.
constexpr int returnedMidiCapacity = AudioPipeBlock::maxMidiBytes;
// Preparations by a rendering thread whose latency the bridge has not answered yet: only
// the newest answer matters, so a few places are room enough.
constexpr size_t maxPendingLatencies = 16;
// Sizes the header array on the audio thread's stack, so writing a header needs no allocation.
constexpr int blockHeaderBytes = AudioPipeBlock::headerBytes;

// Reasons stored by failPipe in an atomic int on the audio thread; none (0) means the pipe has not
// failed, and the sender thread turns the others into a log line.
enum PipeFailure
{
    none = 0,
    headerWrite,
    channelWrite,
    midiSizeWrite,
    midiDataWrite,
    channelRead,
    midiSizeRead,
    midiDataRead
};

// The channel only enters the channel cases' text, e.g. channelRead with 3 gives "failure to read
// channel 3"; none and any unknown number give an empty string.
juce::String pipeFailureText (int reason, int channel)
{
    switch (reason)
    {
        case headerWrite:    return "couldn't write audio to pipe";
        case channelWrite:   return "couldn't write audio data for chan " + juce::String (channel);
        case midiSizeWrite:  return "couldn't write MIDI size";
        case midiDataWrite:  return "couldn't write MIDI data";
        case channelRead:    return "failure to read channel " + juce::String (channel);
        case midiSizeRead:   return "failure to read midi size";
        case midiDataRead:   return "failure to read midi data";
        default:             return {};
    }
}

// Renames the format the bridge reports so the host tells a bridged plug-in from a native one of
// the same kind, e.g. "VST3" becomes "BridgedVST3" and both "AU" and "AudioUnit" become
// "BridgedAU"; other names pass unchanged.
juce::String renamedFormat (const juce::String& format)
{
    if (format == "VST")                          return "BridgedVST";
    if (format == "VST3")                         return "BridgedVST3";
    if (format == "AU" || format == "AudioUnit")  return "BridgedAU";
    return format;
}


/** The display's DPI, read on the message thread only (Desktop is not safe elsewhere) and
    remembered for handshakes made on other threads. */
double primaryDisplayDpi()
{
    // A process-wide value starting at 96, so a handshake made on another thread before the
    // message thread ever ran this sends 96.
    static std::atomic<double> cached { 96.0 };

    // Only the message thread refreshes it, and only from a primary display with a positive DPI;
    // every other caller gets the last value stored.
    if (juce::MessageManager::existsAndIsCurrentThread())
        if (auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
            if (display->dpi > 0.0)
                cached = display->dpi;

    return cached.load();
}

} // namespace

//==============================================================================
/** A bridged plug-in's parameter as the host sees it: everything from the caches. */
class BridgePluginInstance::HostedBridgeParameter final : public juce::HostedAudioProcessorParameter
{
public:
    // Holds a reference to its owner and a fixed index; these objects are made only for indexes 0
    // to count minus one, after the owner's arrays have that many entries.
    HostedBridgeParameter (BridgePluginInstance& o, int i) : owner (o), index (i) {}

    // Reads come from the atomic cache and writes only mark it for the sender thread, so neither
    // getValue nor setValue waits for the bridge.
    float getValue() const override                      { return owner.getCachedParameterValue (index); }
    void setValue (float v) override                     { owner.setBridgedParameter (index, v); }
    float getDefaultValue() const override               { return owner.parameterDefaults[index]; }
    juce::String getName (int maxLength) const override  { return owner.parameterNames[index].substring (0, maxLength); }
    juce::String getLabel() const override               { return {}; }
    juce::String getText (float v, int maxLength) const override
    {
        juce::String text;

        // The plug-in's text is used only when it was fetched for this very value; otherwise the
        // number is shown with three decimals, e.g. 0.5 as "0.500".
        if (! owner.getCachedParameterText (index, v, text))
            text = juce::String (v, 3);      // until the plug-in's own text has arrived

        return text.substring (0, maxLength);
    }

    // No question to the bridge: the text's number is clamped into range, so "1.7" gives 1.0 and a
    // text with no number gives 0.
    float getValueForText (const juce::String& text) const override { return juce::jlimit (0.0f, 1.0f, text.getFloatValue()); }

    juce::String getParameterID() const override
    {
        const auto& id = owner.parameterIDs[index];
        // A parameter whose plug-in gives no ID is known by its index, e.g. parameter 3 by "3".
        return id.isNotEmpty() ? id : juce::String (index);
    }

private:
    BridgePluginInstance& owner;
    const int index;
};

//==============================================================================
BridgePluginInstance::BridgePluginInstance (juce::PluginDescription& descriptionOut,
                                            const juce::String& fileOrIdentifier,
                                            const BridgeClientOptions& o)
    : juce::AudioPluginInstance (BusesProperties()
                                     .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                     .withInput ("Sidechain", juce::AudioChannelSet::stereo(), true)
                                     .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      BridgeConnection ("VELK IPC"),
      options (o),
      port (o.port > 0 ? o.port : BridgeEndpoint::effectEditionPort)
{
    ::sem_init (&senderWake, 0, 0);

    refreshBridgeLogSetting();
    // On failure connected stays false, so the request that follows sends nothing, created stays
    // false and the description handed back is the default one.
    connectToBridge();
    requestPluginFromBridge (fileOrIdentifier);
    descriptionOut = description;

    // Started only for a created plug-in, since it reads the parameter arrays that fetchParameters
    // allocated; the destructor joins it only when it was started.
    if (created)
        sender = std::thread ([this] { senderLoop(); });
}

// Tears down in an order that keeps each part from reaching one already gone: posted calls first,
// then the timer, the sender thread, the connection and the pipe.
BridgePluginInstance::~BridgePluginInstance()
{
    writeBridgeLog ("start deletion: " + juce::String (pluginIndex));

    {
        // Waits for a posted call running on the message thread now; later ones do nothing.
        const std::lock_guard<std::recursive_mutex> l (life->lock);
        // Taken under the same lock each posted call holds while it runs, so after this no posted
        // call touches the instance.
        life->alive = false;
    }

    stopTimer();

    if (sender.joinable())
    {
        // Setting the flag and then waking makes the sender's timed wait return at once instead of
        // after its quarter second.
        senderStop = true;
        wakeSender();
        sender.join();
    }

    // The sender thread has joined by now, so it sends nothing more while the connection closes.
    disconnect();
    audioPipe.close();
    BridgeLauncher::isRunning (launchedPid);   // reaps a bridge that has already quit
    ::sem_destroy (&senderWake);
}

//==============================================================================
juce::String BridgePluginInstance::statusText (bool running, bool isConnected, bool isCreated, bool pipeFailed)
{
    // Not running wins over every other state; any of no connection, no plug-in or a failed pipe
    // gives the lost-connection line, and only a healthy bridge gives the waiting line.
    if (! running)
        return "Relaybox not running, please contact VELK support";

    if (! isConnected || ! isCreated || pipeFailed)
        return "Lost bridged connection...";

    return "Just a moment please...";
}

// Reads the atomics at call time, so the editor's paint shows the state current when it paints.
juce::String BridgePluginInstance::getStatusText() const
{
    return statusText (bridgeRunning.load(), connected.load(), created, audioPipeFailed.load());
}

//==============================================================================
void BridgePluginInstance::connectToBridge()
{
    // Resets everything first, so any early return leaves no plug-in, index 0 and counts of -1,
    // which getNumPrograms reads as not yet asked.
    constructing = true;
    connected = false;
    pluginIndex = 0;
    created = false;
    cachedNumPrograms = -1;
    cachedNumParameters = -1;
    pluginName.clear();

    const auto& t = options.timeouts;
    const auto listener = options.whoListens();

    // Three answers about the port: another user's program (stop here), this user's (try to reuse
    // it) or nobody (launch one).
    if (listener == BridgeClientOptions::Listener::otherUser)
    {
        // Someone else's program holds the bridge's port: it must see nothing of ours.
        writeBridgeLog ("port " + juce::String (port) + " is held by another user");
        writeBridgeLog ("could not connect to socket");
        return;
    }

    // A bridge of this user already listening is reused; connectionMade, called during the
    // connect, sets connected.
    if (listener == BridgeClientOptions::Listener::thisUser
        && connectToSocket (BridgeEndpoint::bridgeHost, port, t.connectAttemptMs))
    {
        bridgeRunning = true;
        writeBridgeLog ("Could reuse running Relaybox, connected");
        return;
    }

    // isPeerAcceptable sets this during a connect whose peer is not this user's; stopping here
    // avoids launching a second bridge onto the same port.
    if (peerRefused)
    {
        writeBridgeLog ("could not connect to socket");
        return;
    }

    // An empty programFile in the options means the default bridge program.
    const auto program = options.programFile != juce::File() ? options.programFile
                                                             : BridgeEndpoint::bridgeProgramFile();
    const auto whyNot = BridgeLauncher::checkProgramFile (program);

    // The program is started only when the check finds nothing wrong; otherwise launchedPid is
    // left as it was and the check's reason goes into the log line below.
    if (whyNot.isEmpty())
        launchedPid = BridgeLauncher::start (program, { juce::String (port) });

    if (launchedPid <= 0)
    {
        writeBridgeLog ("Couldn't launch Relaybox" + (whyNot.isNotEmpty() ? ": " + whyNot : juce::String()));
        return;
    }

    bridgeRunning = true;
    writeBridgeLog ("New Relaybox started");

    // A real program needs a moment before it listens, and a refused loopback connect
    // returns at once: the attempts are spread over a window rather than fired back to back.
    const auto attempts = juce::jmax (1, t.connectAttempts);
    // With 10 attempts over a 5000 ms window each pause is 500 ms; jmax keeps at least one attempt
    // and a 1 ms pause even when both settings are 0.
    const auto pause = std::chrono::milliseconds (juce::jmax (1, t.launchWindowMs / attempts));
    bool childGone = false;

    // Ends as soon as connectionMade has set connected, whichever attempt did it.
    for (int attempt = 0; attempt < attempts && ! connected.load(); ++attempt)
    {
        // The pause is measured from the start of the attempt, so a slow connect eats into it
        // rather than adding to it.
        const auto next = std::chrono::steady_clock::now() + pause;
        const auto who = options.whoListens();

        // Asked again on each attempt: another user's program may take the port while ours starts,
        // and then nothing of ours is sent.
        if (who == BridgeClientOptions::Listener::otherUser || peerRefused)
            break;

        if (who == BridgeClientOptions::Listener::thisUser
            && connectToSocket (BridgeEndpoint::bridgeHost, port, t.connectAttemptMs))
            break;

        // A bridge that lost the race for the port to another one quits: one more try
        // reaches the winner, then there is nothing left to wait for.
        if (childGone)
            break;

        // Checked after a failed attempt; a launched bridge that has quit means no sleep, and the
        // next round makes one last attempt and then breaks.
        childGone = ! BridgeLauncher::isRunning (launchedPid);

        if (! childGone)
            std::this_thread::sleep_until (next);
    }

    if (! connected.load())
    {
        writeBridgeLog ("could not connect to socket");
        return;
    }

    writeBridgeLog ("connected to socket");

    // Sent only on this path, after a launch: the reuse path above has already returned and sends
    // no DPI.
    juce::XmlElement dpi ("SendDPI");
    dpi.setAttribute ("DPI", juce::String (primaryDisplayDpi()));
    sendXmlMessage (dpi);
}

bool BridgePluginInstance::requestPluginFromBridge (const juce::String& fileOrIdentifier)
{
    // Returns true only when the bridge created the plug-in, after buses, pipe and parameters are
    // set up; every false return leaves created false.
    juce::XmlElement request ("SendPluginName");
    request.setAttribute ("PluginName", fileOrIdentifier);
    request.setAttribute ("fromQuadrix", "1");
    writeBridgeLog ("send plugin name: " + fileOrIdentifier);

    if (! connected.load())
    {
        writeBridgeLog ("message not sent, no connection");
        writeBridgeLog ("bridge not initiated");
        return false;
    }

    // Its own log lines follow, so requestAndWait is told not to log the time-out too.
    auto answer = requestAndWait (request, false);

    if (answer == nullptr)
    {
        // Without an answer the bridge made no pipe for us: no pipe to open, nothing to ask.
        writeBridgeLog (connected.load() ? "Timeout in constructor" : "message rec. in const.");

        if (! connected.load())
            writeBridgeLog ("Relaybox probably crashed");

        return false;
    }

    writeBridgeLog ("message rec. in const.");

    // A bridge that could not create the plug-in ends it here: no pipe is opened and no parameters
    // are fetched.
    if (answer->hasAttribute ("creationFailed"))
        return false;

    created = true;
    writeBridgeLog ("received plugin index");

    pluginIndex = answer->getIntAttribute ("pluginIndex");
    // Every count is clamped before it sizes a bus, e.g. 5 input buses become 2 and 100 channels
    // become 64.
    numInputBuses = juce::jlimit (0, 2, answer->getIntAttribute ("numInputBuses"));
    numMainInputChannels = juce::jlimit (0, maxBusChannels, answer->getIntAttribute ("numMainInputChannels"));
    numMainOutputChannels = juce::jlimit (0, maxBusChannels, answer->getIntAttribute ("numMainOutputChannels"));
    numSideInputChannels = juce::jlimit (0, maxBusChannels, answer->getIntAttribute ("numSideInputChannels"));
    pluginName = answer->getStringAttribute ("name");
    acceptsMidiFlag = answer->getBoolAttribute ("acceptsMidi");
    producesMidiFlag = answer->getBoolAttribute ("producesMidi");
    bridgeLatency = juce::jlimit (0, maxLatencySamples, answer->getIntAttribute ("latency"));
    // Applied on the constructing thread; later changes reach the host through latencyReported and
    // the message thread.
    applyLatency (bridgeLatency.load());

    bool instrument = false;

    // Only a first child that loads as a description replaces the default one and decides whether
    // this is an instrument; otherwise it counts as an effect.
    if (auto* child = answer->getFirstChildElement())
    {
        juce::PluginDescription d;

        if (d.loadFromXml (*child))
        {
            d.pluginFormatName = renamedFormat (d.pluginFormatName);
            description = d;
            instrument = d.isInstrument;
        }
    }

    // Buses: an instrument has no inputs, an effect without a side chain one.
    if (instrument || numInputBuses == 0)
    {
        // The constructor made two input buses; removeBus may refuse, and then the loop stops with
        // what is left.
        while (getBusCount (true) > 0 && removeBus (true)) {}
    }
    else if (numInputBuses == 1 && getBusCount (true) > 1)
    {
        // An effect with one input bus loses its side chain, leaving the main input.
        removeBus (true);
    }

    auto layout = getBusesLayout();

    // Each bus gets the canonical set for its count, e.g. 2 gives stereo, 1 mono and 0 an empty
    // set.
    for (int i = 0; i < layout.inputBuses.size(); ++i)
        layout.inputBuses.set (i, juce::AudioChannelSet::canonicalChannelSet (i == 0 ? numMainInputChannels : numSideInputChannels));

    if (! layout.outputBuses.isEmpty())
        layout.outputBuses.set (0, juce::AudioChannelSet::canonicalChannelSet (numMainOutputChannels));

    // A refused layout is only logged; the buses keep what they had before.
    if (! setBusesLayout (layout))
        writeBridgeLog ("failed to set new layout");

    // The pipe: only an index the bridge handed out, never the 0 of "no answer".
    if (pluginIndex > 0 && audioPipe.openExisting (pluginIndex, options.timeouts.pipeOpenMs))
    {
        writeBridgeLog ("AudioPipe opened: " + AudioPipe::pipeName (pluginIndex));
        // processBlock checks this flag first, so while it is set every block passes through
        // without any pipe traffic.
        audioPipeFailed = false;
    }
    else
    {
        writeBridgeLog ("Couldn't open AudioPipe");
        audioPipeFailed = true;
    }

    // Fetched even without a pipe, so the host sees the parameters and can automate them over the
    // socket.
    fetchParameters();
    // Cleared only on this path; every early return leaves it set.
    constructing = false;
    return true;
}

void BridgePluginInstance::fetchParameters()
{
    writeBridgeLog ("getNumParameters");
    // Stays 0 when the bridge does not answer or answers with a count out of range, leaving the
    // plug-in without parameters.
    int count = 0;

    if (auto answer = requestAndWait ("getNumParameters"))
    {
        count = answer->getIntAttribute ("numParameters");

        if (count < 0 || count > maxParameters)
            count = 0;

        writeBridgeLog ("set numParameters to " + juce::String (count));
    }

    // At least one element each, so the arrays exist even with no parameters; indexes are checked
    // against publishedParameters, which gates every use.
    parameterValues = std::make_unique<std::atomic<float>[]> ((size_t) juce::jmax (1, count));
    parameterDirty = std::make_unique<std::atomic<bool>[]> ((size_t) juce::jmax (1, count));
    parameterTextDirty = std::make_unique<std::atomic<bool>[]> ((size_t) juce::jmax (1, count));
    parameterTextAsked = std::make_unique<std::atomic<bool>[]> ((size_t) juce::jmax (1, count));

    {
        const std::lock_guard<std::mutex> l (pendingLock);
        // One slot per parameter's text plus room for latency answers, e.g. 100 parameters give
        // 116 slots; resized under the lock the reader thread takes.
        pendingAnswers.resize ((size_t) count + maxPendingLatencies);
    }

    // Up to four questions per parameter, each of which may wait a whole reply time: a
    // bridge that stops answering would hold the constructor for hours. The first time-out
    // ends the fetch; the parameters not fetched keep fallbacks.
    bool gaveUp = false;

    // After the first time-out every later question returns nothing without being sent, so a
    // silent bridge costs one reply time rather than one per question.
    auto ask = [this, &gaveUp, count] (const char* tag, int index)
    {
        std::unique_ptr<juce::XmlElement> answer;

        if (! gaveUp)
        {
            answer = requestAndWait (tag, index, &gaveUp);

            if (gaveUp)
                writeBridgeLog ("parameter fetch ended by a time-out at parameter " + juce::String (index)
                                + " of " + juce::String (count) + ", the rest keep fallbacks");
        }

        return answer;
    };

    for (int i = 0; i < count; ++i)
    {
        auto name = ask ("getParameterName", i);
        auto id = ask ("getParameterID", i);
        auto defaultValue = ask ("getParameterDefaultValue", i);
        auto value = ask ("getParameter", i);

        parameterNames.add (name != nullptr ? name->getStringAttribute ("parameterName") : juce::String());
        parameterIDs.add (id != nullptr ? id->getStringAttribute ("parameterID") : juce::String());
        parameterDefaults.add (defaultValue != nullptr ? juce::jlimit (0.0f, 1.0f, (float) defaultValue->getDoubleAttribute ("parameterDefaultValue"))
                                                       : 0.0f);
        // Values are taken as the bridge gives them; only defaults are clamped into range.
        parameterValues[(size_t) i] = value != nullptr ? (float) value->getDoubleAttribute ("parameter") : 0.0f;
        parameterDirty[(size_t) i] = false;
        parameterTextDirty[(size_t) i] = true;     // the sender thread asks for the texts
        parameterTextAsked[(size_t) i] = false;
    }

    {
        // Filled under textLock because the reader thread writes texts and host threads read them
        // under the same lock.
        const juce::SpinLock::ScopedLockType l (textLock);
        parameterTexts.strings.insertMultiple (0, {}, count);
        parameterTextValues.insertMultiple (0, 0.0f, count);
    }

    // Published with release only after every array is filled, so a thread that loads the count
    // with acquire finds the entries ready; until then a count of 0 turns every index away.
    cachedNumParameters = count;
    publishedParameters.store (count, std::memory_order_release);

    // Added after publishing, so a hosted parameter never asks the cache for an index that is not
    // there yet.
    for (int i = 0; i < count; ++i)
        addHostedParameter (std::make_unique<HostedBridgeParameter> (*this, i));
}

//==============================================================================
bool BridgePluginInstance::mayWaitForBridge() const
{
    // A reader thread that waited would block the delivery of its own answer, and the
    // thread that renders this node must never wait for another process.
    return ! BridgeConnection::isReaderThread() && audioThread.load() != std::this_thread::get_id();
}

int BridgePluginInstance::nextMessageID()
{
    // Under idLock because the message, sender and rendering threads may each take an ID at the
    // same moment.
    const std::lock_guard<std::mutex> l (idLock);
    return idSource.nextInt();
}

bool BridgePluginInstance::sendStamped (juce::XmlElement& message, int messageID)
{
    // A send from the reader thread is refused and logged before anything else.
    if (BridgeConnection::isReaderThread())
    {
        writeBridgeLog ("attempt to send XML message from IPC thread for " + message.getTagName());
        return false;
    }

    // Stamped even when the message is not sent, so the caller's ID and the message agree either
    // way.
    message.setAttribute ("messageID", messageID);

    if (! connected.load())
    {
        writeBridgeLog ("message not sent, no connection");
        return false;
    }

    return sendMessage (BridgeXml::toBridgePayload (message));
}

bool BridgePluginInstance::sendXmlMessage (juce::XmlElement& message)
{
    return sendStamped (message, nextMessageID());
}

bool BridgePluginInstance::sendWithoutWaiting (juce::XmlElement& message, PendingAnswer expected)
{
    // The sender thread and a rendering thread both send here. The bridge answers in the
    // order the requests reach it, so they are recorded in that order: recording and
    // sending under one lock (the reader thread, which takes only pendingLock, is never
    // held up by a send).
    const std::lock_guard<std::mutex> ordered (pendingSendLock);
    // Taken inside pendingSendLock, so IDs are recorded in the same order the requests reach the
    // wire.
    expected.messageID = nextMessageID();
    bool droppedOldest = false;

    {
        const std::lock_guard<std::mutex> l (pendingLock);
        const auto capacity = pendingAnswers.size();

        // Before fetchParameters sizes the ring it has no slots: the request is still sent, but
        // its answer matches nothing and ends in the log line of messageReceived.
        if (capacity > 0)
        {
            // Texts alone cannot fill the ring (one per parameter); many preparations on a
            // rendering thread, faster than the bridge answers, can. The oldest entry is
            // then no longer awaited: its answer, still to come, is passed over quietly, and
            // a text is asked again.
            if (numPending == capacity)
            {
                // A copy, since its slot is taken over below.
                const auto oldest = pendingAnswers[pendingFirst];

                // A dropped text question clears its asked flag and marks the text dirty, so the
                // sender thread asks for it again.
                if (oldest.kind == PendingAnswer::Kind::parameterText
                     && juce::isPositiveAndBelow (oldest.index, publishedParameters.load (std::memory_order_acquire)))
                {
                    parameterTextDirty[(size_t) oldest.index] = true;
                    textRequestEnded (oldest.index);
                }

                pendingFirst = (pendingFirst + 1) % capacity;
                --numPending;
                // Counts answers still to come that nobody awaits; takeDroppedAnswer lets each
                // pass by without a log line.
                ++numDroppedAnswers;
                droppedOldest = true;
            }

            // Written after the oldest, e.g. with 116 slots, pendingFirst 110 and 10 pending it
            // goes into slot 4.
            pendingAnswers[(pendingFirst + numPending) % capacity] = expected;
            ++numPending;
        }
    }

    // Logged once per instance, however often the ring fills.
    if (droppedOldest && ! pendingOverflowLogged)
    {
        pendingOverflowLogged = true;
        writeBridgeLog ("too many unanswered requests: the oldest answers are no longer awaited");
    }

    if (sendStamped (message, expected.messageID))
        return true;

    // Nothing will answer it. It is the newest entry: no other sender got in between.
    const std::lock_guard<std::mutex> l (pendingLock);

    // Removed only when the newest entry is this request's own; pendingSendLock is still held, so
    // no other sender has recorded one since.
    if (numPending > 0)
    {
        const auto newest = (pendingFirst + numPending - 1) % pendingAnswers.size();

        if (pendingAnswers[newest].messageID == expected.messageID)
            --numPending;
    }

    return false;
}

// Finds the answer by searching from the oldest entry; found receives a copy and returns true, and
// an unknown ID leaves the ring as it was and returns false.
bool BridgePluginInstance::takePendingAnswer (int messageID, PendingAnswer& found)
{
    const std::lock_guard<std::mutex> l (pendingLock);
    const auto capacity = pendingAnswers.size();

    // A linear search over at most the ring's capacity, oldest first.
    for (size_t k = 0; k < numPending; ++k)
    {
        if (pendingAnswers[(pendingFirst + k) % capacity].messageID != messageID)
            continue;

        found = pendingAnswers[(pendingFirst + k) % capacity];

        // The bridge answers in order: what was asked before this stays unanswered.
        for (size_t skipped = 0; skipped < k; ++skipped)
        {
            const auto& entry = pendingAnswers[(pendingFirst + skipped) % capacity];

            if (entry.kind == PendingAnswer::Kind::parameterText)
                textRequestEnded (entry.index);
        }

        // Removes the match and everything older, e.g. with IDs 7, 8 and 9 pending an answer to 9
        // empties the ring and releases any text questions among 7 and 8.
        pendingFirst = (pendingFirst + k + 1) % capacity;
        numPending -= k + 1;
        numDroppedAnswers = 0;     // asked before everything in the ring: passed by now
        return true;
    }

    return false;
}

bool BridgePluginInstance::takeDroppedAnswer()
{
    const std::lock_guard<std::mutex> l (pendingLock);

    // Nothing dropped means an unknown answer is news worth logging.
    if (numDroppedAnswers == 0)
        return false;

    --numDroppedAnswers;
    return true;
}

void BridgePluginInstance::textRequestEnded (int index) noexcept
{
    // May run under pendingLock, so it only touches atomics and wakeSender, which takes no lock.
    if (! juce::isPositiveAndBelow (index, publishedParameters.load (std::memory_order_acquire)))
        return;

    // Lets the sender thread ask for this parameter's text again.
    parameterTextAsked[(size_t) index] = false;

    // The value changed while its text was on the way: ask again.
    if (parameterTextDirty[(size_t) index].load())
        wakeSender();
}

void BridgePluginInstance::postToMessageThread (std::function<void (BridgePluginInstance&)> call)
{
    // The lambda holds its own share of the life record, so the lock and flag outlive the
    // instance; the mutex is recursive, so a destructor run inside a posted call on the message
    // thread does not deadlock on it.
    juce::MessageManager::callAsync ([this, shared = life, call = std::move (call)]
    {
        const std::lock_guard<std::recursive_mutex> l (shared->lock);

        if (shared->alive)
            call (*this);
    });
}

void BridgePluginInstance::latencyReported (int samples)
{
    // Told on the message thread, like any change the host hears of from a node; a later
    // report overtakes an earlier one still queued.
    bridgeLatency = juce::jlimit (0, maxLatencySamples, samples);
    // The lambda reads the newest figure when it runs, so two queued reports both apply the latest
    // one.
    postToMessageThread ([] (BridgePluginInstance& self) { self.applyLatency (self.bridgeLatency.load()); });
}

std::unique_ptr<juce::XmlElement> BridgePluginInstance::requestAndWait (juce::XmlElement& request, bool logTimeout,
                                                                      bool* timedOutResult)
{
    // Checked first: a reader thread that waited would never see its answer.
    if (BridgeConnection::isReaderThread())
    {
        writeBridgeLog ("attempt to send XML message from IPC thread for " + request.getTagName());
        return {};
    }

    // Returns nothing at once when unconnected or on the rendering thread, which must not wait.
    if (! connected.load() || ! mayWaitForBridge())
        return {};

    // One waiting request at a time: the reply slot below holds one expected ID.
    const std::lock_guard<std::mutex> serialised (requestLock);
    const auto id = nextMessageID();

    {
        // Reset before sending, so a late reply to an earlier request carries another ID and
        // cannot be taken for this one.
        const std::lock_guard<std::mutex> l (replyLock);
        expectedReplyID = id;
        awaitingReply = true;
        replyEnded = false;
        reply.reset();
    }

    std::unique_ptr<juce::XmlElement> answer;
    bool timedOut = false;

    if (sendStamped (request, id))
    {
        std::unique_lock<std::mutex> l (replyLock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (options.timeouts.replyWaitMs);
        // The wait ends when a matching reply, an empty payload or a lost connection ends it, or
        // when the connection is found down; timedOut is true only when the deadline passed first,
        // and answer may be null either way.
        timedOut = ! replyArrived.wait_until (l, deadline, [this] { return replyEnded || ! connected.load(); });
        answer = std::move (reply);
        awaitingReply = false;
    }
    else
    {
        const std::lock_guard<std::mutex> l (replyLock);
        awaitingReply = false;
    }

    if (timedOut && logTimeout)
        writeBridgeLog ("no answer from wrapper for " + request.getTagName());

    if (timedOutResult != nullptr)
        *timedOutResult = timedOut;

    return answer;
}

// An index of -1 or less sends the tag without an index attribute.
std::unique_ptr<juce::XmlElement> BridgePluginInstance::requestAndWait (const juce::String& tag, int index, bool* timedOut)
{
    juce::XmlElement request (tag);

    // Only indexes of 0 or more go on the wire.
    if (index >= 0)
        request.setAttribute ("index", index);

    return requestAndWait (request, true, timedOut);
}

//==============================================================================
bool BridgePluginInstance::isPeerAcceptable (int socketFd)
{
    // Accepts only a peer of this user; a refusal also sets peerRefused, which stops
    // connectToBridge from launching or retrying.
    if (options.whoIsPeer (socketFd) == BridgeClientOptions::Listener::thisUser)
        return true;

    // Someone else's program (or nobody) at the far end: it must see nothing of ours.
    writeBridgeLog ("refused the connection on port " + juce::String (port) + ": the peer is not this user's");
    peerRefused = true;
    return false;
}

void BridgePluginInstance::connectionMade()
{
    writeBridgeLog ("connection made");
    connected = true;
}

void BridgePluginInstance::connectionLost()
{
    writeBridgeLog ("connection lost");

    {
        // Both change under replyLock, so a waiter checking its condition cannot miss the
        // notification that follows.
        const std::lock_guard<std::mutex> l (replyLock);
        connected = false;
        replyEnded = true;
    }

    replyArrived.notify_all();
    repaintEditorLater();
}

void BridgePluginInstance::messageReceived (const juce::MemoryBlock& payload)
{
    // Runs on the reader thread: plug-in notifications are dispatched by tag, then answers
    // recorded by sendWithoutWaiting, then the reply a waiting request expects, and anything left
    // is passed over or logged.
    auto xml = BridgeXml::fromBridgePayload (payload.getData(), payload.getSize());

    if (xml == nullptr)
    {
        writeBridgeLog ("received no xml");

        // The waiting request ends without an answer; it does not wait out its deadline.
        {
            const std::lock_guard<std::mutex> l (replyLock);

            if (awaitingReply)
                replyEnded = true;
        }

        replyArrived.notify_all();
        return;
    }

    const auto tag = xml->getTagName();

    if (tag == "ParameterChanged" || tag == "ChangeGestureBegin" || tag == "ChangeGestureEnd")
    {
        const int index = xml->getIntAttribute ("parameterIndex");

        // Checked against the published count before touching any array, so a notification before
        // fetchParameters finished is ignored.
        if (! juce::isPositiveAndBelow (index, publishedParameters.load (std::memory_order_acquire)))
            return;

        int kind = 0;

        if (tag == "ParameterChanged")
        {
            const auto value = (float) xml->getDoubleAttribute ("newValue");

            // One echo of our own value is not news; anything else is, and becomes the
            // cached value so that a return to an earlier value is reported too.
            if (parameterValues[(size_t) index].exchange (value) == value)
                return;

            // Its text is fetched by the sender thread: a reader thread never sends.
            parameterTextDirty[(size_t) index] = true;
            wakeSender();
        }
        else
        {
            // Codes for the posted call: 0 a value, 1 a gesture's begin, 2 its end.
            kind = tag == "ChangeGestureBegin" ? 1 : 2;
        }

        // Read after the exchange, so the posted call carries the cached value as it stands now.
        const auto value = parameterValues[(size_t) index].load();

        // Listeners hear on the message thread; the parameters array yields null for an index past
        // its end, and then nothing is told.
        postToMessageThread ([index, kind, value] (BridgePluginInstance& self)
        {
            if (auto* p = self.getParameters()[index])
            {
                if (kind == 0)       p->sendValueChangedMessageToListeners (value);
                else if (kind == 1)  p->beginChangeGesture();
                else                 p->endChangeGesture();
            }
        });
        return;
    }

    if (tag == "BridgeInFocus")
    {
        writeBridgeLog ("BridgeInFocus");
        return;
    }

    if (tag == "LatencyChanged")
    {
        latencyReported (xml->getIntAttribute ("latencySamples"));
        return;
    }

    // Whatever tag is not matched above is an answer; one without an ID reads as 0.
    const int id = xml->getIntAttribute ("messageID");
    PendingAnswer pending;

    if (takePendingAnswer (id, pending))
    {
        // The answer to a prepareToPlay sent without waiting.
        if (pending.kind == PendingAnswer::Kind::latency)
        {
            latencyReported (xml->getIntAttribute ("latencySamples"));
        }
        else
        {
            {
                const juce::SpinLock::ScopedLockType l (textLock);

                // Stored with the value the text was asked for, so getCachedParameterText offers
                // it only for that value.
                if (juce::isPositiveAndBelow (pending.index, parameterTexts.size()))
                {
                    parameterTexts.set (pending.index, xml->getStringAttribute ("parameterText"));
                    parameterTextValues.set (pending.index, pending.value);
                }
            }

            textRequestEnded (pending.index);
        }

        return;
    }

    int expected = 0;
    bool taken = false;

    {
        const std::lock_guard<std::mutex> l (replyLock);
        expected = expectedReplyID;

        // Taken only while a request waits, has not ended and expects exactly this ID.
        if (awaitingReply && ! replyEnded && id == expectedReplyID)
        {
            reply = std::move (xml);
            replyEnded = true;
            taken = true;
        }
    }

    // An answer nobody awaits is passed over quietly when one was dropped from the ring, and
    // logged otherwise.
    if (taken)
        replyArrived.notify_all();
    else if (! takeDroppedAnswer())
        writeBridgeLog ("Oh-oh! Sent " + juce::String (expected) + ", received " + juce::String (id));
}

//==============================================================================
void BridgePluginInstance::applyLatency (int samples)
{
    samples = juce::jlimit (0, maxLatencySamples, samples);

    // Equal figures skip the call, so repeated reports of one latency tell the host nothing.
    if (samples != getLatencySamples())
        setLatencySamples (samples);
}

void BridgePluginInstance::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    writeBridgeLog ("prepareToPlay started with " + juce::String (sampleRate, 1) + " Hz and "
                    + juce::String (samplesPerBlock) + " samples");

    // E.g. 2 inputs and 6 outputs with 512 samples size the returned audio at 6 by 512; both sides
    // are at least 1.
    const int numChans = juce::jmax (getTotalNumInputChannels(), getTotalNumOutputChannels());
    returnedAudio.setSize (juce::jmax (1, numChans), juce::jmax (1, samplesPerBlock));
    midiScratch.allocate ((size_t) returnedMidiCapacity, true);
    midiSendScratch.allocate ((size_t) AudioPipeBlock::maxMidiBytes, false);
    midiScratchBytes = returnedMidiCapacity;
    returnedMidi.ensureSize ((size_t) returnedMidiCapacity);
    // A rate of 0 or less is replaced, since exchangeBlock divides by it for its deadline.
    preparedSampleRate = sampleRate > 0.0 ? sampleRate : 44100.0;

    juce::XmlElement request ("prepareToPlay");
    request.setAttribute ("sampleRate", juce::String (sampleRate));
    request.setAttribute ("samplesPerBlock", samplesPerBlock);
    request.setAttribute ("numChans", numChans);

    // The buffers above are sized even when the bridge is away, so processBlock's size checks
    // follow the new preparation.
    if (! connected.load())
    {
        writeBridgeLog ("message not sent, no connection");
        return;
    }

    if (! mayWaitForBridge())
    {
        // Re-prepared by the thread that renders this node (a host switching to offline):
        // it must not wait for the bridge, so the latency of the answer reaches the host
        // through the message thread when it arrives.
        PendingAnswer expected;
        expected.kind = PendingAnswer::Kind::latency;
        sendWithoutWaiting (request, expected);
        writeBridgeLog ("prepareToPlay sent without waiting");
        return;
    }

    // A waiting preparation applies the answer's latency here, on its own thread, rather than
    // posting it.
    if (auto answer = requestAndWait (request, false))
    {
        bridgeLatency = juce::jlimit (0, maxLatencySamples, answer->getIntAttribute ("latencySamples"));
        applyLatency (bridgeLatency.load());
        writeBridgeLog ("prepareToPlay completed");
    }
    else
    {
        writeBridgeLog ("prepareToPlay not possible, no connection");
    }
}

void BridgePluginInstance::releaseResources()
{
    writeBridgeLog ("releaseResources");
    juce::XmlElement m ("releaseResources");
    // Sent without waiting for an answer.
    sendXmlMessage (m);
}

bool BridgePluginInstance::isBusesLayoutSupported (const BusesLayout& layout) const
{
    const int ins = layout.inputBuses.size();
    const int mainIn = ins > 0 ? layout.inputBuses.getReference (0).size() : 0;
    const int mainOut = layout.outputBuses.isEmpty() ? 0 : layout.outputBuses.getReference (0).size();

    // Any layout within the bridge's counts is accepted, e.g. 6 output channels are refused when
    // the bridge reported 2; the side chain's channels are not compared.
    if (ins > numInputBuses || mainIn > numMainInputChannels || mainOut > numMainOutputChannels)
        return false;

    writeBridgeLog ("bus layout with " + juce::String (ins) + " input buses, " + juce::String (mainIn)
                    + " input chans and " + juce::String (mainOut) + " output chans accepted");
    return true;
}

double BridgePluginInstance::getTailLengthSeconds() const
{
    // The cast lets a const query refresh the cache.
    auto& self = const_cast<BridgePluginInstance&> (*this);

    // Hosts ask for the tail from any thread; only the message thread waits for the bridge.
    if (connected.load() && mayWaitForBridge() && juce::MessageManager::existsAndIsCurrentThread())
    {
        writeBridgeLog ("getTailLenghtSeconds");

        // A failed question returns 0 and leaves the cached figure as it was; an answer is clamped
        // to 0 through 3600 seconds.
        if (auto answer = self.requestAndWait ("getTailLengthSeconds"))
            self.cachedTailSeconds = juce::jlimit (0.0, 3600.0, answer->getDoubleAttribute ("tailLengthSeconds"));
        else
            return 0.0;
    }

    // Threads other than the message thread get the last figure the message thread fetched.
    return cachedTailSeconds.load();
}

int BridgePluginInstance::getNumPrograms()
{
    // Cached after the first answer; -1 means not asked yet.
    if (cachedNumPrograms.load() >= 0)
        return cachedNumPrograms.load();

    // Without a connection it returns 1 and caches nothing, so a later call asks again.
    if (! connected.load())
        return 1;

    writeBridgeLog ("getNumPrograms");

    if (auto answer = requestAndWait ("getNumPrograms"))
    {
        cachedNumPrograms = juce::jlimit (0, maxPrograms, answer->getIntAttribute ("numPrograms"));
        return cachedNumPrograms.load();
    }

    return 1;
}

int BridgePluginInstance::getCurrentProgram()
{
    // Asked afresh on every call; where requestAndWait refuses or gets no answer the result is 0.
    auto answer = requestAndWait ("getCurrentProgram");
    return answer != nullptr ? (int) answer->getDoubleAttribute ("currentProgram") : 0;
}

void BridgePluginInstance::setCurrentProgram (int index)
{
    writeBridgeLog ("setCurrentProgram: " + juce::String (index));
    // Sent without waiting; the host is not told whether it took effect.
    juce::XmlElement m ("setCurrentProgram");
    m.setAttribute ("index", index);
    sendXmlMessage (m);
}

const juce::String BridgePluginInstance::getProgramName (int index)
{
    auto answer = requestAndWait ("getProgramName", index);
    return answer != nullptr ? answer->getStringAttribute ("programName") : juce::String();
}

void BridgePluginInstance::changeProgramName (int index, const juce::String& newName)
{
    juce::XmlElement m ("changeProgramName");
    m.setAttribute ("index", index);
    m.setAttribute ("newName", newName);
    sendXmlMessage (m);
}

juce::String BridgePluginInstance::requestParameterName (int index)
{
    auto answer = requestAndWait ("getParameterName", index);
    return answer != nullptr ? answer->getStringAttribute ("parameterName") : juce::String();
}

juce::String BridgePluginInstance::requestParameterID (int index)
{
    auto answer = requestAndWait ("getParameterID", index);
    return answer != nullptr ? answer->getStringAttribute ("parameterID") : juce::String();
}

float BridgePluginInstance::requestParameter (int index)
{
    auto answer = requestAndWait ("getParameter", index);
    return answer != nullptr ? (float) answer->getDoubleAttribute ("parameter") : 0.0f;
}

juce::String BridgePluginInstance::requestParameterText (int index)
{
    auto answer = requestAndWait ("getParameterText", index);
    return answer != nullptr ? answer->getStringAttribute ("parameterText") : juce::String();
}

float BridgePluginInstance::requestParameterDefaultValue (int index)
{
    auto answer = requestAndWait ("getParameterDefaultValue", index);
    return answer != nullptr ? (float) answer->getDoubleAttribute ("parameterDefaultValue") : 0.0f;
}

bool BridgePluginInstance::requestParameterAutomatable (int index)
{
    // Without an answer a parameter counts as automatable.
    auto answer = requestAndWait ("isParameterAutomatable", index);
    return answer != nullptr ? answer->getBoolAttribute ("parameterAutomatable") : true;
}

bool BridgePluginInstance::requestMetaParameter (int index)
{
    auto answer = requestAndWait ("isMetaParameter", index);
    // Without an answer a parameter does not count as a meta parameter.
    return answer != nullptr && answer->getBoolAttribute ("metaParameter");
}

void BridgePluginInstance::setBridgedParameter (int index, float value) noexcept
{
    // Noexcept and lock-free, so the audio thread may call it; indexes not yet published are
    // ignored.
    if (! juce::isPositiveAndBelow (index, publishedParameters.load (std::memory_order_acquire)))
        return;

    // Several writes before the sender runs leave only the last value to send.
    parameterValues[(size_t) index].store (value);
    parameterDirty[(size_t) index].store (true);
    wakeSender();
}

float BridgePluginInstance::getCachedParameterValue (int index) const noexcept
{
    if (! juce::isPositiveAndBelow (index, publishedParameters.load (std::memory_order_acquire)))
        return 0.0f;

    return parameterValues[(size_t) index].load();
}

bool BridgePluginInstance::getCachedParameterText (int index, float value, juce::String& text) const
{
    // A spin lock, held for a few comparisons and a string copy, because the reader thread writes
    // texts under the same lock.
    const juce::SpinLock::ScopedLockType l (textLock);

    // Only for the value the text was asked for; a host labelling another value gets the number.
    if (! juce::isPositiveAndBelow (index, parameterTexts.size()) || parameterTexts[index].isEmpty()
        || std::abs (parameterTextValues[index] - value) > 1.0e-6f)
        return false;

    text = parameterTexts[index];
    return true;
}

//==============================================================================
void BridgePluginInstance::getStateInformation (juce::MemoryBlock& destData)
{
    writeBridgeLog ("getStateInfo: " + juce::String (pluginIndex));

    auto answer = requestAndWait ("getStateInformation");

    if (answer == nullptr)
        return;

    juce::MemoryBlock decoded;
    const auto* child = answer->getFirstChildElement();
    // Accepts the base64 either as the first child's own text or as the text inside it.
    const auto text = child == nullptr ? juce::String()
                                       : (child->isTextElement() ? child->getText() : child->getAllSubText());

    // destData is replaced only by a whole, well-decoded state; any failure leaves it as the
    // caller passed it.
    if (child != nullptr && CheckedBase64::decode (text, decoded).wasOk())
    {
        destData = std::move (decoded);
        writeBridgeLog ("getStateInfo: " + juce::String (pluginIndex) + " received size " + juce::String ((juce::int64) destData.getSize()));
    }
    else
    {
        writeBridgeLog ("getStateInfo: not received proper info");
    }
}

void BridgePluginInstance::setStateInformation (const void* data, int sizeInBytes)
{
    writeBridgeLog ("setStateInfo: " + juce::String (pluginIndex));

    // A negative size is turned away; a size of 0 sends an empty state.
    if (data == nullptr || sizeInBytes < 0)
        return;

    juce::XmlElement m ("setStateInformation");
    // Binary state travels as base64 text inside the XML message.
    m.addTextElement (juce::MemoryBlock (data, (size_t) sizeInBytes).toBase64Encoding());
    sendXmlMessage (m);
}

void BridgePluginInstance::fillInPluginDescription (juce::PluginDescription& d) const
{
    d = description;
}

//==============================================================================
juce::AudioProcessorEditor* BridgePluginInstance::createEditor()
{
    writeBridgeLog ("createEditor");
    // The plug-in's editor is asked for first; the timer then hands it a window and asks its size.
    juce::XmlElement m ("createEditor");
    sendXmlMessage (m);
    // Reset for each new placeholder, so each one gets its own window handle.
    windowHandleSent = false;
    // At least 1 ms, even when the hand-over time is set to 0.
    startTimer (juce::jmax (1, options.timeouts.editorHandOverMs));
    auto* editor = new BridgePluginAudioProcessorEditor (*this);

    // The plug-in's editor comes into the placeholder a second or two later; where its size
    // is known from the last time, the window opens at that size instead of changing it on
    // screen (which also moves the window's place under some window managers).
    if (! lastEditorBounds.isEmpty())
        editor->setSize (lastEditorBounds.getWidth(), lastEditorBounds.getHeight());

    return editor;
}

void BridgePluginInstance::placeholderEditorClosing()
{
    juce::XmlElement m ("deleteEditor");
    sendXmlMessage (m);
}

void BridgePluginInstance::timerCallback()
{
    // Until a placeholder of this type is active, each tick tries again and the timer keeps
    // running.
    if (! windowHandleSent)
    {
        writeBridgeLog ("transmit window handle");

        if (auto* editor = dynamic_cast<BridgePluginAudioProcessorEditor*> (getActiveEditor()))
        {
            // A window of the placeholder's own area, not the whole window that holds it:
            // the bridge puts the editor at its corner, which is below any menu bar.
            const auto handle = editor->getEditorWindowId();
            juce::XmlElement m ("transmitWindowHandle");
            // The handle travels as hex text of 64 bits, e.g. 0x3a00007 as "3a00007".
            m.setAttribute ("windowHandle", juce::String::toHexString ((juce::int64) handle));
            sendXmlMessage (m);
            windowHandleSent = true;
        }

        return;
    }

    // Stopped before the request, so the size is asked once per editor however long the wait
    // takes.
    stopTimer();
    writeBridgeLog ("getEditorSize");

    if (auto answer = requestAndWait ("getEditorSize"))
    {
        const int width = answer->getIntAttribute ("width");
        const int height = answer->getIntAttribute ("height");
        writeBridgeLog ("received width: " + juce::String (width) + ", height: " + juce::String (height));

        if (width > 0 && height > 0)
        {
            // Each side capped at 16384 and remembered, so the next placeholder opens at this
            // size.
            lastEditorBounds.setSize (juce::jmin (width, maxEditorSide), juce::jmin (height, maxEditorSide));

            if (auto* editor = getActiveEditor())
                editor->setSize (lastEditorBounds.getWidth(), lastEditorBounds.getHeight());
        }
    }
    else
    {
        writeBridgeLog ("getEditorSize not received");
    }
}

void BridgePluginInstance::repaintEditorLater()
{
    // The editor is reached on the message thread only; nothing happens once the instance is gone
    // or its active editor is of another type.
    postToMessageThread ([] (BridgePluginInstance& self)
    {
        if (auto* editor = dynamic_cast<BridgePluginAudioProcessorEditor*> (self.getActiveEditor()))
            editor->statusChanged();
    });
}

//==============================================================================
void BridgePluginInstance::wakeSender() noexcept
{
    // One pending wake is enough: the sender takes every dirty value when it runs.
    if (! senderWakePending.exchange (true))
        ::sem_post (&senderWake);    // lock-free: the audio thread may call this
}

void BridgePluginInstance::senderLoop()
{
    // Wakes on each post or at least every quarter second, and checks the stop flag before each
    // round.
    while (! senderStop.load())
    {
        // sem_timedwait takes an absolute time on the realtime clock, so the deadline is now plus
        // 250 ms.
        timespec until {};
        ::clock_gettime (CLOCK_REALTIME, &until);
        until.tv_nsec += 250 * 1000 * 1000;

        // Carries a nanosecond overflow into seconds, e.g. 900,000,000 plus 250,000,000 gives one
        // more second and 150,000,000.
        if (until.tv_nsec >= 1000000000)
        {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000;
        }

        ::sem_timedwait (&senderWake, &until);
        // Cleared before the scan, so a write during the scan posts a new wake and is sent next
        // round.
        senderWakePending = false;

        // Acquire pairs with the release in fetchParameters, so the arrays are complete for every
        // index below the count.
        const int count = publishedParameters.load (std::memory_order_acquire);
        bool sentAny = false;

        for (int i = 0; i < count && ! senderStop.load(); ++i)
        {
            // The flag is cleared before sending, so a newer write during the send marks it again.
            if (parameterDirty[(size_t) i].exchange (false))
            {
                juce::XmlElement m ("setParameter");
                m.setAttribute ("index", i);
                m.setAttribute ("value", juce::String (parameterValues[(size_t) i].load()));
                sendXmlMessage (m);
                // The text fetched earlier described the old value.
                parameterTextDirty[(size_t) i] = true;
                sentAny = true;
            }
        }

        // The texts of changed values, asked after the values so that they describe them.
        // A parameter whose text is on the way waits for it; its answer wakes us again.
        for (int i = 0; i < count && ! senderStop.load(); ++i)
        {
            // At most one text question per parameter is on the way; a dirty text whose question
            // is out waits for the answer, which wakes the sender.
            if (! parameterTextAsked[(size_t) i].load() && parameterTextDirty[(size_t) i].exchange (false))
            {
                juce::XmlElement m ("getParameterText");
                m.setAttribute ("index", i);
                PendingAnswer expected;
                expected.kind = PendingAnswer::Kind::parameterText;
                expected.index = i;
                expected.value = parameterValues[(size_t) i].load();
                parameterTextAsked[(size_t) i] = true;

                // A send that failed leaves no question out, so the flag is cleared again.
                if (! sendWithoutWaiting (m, expected))
                    parameterTextAsked[(size_t) i] = false;
            }
        }

        // Automation faster than this is coalesced: the bridge gets the latest value of
        // each parameter at most every millisecond, however often the host sets it.
        if (sentAny)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        // Reads and resets in one step, so counts added by the audio thread meanwhile are kept for
        // the next round.
        if (const int dropped = droppedMidiEvents.exchange (0); dropped > 0)
            writeBridgeLog ("dropped " + juce::String (dropped) + " MIDI events over the audio pipe's limit");

        // The audio thread only marks the failure; its line is written here.
        if (pipeFailureReason.load() != none && ! pipeFailureLogged.exchange (true))
        {
            // pipeFailureLogged is set at the first failure, so the line is written and the editor
            // repainted once per instance.
            writeBridgeLog (pipeFailureText (pipeFailureReason.load(), pipeFailureChannel.load()));
            repaintEditorLater();
        }
    }
}

void BridgePluginInstance::failPipe (int reason, int channel) noexcept
{
    // The channel is stored before the reason, so a reader that sees the reason also finds its
    // channel.
    pipeFailureChannel = channel;
    pipeFailureReason = reason;
    audioPipeFailed = true;
    wakeSender();
}

//==============================================================================
void BridgePluginInstance::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // Recorded on every block, so mayWaitForBridge knows which thread must never wait.
    audioThread.store (std::this_thread::get_id(), std::memory_order_relaxed);

    // After a failure every block passes through as given and nothing more goes down the pipe.
    if (audioPipeFailed.load())
        return;

    // Outputs without a matching input are cleared before they are sent, e.g. with 2 inputs and 6
    // outputs channels 2 to 5 go as silence.
    for (int ch = getTotalNumInputChannels(); ch < juce::jmin (buffer.getNumChannels(), getTotalNumOutputChannels()); ++ch)
        buffer.clear (ch, 0, buffer.getNumSamples());

    // Returns false when the block was skipped or the pipe failed; the buffer is changed only on
    // success.
    exchangeBlock (buffer, midi);
}

bool BridgePluginInstance::exchangeBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // The steps follow a fixed order in lock-step with the bridge: header, each channel written
    // and acknowledged, MIDI size and bytes, each channel read and acknowledged, then the returned
    // MIDI.
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    // A block the preparation did not make room for passes through untouched, with the
    // pipe still in step (nothing was sent).
    if (numSamples <= 0 || numChannels > returnedAudio.getNumChannels() || numSamples > returnedAudio.getNumSamples()
        || numChannels > AudioPipeBlock::maxChannels)
        return false;

    // Large (offline, oversampled) blocks may take the bridge longer than the usual deadline.
    const int deadlineMs = juce::jmax (options.timeouts.pipeIoMs,
                                       (int) (4000.0 * numSamples / preparedSampleRate.load()));
    // The deadline above is 4000 ms per second of audio when that exceeds pipeIoMs, e.g. 48000
    // samples at 48000 Hz give 4000 ms.
    const int channelBytes = numSamples * (int) sizeof (float);

    juce::uint8 header[blockHeaderBytes];
    // Without a play head the header carries an empty position.
    const juce::Optional<juce::AudioPlayHead::PositionInfo> position =
        getPlayHead() != nullptr ? getPlayHead()->getPosition() : juce::Optional<juce::AudioPlayHead::PositionInfo>();
    AudioPipeBlock::writeHeader (header, numChannels, numSamples, AudioPipeBlock::PlayHeadRecord::fromPosition (position));

    // The comma form marks the failure for the sender thread and returns false in one statement.
    if (! audioPipe.writeExactly (header, blockHeaderBytes, deadlineMs))
        return failPipe (headerWrite, 0), false;

    juce::uint8 ack = 0;

    // Each channel is acknowledged by the bridge with one byte before the next is written.
    for (int ch = 0; ch < numChannels; ++ch)
        if (! audioPipe.writeExactly (buffer.getReadPointer (ch), channelBytes, deadlineMs)
            || ! audioPipe.readExactly (&ack, 1, deadlineMs))
            return failPipe (channelWrite, ch), false;

    // An over-long block keeps what stops notes, in time order; the largest events go first.
    int droppedEvents = 0;
    const juce::uint8* midiToSend = nullptr;
    // Returns the byte count to send and points midiToSend at the bytes to use, counting the
    // events that did not fit.
    const int midiBytes = AudioPipeBlock::fitMidiStorage (midi.data.begin(), (int) midi.data.size(), midiSendScratch.get(),
                                                          midiToSend, droppedEvents);

    // The audio thread only adds the count; the sender thread writes the line.
    if (droppedEvents > 0)
    {
        droppedMidiEvents.fetch_add (droppedEvents);
        wakeSender();
    }

    // The MIDI size travels as four little-endian bytes.
    juce::uint8 sizeField[4];
    AudioPipeBlock::writeLittleEndian32 (sizeField, (juce::uint32) midiBytes);

    if (! audioPipe.writeExactly (sizeField, 4, deadlineMs))
        return failPipe (midiSizeWrite, 0), false;

    if (midiBytes > 0 && ! audioPipe.writeExactly (midiToSend, midiBytes, deadlineMs))
        return failPipe (midiDataWrite, 0), false;

    const juce::uint8 one = 1;

    // Each returned channel is acknowledged with one byte before the next arrives.
    for (int ch = 0; ch < numChannels; ++ch)
        if (! audioPipe.readExactly (returnedAudio.getWritePointer (ch), channelBytes, deadlineMs)
            || ! audioPipe.writeExactly (&one, 1, deadlineMs))
            return failPipe (channelRead, ch), false;

    // The returned MIDI size is read into the same four bytes.
    if (! audioPipe.readExactly (sizeField, 4, deadlineMs))
        return failPipe (midiSizeRead, 0), false;

    // Read as signed, so a size of 2^31 or more turns negative and is refused below.
    const auto returnedBytes = (juce::int32) juce::ByteOrder::littleEndianInt (sizeField);

    // Bounded by the scratch the preparation made, so no read goes past it.
    if (returnedBytes < 0 || returnedBytes > midiScratchBytes)
        return failPipe (midiSizeRead, 0), false;

    if (returnedBytes > 0 && ! audioPipe.readExactly (midiScratch.get(), returnedBytes, deadlineMs))
        return failPipe (midiDataRead, 0), false;

    // Cleared because a failed read below must not leave the previous block's events in it.
    returnedMidi.clear();

    // Returned events are parsed into a separate buffer, so a malformed list fails the pipe before
    // the host's MIDI changes.
    if (! AudioPipeBlock::readMidiStorage (midiScratch.get(), returnedBytes, numSamples, returnedMidi))
        return failPipe (midiDataRead, 0), false;

    // Everything arrived whole: only now does the block change.
    for (int ch = 0; ch < numChannels; ++ch)
        buffer.copyFrom (ch, 0, returnedAudio, ch, 0, numSamples);

    // Already in order: one copy, where adding event by event would take quadratic time.
    midi.clear();
    midi.data.addArray (returnedMidi.data.begin(), returnedMidi.data.size());
    return true;
}

} // namespace varnibox
