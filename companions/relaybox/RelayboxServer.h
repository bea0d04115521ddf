#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace varnibox::relaybox
{

class RelayboxSession;

/** The bridge process's core: accepts connections from this user's processes, keeps one
    session per connection, and stops the message loop once no client has been connected
    for idleMs. */
class RelayboxServer final : private juce::Timer
{
public:
    RelayboxServer (std::unique_ptr<juce::StreamingSocket> listener, int idleMs);
    ~RelayboxServer() override;

    /** Plug-in formats, for sessions.  [[ message_thread ]] */
    juce::AudioPluginFormatManager& getFormats() noexcept    { return formats; }

    /** A pipe index never used before in this process; indexes of different processes
        never meet, and creating the FIFOs skips any that exist.  [[ message_thread ]] */
    int nextPipeIndex();

    /** A session's connection has gone.  [[ any_thread ]] */
    void sessionEnded (int sessionId);

private:
    void acceptLoop();
    void addSession (std::unique_ptr<juce::StreamingSocket>);
    void removeSession (int sessionId);
    void timerCallback() override;

    juce::AudioPluginFormatManager formats;
    std::unique_ptr<juce::StreamingSocket> listener;
    std::atomic<bool> stopAccepting { false };
    std::atomic<int> pendingSessions { 0 };
    std::thread acceptThread;

    const int idleMs;
    juce::uint32 idleSinceMs;
    std::map<int, std::unique_ptr<RelayboxSession>> sessions;
    std::vector<std::unique_ptr<RelayboxSession>> closingSessions;   // closed, a plug-in call still out
    int nextSessionId = 1;
    int pipeCounter = 0;

    JUCE_DECLARE_NON_COPYABLE (RelayboxServer)
};

} // namespace varnibox::relaybox
