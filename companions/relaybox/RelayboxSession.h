#pragma once

#include "companions/relaybox/PipeServer.h"
#include "outofprocess/bridge/BridgeConnection.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace varnibox::relaybox
{

class RelayboxServer;

/** One client connection and the plug-in it asked for.

    Messages are handled one at a time in arrival order: the reader thread hands each to
    the message thread (where plug-ins are loaded and driven) and waits for it, then sends
    the reply if the message expects one. Each reply carries the request's tag and its
    "messageID"; messages that expect none get none, since the client would take a stray
    reply as the answer to its next request. The plug-in's own parameter changes and
    gestures go to the client as notifications, and so does every change of its latency. */
class RelayboxSession final : public BridgeConnection,
                              private juce::AudioProcessorListener
{
public:
    RelayboxSession (RelayboxServer& server, int sessionId);
    ~RelayboxSession() override;

    /** Ends the connection and destroys the plug-in, its editor, the pipe thread and the
        FIFOs.  [[ message_thread ]] */
    void close();

private:
    void connectionMade() override {}
    void connectionLost() override;
    void messageReceived (const juce::MemoryBlock& payload) override;

    /** The reply to a request, or null for a message that expects none.  [[ message_thread ]] */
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

    // Message thread only.
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::unique_ptr<PipeServer> pipeServer;
    bool prepared = false;

    JUCE_DECLARE_NON_COPYABLE (RelayboxSession)
};

} // namespace varnibox::relaybox
