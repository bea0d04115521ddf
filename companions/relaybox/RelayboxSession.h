#pragma once

#include "companions/relaybox/PipeServer.h"
#include "outofprocess/bridge/BridgeConnection.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace varnibox::relaybox
{

class RelayboxServer;

/** One client connection and the plug-in it asked for.

    Messages are handled one at a time in arrival order by the session's own worker thread,
    so a plug-in that hangs in a call holds up only its own client: the reader only queues
    them. Loading the plug-in, its preparation and release and everything about its editor
    are handed to the message thread (JUCE's hosting and windows want them there) and
    waited for; the rest (parameters, programs, state, tail) runs on the worker. Each reply
    carries the request's tag and its "messageID"; messages that expect none get none,
    since the client would take a stray reply as the answer to its next request. The
    plug-in's own parameter changes and gestures go to the client as notifications, and so
    does every change of its latency. */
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

    void workLoop();
    static bool needsMessageThread (const juce::String& tag);
    std::unique_ptr<juce::XmlElement> handOverToMessageThread (std::unique_ptr<juce::XmlElement> request);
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
    void notify (const char* tag, int index, const double* newValue);

    RelayboxServer& server;
    const int sessionId;
    std::atomic<bool> closing { false };
    bool tornDown = false;

    // The requests the worker has still to handle.
    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::deque<std::unique_ptr<juce::XmlElement>> queue;
    bool workerBusy = false, workerDone = false;
    std::thread worker;

    // Set on the message thread while the worker waits for it, read by the worker after.
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<PipeServer> pipeServer;
    bool prepared = false;

    // Message thread only.
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    JUCE_DECLARE_NON_COPYABLE (RelayboxSession)
};

} // namespace varnibox::relaybox
