#pragma once

// A stand-in for the bridge program that speaks the raw bytes itself, so that a test
// can answer late, with the wrong messageID, with garbage, or not at all, and can serve
// (or break) the audio pipe one field at a time.

#include "outofprocess/bridge/AudioPipe.h"
#include "outofprocess/bridge/BridgeClientOptions.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace varnibox::test
{

class FakeBridge
{
public:
    /** Listens on a free loopback port at once. */
    FakeBridge();
    ~FakeBridge();

    int port() const noexcept { return listenPort; }

    /** Options pointing a client here, with short waits and no program to start. */
    BridgeClientOptions clientOptions (int replyWaitMs = 3000) const;

    //==============================================================================
    /** Called on the fake's thread for every request; return true when handled, false
        to let the default answer it. */
    std::function<bool (FakeBridge&, const juce::XmlElement&)> script;

    /** The default answer: the request's tag and messageID, plus what fill adds. */
    void reply (const juce::XmlElement& request, const std::function<void (juce::XmlElement&)>& fill = {});
    void sendXml (const juce::XmlElement&);
    void sendRaw (const void* data, size_t numBytes);
    void sendPayload (const juce::MemoryBlock& payload);
    void closeClient();

    std::vector<juce::String> tags();
    std::unique_ptr<juce::XmlElement> lastRequest (const juce::String& tag);
    int count (const juce::String& tag);
    bool waitForRequest (const juce::String& tag, int timeoutMs, int occurrences = 1);
    int accepts() const noexcept { return acceptCount.load(); }

    //==============================================================================
    // What the default answers say.
    int numParameters = 3;
    int latency = 0;
    int numInputBuses = 1, mainIns = 2, mainOuts = 2, sideIns = 0;
    bool isInstrument = false;
    juce::String descriptionFormat = "VST3";
    bool failCreation = false;
    juce::MemoryBlock state;                  // served by getStateInformation

    //==============================================================================
    enum class PipeMode
    {
        echoWithGain,          // each sample times gain; MIDI returned unchanged
        closeBeforeBlock,      // the pipe goes before the first block
        stallAfterFirstChannel,// reads channel 0, then says nothing more
        lateOutput,            // everything, but the output later than the client waits
        hugeMidiCount,         // K = 0x7fffffff
        malformedMidi,         // one event whose size runs past the end
        noPipe                 // the handshake names a pipe that was never made
    };

    PipeMode pipeMode = PipeMode::echoWithGain;
    float gain = 0.5f;
    int lateByMs = 0;
    std::atomic<int> blocksServed { 0 };
    int pipeIndex() const noexcept { return currentPipeIndex.load(); }

private:
    void acceptLoop();
    bool readFrame (juce::StreamingSocket&, juce::MemoryBlock&);
    void handle (const juce::XmlElement&);
    void defaultAnswer (const juce::XmlElement&);
    void pipeLoop (std::shared_ptr<AudioPipe>);
    void stopPipe();

    std::unique_ptr<juce::StreamingSocket> listener;
    int listenPort = 0;
    std::thread acceptThread;
    std::atomic<bool> stopping { false };
    std::atomic<int> acceptCount { 0 };

    std::mutex clientLock;
    std::unique_ptr<juce::StreamingSocket> client;

    std::mutex recordLock;
    std::condition_variable recorded;
    std::vector<std::unique_ptr<juce::XmlElement>> requests;

    std::shared_ptr<AudioPipe> pipe;
    std::thread pipeThread;
    std::atomic<bool> pipeStop { false };
    std::atomic<int> currentPipeIndex { 0 };
};

} // namespace varnibox::test
