#pragma once

#include "outofprocess/bridge/AudioPipe.h"
#include "outofprocess/bridge/BridgeClientOptions.h"
#include "outofprocess/bridge/BridgeConnection.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <semaphore.h>

namespace varnibox
{

/** One plug-in that runs inside the bridge program, seen by the graph as an ordinary node.

    Questions become XML requests over the instance's own TCP connection; each waiting
    request holds the request lock, and only a reply carrying the request's messageID
    answers it (a late or foreign reply is logged and dropped, a lost connection answers
    "no answer" at once). Each audio block goes to the bridge and back through the audio
    pipe; any transfer that does not move exactly its bytes within its deadline puts the
    node into pass-through for good, so it never outputs what it did not receive.

    Parameter values and names come from caches filled in the handshake and kept current
    by the bridge's reports: hosts and the audio thread never wait for the bridge. A value
    set by the host is stored and sent later by the instance's sender thread, which also
    asks, without waiting, for the plug-in's text of every value that changed.

    Some answers nobody waits for (those texts, the latency of a preparation made on the
    rendering thread): they are matched by messageID when they arrive. Latencies, and the
    changes the bridge reports later ("LatencyChanged"), reach the host on the message thread.

    Created by the bridged formats only; the caller checks isCreated() and discards an
    instance whose plug-in the bridge could not make.  */
class BridgePluginInstance final : public juce::AudioPluginInstance,
                                   private BridgeConnection,
                                   private juce::Timer
{
public:
    /** Connects to (or starts) the bridge and asks it to create fileOrIdentifier. Blocks
        the calling thread for the connection and the handshake.  [[ message_thread ]] or
        a scan thread */
    BridgePluginInstance (juce::PluginDescription& descriptionOut, const juce::String& fileOrIdentifier,
                          const BridgeClientOptions& options);
    ~BridgePluginInstance() override;                                    // [[ message_thread ]]

    //==============================================================================
    bool isCreated() const noexcept             { return created; }
    bool isBridgeRunning() const noexcept       { return bridgeRunning.load(); }
    bool isBridgeConnected() const noexcept     { return connected.load(); }
    bool hasAudioPipeFailed() const noexcept    { return audioPipeFailed.load(); }
    int getPluginIndex() const noexcept         { return pluginIndex; }

    /** The text the placeholder editor shows for the given state. */
    static juce::String statusText (bool bridgeRunning, bool connected, bool created, bool audioPipeFailed);
    juce::String getStatusText() const;

    //==============================================================================
    const juce::String getName() const override                          { return pluginName; }
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;      // [[ audio_thread ]]
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override {}
    bool canAddBus (bool) const override                                 { return constructing; }
    bool canRemoveBus (bool) const override                              { return constructing; }
    bool isBusesLayoutSupported (const BusesLayout&) const override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override                                    { return acceptsMidiFlag; }
    bool producesMidi() const override                                   { return producesMidiFlag; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override                                      { return true; }
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    void fillInPluginDescription (juce::PluginDescription&) const override;

    //==============================================================================
    /** The index-based questions, each one request to the bridge (or its fallback when
        there is no answer).  [[ message_thread ]] */
    juce::String requestParameterName (int index);
    juce::String requestParameterID (int index);
    float requestParameter (int index);
    juce::String requestParameterText (int index);
    float requestParameterDefaultValue (int index);
    bool requestParameterAutomatable (int index);
    bool requestMetaParameter (int index);
    int getNumBridgedParameters() const noexcept                         { return cachedNumParameters; }

    /** Stores the value and queues it for the bridge; never waits.  [[ any thread ]] */
    void setBridgedParameter (int index, float value) noexcept;
    /** The last value set or reported for a parameter (0 outside the cache). */
    float getCachedParameterValue (int index) const noexcept;

    /** The plug-in's own text for a parameter's value, as last fetched: false while no text
        for that value has arrived (it is asked for, without waiting, whenever the value
        changes).  [[ any thread ]] */
    bool getCachedParameterText (int index, float value, juce::String& text) const;

    /** Sends one message without waiting; false when it could not be sent. Refused on any
        bridge connection's reader thread.  [[ any thread but a reader thread ]] */
    bool sendXmlMessage (juce::XmlElement& message);

    /** The placeholder editor tells the instance it goes. */
    void placeholderEditorClosing();                                     // [[ message_thread ]]

private:
    class HostedBridgeParameter;
    friend class HostedBridgeParameter;

    //==============================================================================
    void connectToBridge();
    bool requestPluginFromBridge (const juce::String& fileOrIdentifier);
    void fetchParameters();
    std::unique_ptr<juce::XmlElement> requestAndWait (juce::XmlElement& request, bool logTimeout,
                                                      bool* timedOut = nullptr);
    int nextMessageID();
    bool sendStamped (juce::XmlElement&, int messageID);
    std::unique_ptr<juce::XmlElement> requestAndWait (const juce::String& tag, int index = -1,
                                                      bool* timedOut = nullptr);
    bool mayWaitForBridge() const;
    void applyLatency (int samples);

    bool isPeerAcceptable (int socketFd) override;

    /** An answer that nobody waits for: the reader thread hands it on when it arrives. */
    struct PendingAnswer
    {
        enum class Kind { latency, parameterText };
        int messageID = 0;
        Kind kind = Kind::latency;
        int index = 0;
        float value = 0.0f;      // the parameter value the text was asked for
    };

    bool sendWithoutWaiting (juce::XmlElement& message, PendingAnswer expected);
    bool takePendingAnswer (int messageID, PendingAnswer& found);
    bool takeDroppedAnswer();
    void textRequestEnded (int index) noexcept;
    void latencyReported (int samples);
    void postToMessageThread (std::function<void (BridgePluginInstance&)> call);

    void connectionMade() override;
    void connectionLost() override;
    void messageReceived (const juce::MemoryBlock&) override;
    void timerCallback() override;

    void senderLoop();
    void wakeSender() noexcept;
    bool exchangeBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&);
    void failPipe (int reason, int channel) noexcept;
    void repaintEditorLater();

    //==============================================================================
    const BridgeClientOptions options;
    const int port;

    bool created = false;
    int pluginIndex = 0;
    std::atomic<int> cachedNumPrograms { -1 };
    int cachedNumParameters = -1;
    int numInputBuses = 0, numMainInputChannels = 0, numSideInputChannels = 0, numMainOutputChannels = 0;
    bool windowHandleSent = false;
    juce::Rectangle<int> lastEditorBounds;    // the plug-in editor's size, as the bridge last told it  [[ message_thread ]]
    bool constructing = true;
    std::atomic<bool> connected { false };
    std::atomic<bool> bridgeRunning { false };
    std::atomic<bool> audioPipeFailed { true };
    bool acceptsMidiFlag = false, producesMidiFlag = false;
    juce::String pluginName;
    juce::PluginDescription description;
    std::atomic<std::thread::id> audioThread {};     // the last thread that rendered this node
    pid_t launchedPid = -1;
    bool peerRefused = false;                        // a connection reached another user's program

    // Requests: one at a time; the reply slot answers only the request now waiting.
    std::mutex requestLock;
    std::mutex replyLock;
    std::condition_variable replyArrived;
    std::unique_ptr<juce::XmlElement> reply;
    int expectedReplyID = 0;
    bool awaitingReply = false;
    bool replyEnded = false;     // a reply, an unreadable message or the connection's loss
    std::mutex idLock;
    juce::Random idSource;

    // Parameters: fixed-size caches, so the audio thread only stores into atomics.
    std::unique_ptr<std::atomic<float>[]> parameterValues;
    std::unique_ptr<std::atomic<bool>[]> parameterDirty;
    std::atomic<int> publishedParameters { 0 };   // entries the caches hold, set once
    juce::StringArray parameterNames, parameterIDs;
    juce::Array<float> parameterDefaults;
    std::atomic<double> cachedTailSeconds { 0.0 };

    // Texts for the host's display: asked by the sender thread, stored by the reader thread.
    // One question per parameter at a time: a value that changes meanwhile is asked for
    // when the answer is in, so what can be pending is bounded by the parameter count.
    std::unique_ptr<std::atomic<bool>[]> parameterTextDirty;
    std::unique_ptr<std::atomic<bool>[]> parameterTextAsked;
    mutable juce::SpinLock textLock;                 // held only to copy or replace a text
    juce::StringArray parameterTexts;
    juce::Array<float> parameterTextValues;          // the value each text belongs to

    // The bridge's latest word on the latency, applied on the message thread when it came
    // without anyone waiting for it (a preparation on the rendering thread, a later change).
    std::atomic<int> bridgeLatency { 0 };

    // The answers nobody waits for, in the order their requests went out (the bridge
    // answers in that order): a ring sized once, for every text and a few latencies.
    // Recording and sending happen under pendingSendLock, so two senders cannot record
    // in one order and send in the other.
    std::mutex pendingSendLock;
    std::mutex pendingLock;
    std::vector<PendingAnswer> pendingAnswers;
    size_t pendingFirst = 0, numPending = 0;
    size_t numDroppedAnswers = 0;                   // dropped from the ring, not yet arrived
    bool pendingOverflowLogged = false;             // under pendingSendLock

    // The sender thread sends queued parameter values and writes the pipe's failure line.
    sem_t senderWake;
    std::atomic<bool> senderStop { false };
    std::atomic<bool> senderWakePending { false };
    std::thread sender;

    // Audio pipe and the block exchange's preallocated space.
    AudioPipe audioPipe;
    juce::AudioBuffer<float> returnedAudio;
    juce::HeapBlock<juce::uint8> midiScratch;
    juce::HeapBlock<juce::uint8> midiSendScratch;   // an over-long block's events that are kept
    juce::MidiBuffer returnedMidi;
    int midiScratchBytes = 0;
    std::atomic<double> preparedSampleRate { 44100.0 };
    std::atomic<int> pipeFailureReason { 0 };
    std::atomic<int> pipeFailureChannel { 0 };
    std::atomic<bool> pipeFailureLogged { false };
    std::atomic<int> droppedMidiEvents { 0 };      // over the pipe's MIDI limit, logged by the sender

    // Shared with every call posted to the message thread. The destructor, on whatever
    // thread it runs, clears `alive` under the lock, which a posted call holds while it
    // runs: so a call either finishes before the destruction goes on or does nothing.
    struct Life
    {
        std::recursive_mutex lock;   // recursive: a posted call may end up destroying us
        bool alive = true;
    };

    const std::shared_ptr<Life> life = std::make_shared<Life>();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BridgePluginInstance)
};

} // namespace varnibox
