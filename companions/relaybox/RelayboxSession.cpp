#include "companions/relaybox/RelayboxSession.h"

#include "companions/relaybox/FifoRegistry.h"
#include "companions/relaybox/RelayboxServer.h"
#include "base/CheckedBase64.h"
#include "engine/LaterTurnRelease.h"
#include "outofprocess/BridgeLog.h"
#include "outofprocess/bridge/AudioPipeBlock.h"
#include "outofprocess/bridge/BridgeNotifier.h"
#include "outofprocess/bridge/BridgeXml.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <mutex>

#include <pthread.h>

namespace varnibox::relaybox
{

namespace
{

// What a plug-in is prepared for until the client says otherwise, so blocks sent before
// any prepareToPlay are rendered too.
constexpr double defaultSampleRate = 48000.0;
constexpr int defaultBlockSamples = 512;
constexpr double maxSampleRate = 1.0e6;

// How often the destructor looks whether the worker has come back.
constexpr int closePollMs = 50;

// Pipe indexes tried before the handshake gives up on making FIFOs.
constexpr int maxPipeAttempts = 256;

std::unique_ptr<juce::XmlElement> replyTo (const juce::XmlElement& request)
{
    auto reply = std::make_unique<juce::XmlElement> (request.getTagName());
    reply->setAttribute ("messageID", request.getStringAttribute ("messageID"));
    return reply;
}

int channelsOfBus (const juce::AudioProcessor& p, bool isInput, int bus)
{
    return bus < p.getBusCount (isInput) ? p.getChannelCountOfBus (isInput, bus) : 0;
}

bool hasDisplay()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

/** Keeps an embedded editor from an empty size. When the client's window goes before the
    editor is closed, the windows inside go with it; the plug-in then reads a size of
    nothing from its own window and asks for it, and JUCE gives it to the editor while the
    editor's window keeps a pixel. Painting an editor of no size into a window of some size
    divides by zero (the scale between the two). */
struct NeverEmpty final : public juce::ComponentListener
{
    void componentMovedOrResized (juce::Component& c, bool, bool wasResized) override
    {
        if (wasResized && (c.getWidth() <= 0 || c.getHeight() <= 0))
            c.setSize (juce::jmax (1, c.getWidth()), juce::jmax (1, c.getHeight()));
    }
};

} // namespace

RelayboxSession::RelayboxSession (RelayboxServer& owner, int id)
    : server (owner), sessionId (id)
{
    worker = std::thread ([this] { workLoop(); });
}

RelayboxSession::~RelayboxSession()
{
    // The server keeps a session whose worker is stuck until it comes back (finishClose),
    // so by now the worker has nothing left to do.
    if (! close())
        while (! finishClose())
            juce::Thread::sleep (closePollMs);
}

bool RelayboxSession::close()
{
    {
        const std::lock_guard<std::mutex> lock (queueLock);   // so the worker cannot miss it
        closing = true;
        *open = false;
    }

    queueChanged.notify_all();
    disconnect();     // quick: the reader only queues
    return finishClose();
}

bool RelayboxSession::finishClose()
{
    if (tornDown)
        return true;

    {
        const std::lock_guard<std::mutex> lock (queueLock);

        // Inside a plug-in call that has not returned: its plug-in cannot go yet.
        if (! workerDone && workerBusy)
            return false;
    }

    if (worker.joinable())
        worker.join();

    tearDown();
    return true;
}

void RelayboxSession::tearDown()
{
    tornDown = true;

    if (pipeServer != nullptr)
    {
        const int index = pipeServer->getPipeIndex();
        pipeServer.reset();
        FifoRegistry::remove (index);
    }

    editor.reset();

    if (plugin != nullptr)
    {
        plugin->removeListener (this);
        notifier.reset();    // the connection has been closed: its sends come back

        if (prepared)
            plugin->releaseResources();

        // Its editor went just now, and maybe on the turn of the message loop under way.
        LaterTurnRelease::release (std::move (plugin));
    }
}

void RelayboxSession::connectionLost()
{
    {
        // What the client left in the queue is dropped: the plug-in goes with the session,
        // and nobody reads the answers.
        const std::lock_guard<std::mutex> lock (queueLock);
        clientGone = true;
    }

    server.sessionEnded (sessionId);
}

void RelayboxSession::messageReceived (const juce::MemoryBlock& payload)
{
    auto request = BridgeXml::fromBridgePayload (payload.getData(), payload.getSize());

    if (request == nullptr)
    {
        std::fprintf (stderr, "Relaybox: dropped a message that is not binary XML\n");
        return;
    }

    const std::lock_guard<std::mutex> lock (queueLock);
    queue.push_back (std::move (request));

    if (turn == Turn::none)
        passTurn();
}

void RelayboxSession::workLoop()
{
    pthread_setname_np (pthread_self(), "Relaybox session");

    for (;;)
    {
        std::unique_ptr<juce::XmlElement> request;
        {
            std::unique_lock<std::mutex> lock (queueLock);
            workerBusy = false;
            queueChanged.wait (lock, [this] { return closing.load() || turn == Turn::worker; });

            if (closing)
            {
                workerDone = true;
                return;
            }

            request = std::move (queue.front());
            queue.pop_front();
            workerBusy = true;
        }

        reply (handle (*request));

        const std::lock_guard<std::mutex> lock (queueLock);
        passTurn();
    }
}

void RelayboxSession::handleOnMessageThread()
{
    std::unique_ptr<juce::XmlElement> request;
    {
        const std::lock_guard<std::mutex> lock (queueLock);

        if (closing || clientGone)
        {
            turn = Turn::none;
            return;
        }

        request = std::move (queue.front());
        queue.pop_front();
    }

    reply (handle (*request));

    const std::lock_guard<std::mutex> lock (queueLock);
    passTurn();
}

void RelayboxSession::passTurn()
{
    // Called with queueLock held, by the reader when nobody has the turn, or by the thread
    // that has just handled the front message.
    turn = Turn::none;

    if (queue.empty() || closing || clientGone)
        return;

    if (! needsMessageThread (queue.front()->getTagName()))
    {
        turn = Turn::worker;
        queueChanged.notify_all();
        return;
    }

    // One message per post, so the other sessions' turns and the windows get their share.
    // A turn that runs after close() must not touch the session, which may be gone by then.
    turn = Turn::messageThread;

    if (! juce::MessageManager::callAsync ([this, isOpen = open] { if (*isOpen) handleOnMessageThread(); }))
    {
        std::fprintf (stderr, "Relaybox: no message thread for %s\n", queue.front()->getTagName().toRawUTF8());
        queue.clear();
        turn = Turn::none;
    }
}

bool RelayboxSession::needsMessageThread (const juce::String& tag) const
{
    // Loading, preparing and releasing the plug-in and everything about windows: JUCE's
    // hosting asks for the message thread there.
    if (tag == "SendPluginName" || tag == "prepareToPlay" || tag == "releaseResources"
        || tag == "createEditor" || tag == "transmitWindowHandle" || tag == "deleteEditor"
        || tag == "getEditorSize")
        return true;

    // VST3 puts every component and controller call but processing on the UI thread. The
    // parameter messages left out reach no plug-in code: JUCE's VST3 hosting answers values,
    // IDs, flags and the count from its own data, and takes a new value into its cache, from
    // which the audio thread and, on the message thread, the controller get it. VST2 sets no
    // thread for any of these, so they stay on the worker, where a plug-in that hangs in one
    // holds up only its own client.
    return controllerOnMessageThread
        && (tag == "getStateInformation" || tag == "setStateInformation"
            || tag == "getNumPrograms" || tag == "getCurrentProgram" || tag == "setCurrentProgram"
            || tag == "getProgramName" || tag == "changeProgramName"
            || tag == "getParameterName" || tag == "getParameterText" || tag == "getParameterDefaultValue"
            || tag == "getTailLengthSeconds");
}

void RelayboxSession::reply (std::unique_ptr<juce::XmlElement> answer)
{
    if (answer == nullptr || closing)
        return;

    // What the plug-in told before the answer goes before it, as it would have without the
    // hand-over: a latency told before an answer holding another must not come after it.
    if (notifier != nullptr)
        notifier->flush();

    sendMessage (BridgeXml::toBridgePayload (*answer));
}

std::unique_ptr<juce::XmlElement> RelayboxSession::handle (const juce::XmlElement& request)
{
    const auto tag = request.getTagName();
    const int index = request.getIntAttribute ("index");
    auto* p = plugin.get();

    // Messages that expect no reply.
    if (tag == "SendDPI")
        return nullptr;

    if (tag == "setCurrentProgram")
    {
        if (p != nullptr && juce::isPositiveAndBelow (index, p->getNumPrograms()))
        {
            const juce::ScopedLock lock (p->getCallbackLock());
            p->setCurrentProgram (index);
        }
        return nullptr;
    }

    if (tag == "changeProgramName")
    {
        if (p != nullptr && juce::isPositiveAndBelow (index, p->getNumPrograms()))
            p->changeProgramName (index, request.getStringAttribute ("newName"));
        return nullptr;
    }

    if (tag == "setParameter")
    {
        // Not through setValueNotifyingHost: the client made this change and needs no echo.
        if (auto* param = parameterAt (request))
            param->setValue (juce::jlimit (0.0f, 1.0f, (float) request.getDoubleAttribute ("value")));
        return nullptr;
    }

    if (tag == "releaseResources")
    {
        if (p != nullptr && prepared)
        {
            const juce::ScopedLock lock (p->getCallbackLock());
            pipeServer->setPrepared (0);
            p->releaseResources();
            prepared = false;
        }
        return nullptr;
    }

    if (tag == "createEditor")
    {
        if (p != nullptr && editor == nullptr && p->hasEditor() && hasDisplay())
            editor.reset (p->createEditorIfNeeded());
        return nullptr;
    }

    if (tag == "transmitWindowHandle")
    {
        embedEditor (request.getStringAttribute ("windowHandle"));
        return nullptr;
    }

    if (tag == "deleteEditor")
    {
        editor.reset();
        return nullptr;
    }

    if (tag == "setStateInformation")
    {
        juce::MemoryBlock state;

        if (p == nullptr || CheckedBase64::decode (request.getAllSubText(), state).failed())
            return nullptr;

        // Under the callback lock: the pipe thread passes blocks through meanwhile rather
        // than render a half-loaded state or miss the client's deadline.
        const juce::ScopedLock lock (p->getCallbackLock());
        p->setStateInformation (state.getData(), (int) state.getSize());
        return nullptr;
    }

    // Requests: exactly one reply each.
    if (tag == "SendPluginName")
        return loadPlugin (request);

    if (tag == "prepareToPlay")
        return prepare (request);

    auto reply = replyTo (request);

    if (tag == "getTailLengthSeconds")
        reply->setAttribute ("tailLengthSeconds", p != nullptr ? p->getTailLengthSeconds() : 0.0);
    else if (tag == "getNumPrograms")
        reply->setAttribute ("numPrograms", p != nullptr ? p->getNumPrograms() : 0);
    else if (tag == "getCurrentProgram")
        reply->setAttribute ("currentProgram", p != nullptr ? p->getCurrentProgram() : 0);
    else if (tag == "getProgramName")
        reply->setAttribute ("programName", p != nullptr && juce::isPositiveAndBelow (index, p->getNumPrograms())
                                                ? p->getProgramName (index) : juce::String());
    else if (tag == "getNumParameters")
        reply->setAttribute ("numParameters", p != nullptr ? p->getParameters().size() : 0);
    else if (tag == "getParameterName")
        reply->setAttribute ("parameterName", parameterAt (request) != nullptr ? parameterAt (request)->getName (1024) : juce::String());
    else if (tag == "getParameterID")
    {
        juce::String id;
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameterAt (request)))
            id = hosted->getParameterID();
        else if (parameterAt (request) != nullptr)
            id = juce::String (index);
        reply->setAttribute ("parameterID", id);
    }
    else if (tag == "getParameter")
        reply->setAttribute ("parameter", parameterAt (request) != nullptr ? (double) parameterAt (request)->getValue() : 0.0);
    else if (tag == "getParameterText")
    {
        auto* param = parameterAt (request);
        reply->setAttribute ("parameterText", param != nullptr ? param->getText (param->getValue(), 1024) : juce::String());
    }
    else if (tag == "getParameterDefaultValue")
        reply->setAttribute ("parameterDefaultValue", parameterAt (request) != nullptr ? (double) parameterAt (request)->getDefaultValue() : 0.0);
    else if (tag == "isParameterAutomatable")
        reply->setAttribute ("parameterAutomatable", parameterAt (request) != nullptr && parameterAt (request)->isAutomatable());
    else if (tag == "isMetaParameter")
        reply->setAttribute ("metaParameter", parameterAt (request) != nullptr && parameterAt (request)->isMetaParameter());
    else if (tag == "getEditorSize")
    {
        reply->setAttribute ("width", editor != nullptr ? editor->getWidth() : 0);
        reply->setAttribute ("height", editor != nullptr ? editor->getHeight() : 0);
    }
    else if (tag == "getStateInformation")
    {
        juce::MemoryBlock state;

        if (p != nullptr)
            p->getStateInformation (state);

        reply->addTextElement (state.toBase64Encoding());
    }
    else
    {
        // Whether an unknown message waits for an answer cannot be known; none is safer.
        std::fprintf (stderr, "Relaybox: ignored unknown message %s\n", tag.toRawUTF8());
        return nullptr;
    }

    return reply;
}

std::unique_ptr<juce::XmlElement> RelayboxSession::loadPlugin (const juce::XmlElement& request)
{
    auto reply = replyTo (request);
    const auto name = request.getStringAttribute ("PluginName");
    auto failed = [&reply, &name] (const char* why)
    {
        std::fprintf (stderr, "Relaybox: cannot load %s: %s\n", name.toRawUTF8(), why);
        reply->setAttribute ("creationFailed", 1);
        return std::move (reply);
    };

    if (plugin != nullptr)
        return failed ("this connection already has a plug-in");

    // Each new plug-in reads the log switch again, as each client instance does.
    refreshBridgeLogSetting();

    std::unique_ptr<juce::PluginDescription> chosen;

    for (auto* format : server.getFormats().getFormats())
    {
        if (name.isEmpty() || ! format->fileMightContainThisPluginType (name))
            continue;

        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, name);

        if (! found.isEmpty())
        {
            chosen.reset (found.removeAndReturn (0));
            break;
        }
    }

    if (chosen == nullptr)
        return failed ("no plug-in found there");

    juce::String error;
    plugin = server.getFormats().createPluginInstance (*chosen, defaultSampleRate, defaultBlockSamples, error);

    if (plugin == nullptr)
        return failed (error.toRawUTF8());

    controllerOnMessageThread = chosen->pluginFormatName == juce::VST3PluginFormat::getFormatName();

    // The FIFOs exist before the reply: the client opens them as soon as it has the index.
    std::unique_ptr<AudioPipe> pipe;

    for (int attempt = 0; attempt < maxPipeAttempts && pipe == nullptr; ++attempt)
    {
        auto candidate = std::make_unique<AudioPipe>();
        const int index = server.nextPipeIndex();

        if (candidate->createNew (index))
        {
            FifoRegistry::add (index);
            pipe = std::move (candidate);
        }
    }

    if (pipe == nullptr)
    {
        plugin.reset();
        return failed ("cannot make the audio pipe");
    }

    const int pipeIndex = pipe->getIndex();

    plugin->setRateAndBufferSizeDetails (defaultSampleRate, defaultBlockSamples);
    plugin->prepareToPlay (defaultSampleRate, defaultBlockSamples);
    prepared = true;

    pipeServer = std::make_unique<PipeServer> (*plugin, std::move (pipe));
    pipeServer->setPrepared (defaultBlockSamples);
    notifier = std::make_unique<BridgeNotifier> (plugin->getParameters().size(),
                                                 [this] (const juce::XmlElement& message)
                                                 {
                                                     sendMessage (BridgeXml::toBridgePayload (message));
                                                 });
    plugin->addListener (this);

    const auto description = plugin->getPluginDescription();

    reply->setAttribute ("pluginIndex", pipeIndex);
    reply->setAttribute ("latency", plugin->getLatencySamples());
    reply->setAttribute ("numInputBuses", plugin->getBusCount (true));
    reply->setAttribute ("numMainInputChannels", channelsOfBus (*plugin, true, 0));
    reply->setAttribute ("numMainOutputChannels", channelsOfBus (*plugin, false, 0));
    reply->setAttribute ("numSideInputChannels", channelsOfBus (*plugin, true, 1));
    reply->setAttribute ("name", plugin->getName());
    reply->setAttribute ("acceptsMidi", plugin->acceptsMidi());
    reply->setAttribute ("producesMidi", plugin->producesMidi());
    reply->prependChildElement (description.createXml().release());
    return reply;
}

std::unique_ptr<juce::XmlElement> RelayboxSession::prepare (const juce::XmlElement& request)
{
    auto reply = replyTo (request);
    const auto sampleRate = request.getDoubleAttribute ("sampleRate");
    const auto blockSamples = request.getIntAttribute ("samplesPerBlock");

    if (plugin != nullptr && sampleRate > 0.0 && sampleRate <= maxSampleRate
        && blockSamples > 0 && blockSamples <= AudioPipeBlock::maxSamples)
    {
        const juce::ScopedLock lock (plugin->getCallbackLock());

        if (prepared)
            plugin->releaseResources();

        plugin->setRateAndBufferSizeDetails (sampleRate, blockSamples);
        plugin->prepareToPlay (sampleRate, blockSamples);
        prepared = true;
        pipeServer->setPrepared (blockSamples);
    }

    reply->setAttribute ("latencySamples", plugin != nullptr ? plugin->getLatencySamples() : 0);
    return reply;
}

void RelayboxSession::embedEditor (const juce::String& windowHandleHex)
{
    const auto windowId = (juce::pointer_sized_uint) windowHandleHex.getHexValue64();

    if (editor == nullptr || windowId == 0)
        return;

    // JUCE's X11 peer takes a foreign window as its parent and reparents into it.
    static NeverEmpty neverEmpty;
    editor->addComponentListener (&neverEmpty);
    editor->addToDesktop (0, (void*) windowId);
    editor->setVisible (true);
}

juce::AudioProcessorParameter* RelayboxSession::parameterAt (const juce::XmlElement& request) const
{
    if (plugin == nullptr)
        return nullptr;

    const auto& params = plugin->getParameters();
    const int index = request.getIntAttribute ("index", -1);
    return juce::isPositiveAndBelow (index, params.size()) ? params[index] : nullptr;
}

// The listener's calls come on any thread, the pipe thread's inside the plug-in's process
// call among them: the notifier takes them without waiting.

void RelayboxSession::audioProcessorParameterChanged (juce::AudioProcessor*, int index, float newValue)
{
    notifier->parameterChanged (index, newValue);
}

void RelayboxSession::audioProcessorChanged (juce::AudioProcessor* changed, const ChangeDetails& details)
{
    // Many plug-ins learn their latency only once they process (or from a parameter), after
    // the answer to "prepareToPlay" has gone: the client hears of each change.
    if (details.latencyChanged && changed != nullptr)
        notifier->latencyChanged (changed->getLatencySamples());
}

void RelayboxSession::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index)
{
    notifier->gestureBegan (index);
}

void RelayboxSession::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index)
{
    notifier->gestureEnded (index);
}

} // namespace varnibox::relaybox
