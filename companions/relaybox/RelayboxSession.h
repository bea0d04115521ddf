#pragma once

#include "companions/relaybox/PipeServer.h"
#include "outofprocess/bridge/BridgeConnection.h"
#include "outofprocess/bridge/BridgeNotifier.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace varnibox::relaybox
{

class RelayboxServer;

/** One client connection and the plug-in it asked for.

    Messages are handled one at a time in arrival order, each by one of two threads: the
    reader only queues them, and the queue's front goes to the session's own worker thread
    or to the message thread; whichever handles a message passes the turn on, so neither
    ever waits for the other, and a turn on the message thread posted before the session
    closed does nothing. The message thread takes loading the plug-in, its preparation and
    release and everything about its editor (JUCE's hosting and windows want them there),
    and, for a VST3 plug-in, every call that VST3 puts on the UI thread (state, programs,
    parameter names, texts and defaults, tail), since a plug-in may check its thread or keep
    such things per thread: one that hangs there holds up the message thread. The rest runs
    on the worker, so a plug-in that hangs in it holds up only its own client: VST2 calls,
    and VST3 parameter values, which JUCE's hosting keeps in its own cache and passes to the
    plug-in's controller on the message thread itself. Once the client has gone, what it
    left in the queue is dropped. Each reply carries the request's tag and its "messageID";
    messages that expect none get none, since the client would take a stray reply as the
    answer to its next request. The plug-in's own parameter changes and gestures go to the
    client as notifications, and so does every change of its latency, through a notifier
    that takes them on any thread without waiting (a VST2 plug-in makes them inside its
    process call, while the client's audio thread waits for the block). */
class RelayboxSession final : public BridgeConnection,
                              private juce::AudioProcessorListener
{
public:
    RelayboxSession (RelayboxServer& server, int sessionId);
    ~RelayboxSession() override;

    /** Ends the connection and, unless the worker is inside a call that has not returned,
        destroys the plug-in, its editor, the pipe thread and the FIFOs. False when the
        worker is still busy: call finishClose() later.  [[ message_thread ]] */
    bool close();

    /** After a close() that returned false: tears down once the worker has come back.
        True when done.  [[ message_thread ]] */
    bool finishClose();

private:
    void connectionMade() override {}
    void connectionLost() override;
    void messageReceived (const juce::MemoryBlock& payload) override;

    enum class Turn { none, worker, messageThread };

    void workLoop();
    void handleOnMessageThread();
    bool needsMessageThread (const juce::String& tag) const;
    void passTurn();
    void reply (std::unique_ptr<juce::XmlElement>);
    void tearDown();

    /** The reply to a request, or null for a message that expects none. [[ worker ]], or
        [[ message_thread ]] for what needsMessageThread() names */
    std::unique_ptr<juce::XmlElement> handle (const juce::XmlElement& request);
    std::unique_ptr<juce::XmlElement> loadPlugin (const juce::XmlElement& request);
    std::unique_ptr<juce::XmlElement> prepare (const juce::XmlElement& request);
    void embedEditor (const juce::String& windowHandleHex);
    juce::AudioProcessorParameter* parameterAt (const juce::XmlElement& request) const;

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float newValue) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override;
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override;

    RelayboxServer& server;
    const int sessionId;
    std::atomic<bool> closing { false }, clientGone { false };
    bool tornDown = false;

    // The requests still to handle, and which thread handles the front one.
    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::deque<std::unique_ptr<juce::XmlElement>> queue;
    Turn turn = Turn::none;
    bool workerBusy = false, workerDone = false;
    std::thread worker;

    // Shared with the turns posted to the message thread; false once the session closes.
    const std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>> (true);

    // Set on the message thread, read by the worker once the turn has passed to it.
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<PipeServer> pipeServer;
    std::unique_ptr<BridgeNotifier> notifier;     // while the session listens to the plug-in
    bool prepared = false;
    std::atomic<bool> controllerOnMessageThread { false };   // a VST3 plug-in

    // Message thread only.
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    JUCE_DECLARE_NON_COPYABLE (RelayboxSession)
};

} // namespace varnibox::relaybox
