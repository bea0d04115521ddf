#include "processor/QuadrixFilter.h"

#include "processor/KnownPluginListLoader.h"
#include "processor/PresetsStore.h"
#include "base/ProcessStores.h"
#include "processor/StateChunk.h"
#include "graph/FilterGraph.h"
#include "graph/InternalPluginFormat.h"
#include "outofprocess/bridge/BridgedPluginFormat.h"
#include "ui/VarniboxAudioProcessorEditor.h"

namespace varnibox
{

void QuadrixFilter::runOnMessageThread (const std::function<void()>& fn)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    // A caller holding the message manager's lock (the VST2 wrapper does so while it
    // deletes the processor) has the message thread stopped already: run here, since a
    // hand-off would wait for a thread that waits for us.
    if (mm == nullptr || mm->currentThreadHasLockedMessageManager())
    {
        fn();
        return;
    }

    struct Call
    {
        const std::function<void()>& fn;
        bool ran = false;
    } call { fn };

    mm->callFunctionOnMessageThread ([] (void* data) -> void*
                                     {
                                         auto& c = *static_cast<Call*> (data);
                                         c.ran = true;
                                         c.fn();
                                         return nullptr;
                                     },
                                     &call);

    // The loop is shutting down and took nothing more: there is no message thread left
    // to be in conflict with.
    if (! call.ran)
        fn();
}

//==============================================================================
QuadrixFilter::QuadrixFilter (const Edition& e)
    : UpsamplingAudioProcessorGraph (BusesProperties()
                                         .withInput  ("Input",  juce::AudioChannelSet::stereo(), true)
                                         .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      edition (e)
{
    // Hosts construct on their own thread; everything that follows touches the network or
    // registers listeners, so it runs on the message thread.
    runOnMessageThread ([this] { construct(); });
}

QuadrixFilter::~QuadrixFilter()
{
    runOnMessageThread ([this] { destruct(); });
}

void QuadrixFilter::construct()
{
    formatManager = std::make_unique<juce::AudioPluginFormatManager>();
    formatManager->addFormat (new juce::VSTPluginFormat());
    formatManager->addFormat (new juce::VST3PluginFormat());
    knownPluginList = std::make_unique<juce::KnownPluginList>();

    ProcessStores::registerInstance (edition);   // the first instance configures the presets store

    formatManager->addFormat (new InternalPluginFormat());

    // Plug-ins that cannot load in this process run in the bridge program.
    const auto bridgeOptions = BridgeClientOptions::forPort (edition.bridgePort);
    formatManager->addFormat (makeBridgedVSTPluginFormat (bridgeOptions).release());
    formatManager->addFormat (makeBridgedVST3PluginFormat (bridgeOptions).release());

    auto* settings = ProcessStores::settings();

    if (settings != nullptr && ! settings->containsKey (pluginScanModeKey))
        ProcessStores::writeSettingsValue (pluginScanModeKey, juce::var (settings->getBoolValue (scanInBackgroundKey, true) ? 1 : 0));

    const auto size = KnownPluginListLoader::restore (*knownPluginList, settings,
                                                      KnownPluginListLoader::legacyFileFor (edition),
                                                      { lastUIWidth, lastUIHeight });
    lastUIWidth = size.width;
    lastUIHeight = size.height;

    createHostParameters();

    filterGraph = std::make_unique<FilterGraph> (*this, *formatManager, *knownPluginList, edition, this);
    filterGraph->createDefaultGraph();
    filterGraph->addChangeListener (this);
    forwardingEnabled = true;

    presetsStore = std::make_unique<PresetsStore> (*this);   // its "Blank state" is the default network

    knownPluginList->addChangeListener (this);

    fixedLatency = false;
    setLatencySamples (0);
    setTempoRatio (1.0);

    stateChunk = std::make_unique<StateChunk> (*this);
    stateChunk->captureInitialStoredSide();

    nodeChangeRelay.start();
}

void QuadrixFilter::destruct()
{
    // Order matters: nothing may reach this half-destroyed processor through a node, and
    // no node (hosted plug-ins included) may be left for the bases' destructors, which run
    // on the host's thread once this returns.
    forwardingEnabled = false;
    nodeChangeRelay.stop();
    releaseHostParameterNodes();

    if (filterGraph != nullptr)
        filterGraph->removeChangeListener (this);

    // Unhooks this processor from every node, whether the node list, a rendering sequence
    // or a retired one holds it, then lets the sequences and the nodes go, here.
    tearDownNodes (this);

    // The document closes its plug-in windows (which hold nodes too) on this thread.
    filterGraph.reset();

    if (knownPluginList != nullptr)
        knownPluginList->removeChangeListener (this);

    // A change still waiting to be written is written now, before the stores may close.
    if (knownListSaver.isTimerRunning())
    {
        knownListSaver.stopTimer();
        saveKnownPluginList();
    }

    const bool lastInstance = ProcessStores::unregisterInstance();

    if (lastInstance)
    {
        if (auto* settings = ProcessStores::settings())
            settings->saveIfNeeded();

        if (presetsStore != nullptr)
            presetsStore->writeBack();
    }

    presetsStore.reset();    // before the store's file may go

    if (lastInstance)
        ProcessStores::flushAndClose();

    knownPluginList.reset();
    formatManager.reset();

    // The bases are destroyed on the caller's thread once this returns; a rebuild or a
    // handed-over switch still queued must not start on the message thread meanwhile.
    cancelPendingUpdate();
}

//==============================================================================
void QuadrixFilter::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    UpsamplingAudioProcessorGraph::prepareToPlay (sampleRate, samplesPerBlock);

    if (fixedLatency.load() && getLatencySamples() != fixedLatencySamples.load())
        setLatencySamples (fixedLatencySamples.load());    // tells the host
}

void QuadrixFilter::reportComputedLatency (int latencyInHostSamples)
{
    lastComputedLatency = latencyInHostSamples;
    setLatencySamples (fixedLatency.load() ? fixedLatencySamples.load() : latencyInHostSamples);
}

void QuadrixFilter::setFixedLatency (int samples)
{
    fixedLatencySamples = juce::jmax (0, samples);
    fixedLatency = samples >= 0;

    // Only what the host is told changes: the output node keeps the oversamplers' share it
    // was given at preparation, so the computed latency stays whole for when this is off.
    setLatencySamples (fixedLatency.load() ? fixedLatencySamples.load() : lastComputedLatency.load());

    triggerAsyncUpdate();    // the graph computes its latency again
}

bool QuadrixFilter::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const int in = layouts.getMainInputChannels();
    const int out = layouts.getMainOutputChannels();
    return (in == 1 || out == 2) && in == out;
}

juce::AudioProcessorEditor* QuadrixFilter::createEditor()
{
    return new VarniboxAudioProcessorEditor (*this);
}

//==============================================================================
void QuadrixFilter::setCurrentProgram (int index)
{
    if (juce::isPositiveAndBelow (index, numPrograms))
        currentProgram = index;
}

const juce::String QuadrixFilter::getProgramName (int index)
{
    return juce::isPositiveAndBelow (index, numPrograms) ? programs[(size_t) index].name : juce::String();
}

void QuadrixFilter::changeProgramName (int index, const juce::String& newName)
{
    if (juce::isPositiveAndBelow (index, numPrograms))
        programs[(size_t) index].name = newName;
}

void QuadrixFilter::getStateInformation (juce::MemoryBlock& destination)
{
    // The writer walks the network, which the message thread edits.
    runOnMessageThread ([&] { stateChunk->write (destination); });
}

void QuadrixFilter::setStateInformation (const void* data, int sizeInBytes)
{
    auto result = juce::Result::ok();

    runOnMessageThread ([&]
    {
        result = stateChunk->load (data, (size_t) juce::jmax (0, sizeInBytes), StateChunk::AbPair::restore);
    });

    if (result.failed())
        juce::Logger::writeToLog (getName() + ": host state: " + result.getErrorMessage());
}

juce::Result QuadrixFilter::loadStateInformation (const void* data, size_t sizeInBytes)
{
    return stateChunk->load (data, sizeInBytes, StateChunk::AbPair::keep);
}

void QuadrixFilter::swapStoredState()
{
    stateChunk->swapStoredState();
}

//==============================================================================
juce::PropertySet* QuadrixFilter::getSettingsStore()
{
    return ProcessStores::settings();
}

//==============================================================================
void QuadrixFilter::audioProcessorChanged (juce::AudioProcessor* processor,
                                           const juce::AudioProcessorListener::ChangeDetails& details)
{
    auto forwarded = details;

    // The I/O nodes announce a state change whenever they are attached or prepared; that
    // is no change of the user's state, so the host is not told to mark the session dirty.
    if (dynamic_cast<AudioGraphIOProcessor*> (processor) != nullptr)
        forwarded = forwarded.withNonParameterStateChanged (false);

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm != nullptr && mm->currentThreadHasLockedMessageManager())
        passOnNodeChange (forwarded);
    else
        nodeChangeRelay.record (forwarded);
}

void QuadrixFilter::passOnNodeChange (const juce::AudioProcessorListener::ChangeDetails& details)
{
    if (details.latencyChanged)
        triggerAsyncUpdate();

    if (details.latencyChanged || details.parameterInfoChanged
         || details.programChanged || details.nonParameterStateChanged)
        updateHostDisplay (details);
}

namespace
{
    enum NodeChangeBits
    {
        latencyBit = 1 << 0,
        parameterInfoBit = 1 << 1,
        programBit = 1 << 2,
        nonParameterStateBit = 1 << 3
    };
}

void QuadrixFilter::NodeChangeRelay::record (const juce::AudioProcessorListener::ChangeDetails& details) noexcept
{
    const int bits = (details.latencyChanged ? latencyBit : 0)
                   | (details.parameterInfoChanged ? parameterInfoBit : 0)
                   | (details.programChanged ? programBit : 0)
                   | (details.nonParameterStateChanged ? nonParameterStateBit : 0);

    if (bits != 0)
        pending.fetch_or (bits);
}

void QuadrixFilter::NodeChangeRelay::timerCallback()
{
    const int bits = pending.exchange (0);

    if (bits == 0)
        return;

    owner.passOnNodeChange (juce::AudioProcessorListener::ChangeDetails()
                                .withLatencyChanged ((bits & latencyBit) != 0)
                                .withParameterInfoChanged ((bits & parameterInfoBit) != 0)
                                .withProgramChanged ((bits & programBit) != 0)
                                .withNonParameterStateChanged ((bits & nonParameterStateBit) != 0));
}

void QuadrixFilter::saveKnownPluginList()
{
    if (knownPluginList != nullptr)
        if (auto xml = knownPluginList->createXml())
            ProcessStores::writeSettingsValue (KnownPluginListLoader::knownPluginsKey, *xml);
}

void QuadrixFilter::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (knownPluginList != nullptr && source == knownPluginList.get())
    {
        knownListSaver.startTimer (knownListSaveDelayMs);
    }
    else if (filterGraph != nullptr && source == filterGraph.get())
    {
        updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged (true));
    }
}

juce::XmlElement* QuadrixFilter::getStoredPresets() noexcept
{
    return presetsStore != nullptr ? presetsStore->getStoredPresets() : nullptr;
}

bool QuadrixFilter::setPresetCategory (const juce::String& presetName, const juce::String& category)
{
    return presetsStore->setPresetCategory (presetName, category);
}

bool QuadrixFilter::overwritePreset (const juce::String& presetName, bool keepCategory)
{
    return presetsStore->overwritePreset (presetName, keepCategory ? PresetsStore::Category::keep
                                                                   : PresetsStore::Category::drop);
}

} // namespace varnibox
