#pragma once

#include "base/Edition.h"
#include "processor/ProgramSlot.h"
#include "processor/ParameterMapping.h"
#include "processor/UpsamplingAudioProcessorGraph.h"
#include "graph/FilterGraphHost.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace varnibox
{

class FilterGraph;
class MappedAudioParameterFloat;
class PresetsStore;
class StateChunk;

/** The processor every deliverable hands to its host: the oversampled processing graph
    that holds the network, with the plug-in formats, the known-plug-in list and the links
    to the process-wide settings and presets stores.

    Threads. On Linux a plug-in's JUCE message loop runs on a thread of its own, so host
    calls usually arrive on some other thread. The rule for the whole engine: whatever
    touches the network (nodes, connections, the stores' listeners) runs on JUCE's message
    thread. An entry point called elsewhere hands its body to the message thread and waits
    for it (runOnMessageThread()); it never takes a MessageManagerLock, because creating a
    plug-in off the message thread itself waits on the message thread, and the lock would
    deadlock against it. Audio-thread entry points (processBlock, setNonRealtime) run where
    the host calls them and never prepare anything: a switch to or from offline that needs a
    preparation is handed to the message thread. prepareToPlay prepares on the host's thread,
    outside the callback lock, taking it only to swap the result in. Teardown unhooks and
    destroys every node on the message thread.

    The network itself is edited through the graph document (getFilterGraph()), which
    exists from construction to destruction and starts with the default matrix network;
    the processor is the document's host and listens to every node's processor.

    Host parameters. The host sees 256 generic parameters; each can be mapped onto a
    parameter of a node, or onto a node's send amount, and values travel both ways (see
    QuadrixFilterParameters.cpp for the threads involved).
*/
class QuadrixFilter : public UpsamplingAudioProcessorGraph,
                      public juce::AudioProcessorListener,
                      public juce::AudioProcessorParameter::Listener,
                      public juce::ChangeListener,
                      public FilterGraphHost
{
public:
    /** Builds an instance of the given edition. Callable from any thread; the body runs on
        the message thread.  [[ any thread ]] */
    explicit QuadrixFilter (const Edition&);

    /** [[ any thread ]]: the body runs on the message thread. */
    ~QuadrixFilter() override;

    /** Runs fn on JUCE's message thread and returns when it is done: at once when called
        there, under a MessageManagerLock someone else took, or when no message loop exists;
        otherwise through a blocking hand-off. */
    static void runOnMessageThread (const std::function<void()>& fn);

    //==============================================================================
    const juce::String getName() const override      { return edition.productName; }
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    double getTailLengthSeconds() const override     { return 5.0; }
    bool acceptsMidi() const override                { return true; }
    bool producesMidi() const override               { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override                  { return true; }

    static constexpr int numPrograms = 10;
    int getNumPrograms() override                                     { return numPrograms; }
    int getCurrentProgram() override                                  { return currentProgram; }
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    /** The state chunk of the current state; sets pluginTime.  [[ any thread ]]: runs on the message thread. */
    void getStateInformation (juce::MemoryBlock&) override;
    /** The host's restore: loadStateInformation that also takes over the chunk's A/B pair.
        A chunk that cannot be read changes nothing and is logged.  [[ any thread ]]: runs on the message thread. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** Reads a state chunk; the A/B pair keeps its sides. A refused chunk gives a failed
        Result and changes nothing.  [[ message_thread ]] */
    juce::Result loadStateInformation (const void* data, size_t sizeInBytes);
    /** The A/B swap.  [[ message_thread ]] */
    void swapStoredState();
    /** The A/B pair and what the last read left. */
    StateChunk& getStateChunk() noexcept                              { return *stateChunk; }

    /** Mono in and out, or stereo in and out. */
    bool isBusesLayoutSupported (const BusesLayout&) const override;

    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdeprecated-declarations")
    const juce::String getInputChannelName (int channelIndex) const override   { return juce::String (channelIndex + 1); }
    const juce::String getOutputChannelName (int channelIndex) const override  { return juce::String (channelIndex + 1); }
    bool isInputChannelStereoPair (int) const override                         { return true; }
    bool isOutputChannelStereoPair (int) const override                        { return true; }
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE

    //==============================================================================
    /** Reports `samples` to the host instead of the computed latency from now on, through
        every rebuild; a negative number switches that off, and the host sees the computed
        latency (the oversamplers' share included) again.  [[ message_thread ]] */
    void setFixedLatency (int samples) override;
    bool isFixedLatency() const noexcept             { return fixedLatency.load(); }
    int getFixedLatencySamples() const noexcept      { return fixedLatencySamples.load(); }

    juce::AudioPluginFormatManager& getFormatManager() noexcept  { return *formatManager; }
    juce::KnownPluginList& getKnownPluginList() noexcept         { return *knownPluginList; }

    /** How long after its last change the known-plug-in list is written to the settings. */
    static constexpr int knownListSaveDelayMs = 500;
    const Edition& getEdition() const noexcept                   { return edition; }

    /** The graph document over this processor's network.  [[ message_thread ]] */
    FilterGraph& getFilterGraph() noexcept                       { return *filterGraph; }

    int getLastUIWidth() const noexcept                          { return lastUIWidth; }
    int getLastUIHeight() const noexcept                         { return lastUIHeight; }
    /** The editor's size, which the state chunk carries.  [[ message_thread ]] */
    void setLastUISize (int width, int height) noexcept          { lastUIWidth = width; lastUIHeight = height; }

    /** The parsed presets document, or null when the store's text could not be read. */
    juce::XmlElement* getStoredPresets() noexcept;
    /** This instance's view of the process-wide presets store.  [[ message_thread ]] */
    PresetsStore& getPresetsStore() noexcept                     { return *presetsStore; }
    /** Sets or (empty) removes a preset's category and stores the presets.  [[ message_thread ]] */
    bool setPresetCategory (const juce::String& presetName, const juce::String& category);
    /** Replaces a preset by the present network and settings and stores the presets; the
        preset's category goes, unless the editor asks to keep it.  [[ message_thread ]] */
    bool overwritePreset (const juce::String& presetName, bool keepCategory = false);

    static constexpr const char* scanInBackgroundKey = "scanInBackground";
    static constexpr const char* pluginScanModeKey = "pluginScanMode";
    static constexpr const char* storedPresetsKey = "storedPresets";

    //==============================================================================
    // Host parameters

    /** Host parameter `index` (0..255).  [[ any thread ]] */
    MappedAudioParameterFloat* getHostParameter (int index) const noexcept;

    /** In learn mode, each parameter a node reports that no record maps yet takes the next
        free record, and no value reaches the host.  [[ any thread ]] */
    void setLearnMode (bool shouldLearn) noexcept                { learnMode = shouldLearn; }
    bool isLearnMode() const noexcept                            { return learnMode.load(); }

    /** A host change of host parameter `index`: forwarded to the mapped node parameter, or
        to the node's send amount.  [[ the host's thread, often the audio thread ]] */
    void parameterValueChanged (int index, float newValue) override;
    void parameterGestureChanged (int, bool) override            {}

    /** A node's own change: reported to the host through the first host parameter mapping
        it, or, in learn mode, mapped to the next free host parameter.  [[ the node's thread ]] */
    void audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float newValue) override;
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int parameterIndex) override;
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int parameterIndex) override;

    //==============================================================================
    /** A node's change: a new latency schedules a rebuild, which computes the network's
        latency again and tells the host when that changed; the details are passed on to
        the host too. Both happen on the message thread: a report from any other thread (a
        hosted plug-in announcing its latency from its process call, on the audio thread)
        is only recorded there and handed on within nodeChangeRelayIntervalMs.
        [[ any thread ]] */
    void audioProcessorChanged (juce::AudioProcessor*, const juce::AudioProcessorListener::ChangeDetails&) override;
    static constexpr int nodeChangeRelayIntervalMs = 30;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    //==============================================================================
    // FilterGraphHost
    static constexpr int numParameterMappings = 256;

    juce::AudioProcessorListener* getNodeListener() override     { return this; }
    juce::AudioPlayHead* getNodePlayHead() noexcept override     { return UpsamplingAudioProcessorGraph::getNodePlayHead(); }
    void nodePositionVacated (int position, bool nodesMovedDown) override;
    /** [[ message_thread ]] */
    void followRestoredNodes (const std::vector<Mapping>& savedRecords, const RestoredPositions&) override;
    FixedLatency getFixedLatency() const override                { return { isFixedLatency(), getFixedLatencySamples() }; }

    int getRealtimeOversampling() const override                 { return UpsamplingAudioProcessorGraph::getRealtimeOversampling(); }
    void setRealtimeOversampling (int factor) override           { UpsamplingAudioProcessorGraph::setRealtimeOversampling (factor); }
    int getOfflineOversampling() const override                  { return UpsamplingAudioProcessorGraph::getOfflineOversampling(); }
    void setOfflineOversampling (int factor) override            { UpsamplingAudioProcessorGraph::setOfflineOversampling (factor); }

    // The graph's ratio is a double; a graph file stores it in single precision, and the
    // graph keeps it as a float anyway, so both forms reach the same setter.
    using UpsamplingAudioProcessorGraph::setTempoRatio;
    float getTempoRatio() const override                         { return UpsamplingAudioProcessorGraph::getTempoRatio(); }
    void setTempoRatio (float ratio) override                    { UpsamplingAudioProcessorGraph::setTempoRatio ((double) ratio); }

    /** Record `index` (0..255); out-of-range indices give an empty record. */
    Mapping getParameterMapping (int index) const override;
    /** Sets record `index` and points its host parameter (name, texts) at the node now at
        that position; with `notify`, the host is told that parameter info changed when the
        parameter's name did.
        [[ message_thread, or a node's thread in learn mode ]] */
    void setParameterMapping (int index, int node, int param, bool notify) override;

    /** Gives every mapped host parameter the present value of what it drives (the node
        parameter, or the node's send amount) and tells the host of each one that moved.
        A restore brings the nodes back with their own values, while the host parameters
        keep whatever they held before; a host that reads them afterwards (a VST3 host
        reads the edit controller's copies) would otherwise show, automate and send back
        values the plug-ins do not have.  [[ message_thread ]] */
    void reportMappedValuesToHost();
    juce::PropertySet* getSettingsStore() override;

protected:
    /** With fixed latency on, the host keeps seeing the fixed value after every rebuild. */
    void reportComputedLatency (int latencyInHostSamples) override;

private:
    void construct();
    void destruct();

    void createHostParameters();
    void releaseHostParameterNodes();
    int findRecordMapping (const juce::AudioProcessor*, int parameterIndex) const;
    void gestureFromNode (const juce::AudioProcessor*, int parameterIndex, bool starting);
    void learnFromNode (const juce::AudioProcessor*, int parameterIndex);
    void tellHostParameterInfoChanged();
    bool applyParameterMapping (int index, int node, int param);

    const Edition& edition;

    int lastUIWidth = 1100;
    int lastUIHeight = 600;
    std::unique_ptr<juce::AudioPluginFormatManager> formatManager;
    std::unique_ptr<juce::KnownPluginList> knownPluginList;

    /** The known-plug-in list is written a moment after it last changed, not at every
        change: a folder scan adds plug-ins one by one, and each write holds the whole list. */
    struct KnownListSaver : juce::Timer
    {
        explicit KnownListSaver (QuadrixFilter& p) : owner (p) {}
        void timerCallback() override     { stopTimer(); owner.saveKnownPluginList(); }
        QuadrixFilter& owner;
    };

    KnownListSaver knownListSaver { *this };

    void saveKnownPluginList();

    /** Node changes reported off the message thread, passed on from it. Recording is one
        atomic operation: scheduling a rebuild or telling the host posts a message, which
        locks and may allocate, and must not happen on the audio thread. So nothing is
        posted from there; a timer looks for recorded changes instead. */
    class NodeChangeRelay final : private juce::Timer
    {
    public:
        explicit NodeChangeRelay (QuadrixFilter& p) : owner (p) {}
        ~NodeChangeRelay() override      { stopTimer(); }

        /** [[ message_thread ]] */
        void start()                     { startTimer (nodeChangeRelayIntervalMs); }
        /** [[ message_thread ]] */
        void stop()                      { stopTimer(); }

        /** [[ any thread ]] */
        void record (const juce::AudioProcessorListener::ChangeDetails&) noexcept;

    private:
        void timerCallback() override;

        QuadrixFilter& owner;
        std::atomic<int> pending { 0 };
    };

    NodeChangeRelay nodeChangeRelay { *this };

    void passOnNodeChange (const juce::AudioProcessorListener::ChangeDetails&);

    std::atomic<bool> fixedLatency { false };
    std::atomic<int> fixedLatencySamples { 0 };
    std::atomic<int> lastComputedLatency { 0 };      // in host samples, from the last rebuild
    std::array<ParameterMapping, numParameterMappings> parameterMappings;
    std::array<MappedAudioParameterFloat*, numParameterMappings> hostParameters {};   // owned by the parameter list
    std::atomic<bool> learnMode { false };
    std::atomic<bool> forwardingEnabled { false };   // the graph document exists
    std::array<std::atomic<bool>, numParameterMappings> nodeGestureOpen {};    // a node's gesture on the mapped parameter
    std::unique_ptr<FilterGraph> filterGraph;
    std::array<ProgramSlot, numPrograms> programs;
    int currentProgram = 0;
    std::unique_ptr<StateChunk> stateChunk;
    std::unique_ptr<PresetsStore> presetsStore;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuadrixFilter)
};

} // namespace varnibox
