// The processing graph's preparation, rebuilds and rendering (the node and connection
// edits are in AudioProcessorGraph.cpp).

#include "engine/AudioProcessorGraph.h"

#include "engine/RenderSequence.h"
#include "engine/RenderSequenceBuilder.h"

namespace varnibox
{

template <>
GraphRenderSequence<float>* AudioProcessorGraph::getRenderSequence<float>() const noexcept { return renderSequenceFloat.get(); }

template <>
GraphRenderSequence<double>* AudioProcessorGraph::getRenderSequence<double>() const noexcept { return renderSequenceDouble.get(); }

//==============================================================================
void AudioProcessorGraph::prepareNode (Node& node, const PrepareSettings& settings, juce::uint32 generation)
{
    const juce::ScopedLock pl (node.processorLock);

    if (node.isPrepared && node.preparedGeneration == generation)
        return;

    auto* p = node.getProcessor();

    if (node.isPrepared)
    {
        // Prepared for settings that have changed since.
        node.isPrepared = false;
        p->releaseResources();
    }

    if (auto* io = dynamic_cast<AudioGraphIOProcessor*> (p))
        io->setParentGraph (this);

    p->setProcessingPrecision (p->supportsDoublePrecisionProcessing() ? settings.precision : singlePrecision);
    p->setRateAndBufferSizeDetails (settings.sampleRate, settings.blockSize);
    p->prepareToPlay (settings.sampleRate, settings.blockSize);

    node.isPrepared = true;
    node.preparedGeneration = generation;
}

void AudioProcessorGraph::releaseNodes()
{
    // Caller holds the preparation mutex and has stopped rendering, so no block runs a node
    // while it is released here, outside the callback lock.
    std::vector<Node::Ptr> snapshot;
    {
        const juce::SpinLock::ScopedLockType nl (nodeListLock);
        snapshot.assign (nodes.begin(), nodes.end());
    }

    for (auto& n : snapshot)
    {
        const juce::ScopedLock pl (n->processorLock);

        if (n->isPrepared)
        {
            n->isPrepared = false;
            n->getProcessor()->releaseResources();
        }
    }

    retire ({}, {}, std::move (snapshot));
}

bool AudioProcessorGraph::setNodeBusesLayout (Node& node, const BusesLayout& layout)
{
    {
        // A node no build has prepared yet (as every restored one is) only needs its
        // processor lock: a build prepares it, and plans with its channels, after this.
        const juce::ScopedLock pl (node.processorLock);

        if (! node.isPrepared)
        {
            const bool applied = node.getProcessor()->setBusesLayout (layout);
            topologyChanged();
            return applied;
        }
    }

    bool applied = false;

    {
        // No build plans with the old layout meanwhile.
        const PreparationScope scope (*this, PreparationScope::Wait::yes);

        {
            // The running sequence was made for the old layout: silence until the rebuild.
            const juce::ScopedLock sl (getCallbackLock());
            isPrepared = false;
        }

        {
            const juce::ScopedLock pl (node.processorLock);

            if (node.isPrepared)
            {
                node.isPrepared = false;
                node.getProcessor()->releaseResources();
            }

            applied = node.getProcessor()->setBusesLayout (layout);
        }

        buildWithLockHeld();
    }

    topologyChanged();
    return applied;
}

//==============================================================================
AudioProcessorGraph::PreparationScope::PreparationScope (AudioProcessorGraph& g, Wait wait)
    : graph (g), lock (g.preparationMutex, std::defer_lock)
{
    if (wait == Wait::yes)
    {
        lock.lock();
        return;
    }

    if (lock.try_lock())
        return;

    // The holder looks at the flag after letting go; trying once more after setting it
    // closes the gap in which it may have let go already.
    graph.rebuildDeferred = true;

    if (lock.try_lock())
        graph.rebuildDeferred = false;
}

AudioProcessorGraph::PreparationScope::~PreparationScope()
{
    if (! lock.owns_lock())
        return;

    lock.unlock();

    if (graph.rebuildDeferred.exchange (false))
        graph.triggerAsyncUpdate();
}

void AudioProcessorGraph::mirrorBusesOnIONodes()
{
    // Caller holds the callback lock. Run at every preparation, so that a new bus layout
    // reaches the I/O nodes even when rate and block size stay the same.
    for (auto* n : nodes)
    {
        if (auto* io = dynamic_cast<AudioGraphIOProcessor*> (n->getProcessor()))
        {
            const juce::ScopedLock pl (n->processorLock);
            io->setParentGraph (this);
        }
    }
}

//==============================================================================
void AudioProcessorGraph::prepareToPlay (double sampleRate, int estimatedSamplesPerBlock)
{
    const PreparationScope scope (*this, PreparationScope::Wait::yes);
    setRateAndBufferSizeDetails (sampleRate, estimatedSamplesPerBlock);
    takeHostPrecision();
    prepareWithLockHeld (sampleRate, estimatedSamplesPerBlock);
}

void AudioProcessorGraph::prepareWithLockHeld (double sampleRate, int estimatedSamplesPerBlock, bool forceNodeRelease)
{
    std::unique_ptr<GraphRenderSequence<float>> oldFloat;
    std::unique_ptr<GraphRenderSequence<double>> oldDouble;
    const PrepareSettings settings { hostPrecision, sampleRate, estimatedSamplesPerBlock, true };
    bool releaseFirst = false;

    {
        // The processor's own rate and block size are the host's business: they are set
        // where the host prepares, never by a preparation handed over to another thread.
        const juce::ScopedLock sl (getCallbackLock());

        if (settings != prepareSettings || forceNodeRelease)
        {
            // Silence from the next block on; the nodes are released outside this lock.
            prepareSettings.valid = false;
            isPrepared = false;
            ++settingsGeneration;
            releaseFirst = true;
        }
        else
        {
            mirrorBusesOnIONodes();
        }

        oldFloat = std::move (renderSequenceFloat);
        oldDouble = std::move (renderSequenceDouble);
    }

    if (releaseFirst)
    {
        releaseNodes();

        const juce::ScopedLock sl (getCallbackLock());
        prepareSettings = settings;
        mirrorBusesOnIONodes();
    }

    retire (std::move (oldFloat), std::move (oldDouble));
    buildWithLockHeld();
}

void AudioProcessorGraph::releaseResources()
{
    const PreparationScope scope (*this, PreparationScope::Wait::yes);
    cancelPendingUpdate();

    {
        const juce::ScopedLock sl (getCallbackLock());
        prepareSettings.valid = false;
        isPrepared = false;
        ++settingsGeneration;
    }

    releaseNodes();

    const juce::ScopedLock sl (getCallbackLock());
    if (renderSequenceFloat != nullptr)  renderSequenceFloat->releaseBuffers();
    if (renderSequenceDouble != nullptr) renderSequenceDouble->releaseBuffers();
}

void AudioProcessorGraph::reset()
{
    const juce::ScopedLock sl (getCallbackLock());

    for (auto* n : nodes)
        n->getProcessor()->reset();

    // Audio held in the latency-compensation and dry delay lines belongs to the past too.
    if (renderSequenceFloat != nullptr)  renderSequenceFloat->reset();
    if (renderSequenceDouble != nullptr) renderSequenceDouble->reset();
}

void AudioProcessorGraph::setNonRealtime (bool isProcessingNonRealtime) noexcept
{
    const juce::ScopedLock sl (getCallbackLock());
    AudioProcessor::setNonRealtime (isProcessingNonRealtime);

    for (auto* n : nodes)
        n->getProcessor()->setNonRealtime (isProcessingNonRealtime);
}

//==============================================================================
void AudioProcessorGraph::buildRenderingSequence()
{
    const PreparationScope scope (*this, PreparationScope::Wait::yes);
    buildWithLockHeld();
}

void AudioProcessorGraph::buildWithLockHeld()
{
    // A build is redone only when the settings changed while it ran; a handful of tries
    // is plenty, since whoever changed them builds afterwards as well.
    for (int attempt = 0; attempt < 4; ++attempt)
        if (attemptBuild())
            return;
}

bool AudioProcessorGraph::attemptBuild()
{
    std::vector<Node::Ptr> snapshot;
    PrepareSettings settings;
    juce::uint32 generation = 0;
    juce::uint64 version = 0;
    int numChannels = 2;

    // 1. A snapshot of the node list, so the build never reads the array while the
    //    message thread changes it.
    {
        const juce::ScopedLock sl (getCallbackLock());

        if (! prepareSettings.valid)
            return true;    // nothing to build for until the host prepares us

        settings = prepareSettings;
        generation = settingsGeneration;
        version = topologyVersion.load();
        numChannels = juce::jmax (2, getTotalNumInputChannels(), getTotalNumOutputChannels());
        snapshot.assign (nodes.begin(), nodes.end());
    }

    const int factor = juce::jmax (1, oversamplingFactor.load());

    // 2. Prepare new nodes before taking the callback lock: they are not in the running
    //    sequence yet, and a plug-in's preparation may take long.
    for (auto& n : snapshot)
    {
        bool needsPreparing;
        {
            const juce::ScopedLock pl (n->processorLock);
            needsPreparing = ! n->isPrepared;
        }

        if (needsPreparing)
            prepareNode (*n, settings, generation);
    }

    // 3. Plan under the connection lock, then make both sequences and their buffers
    //    without holding any lock.
    RenderPlan plan;
    {
        const juce::ScopedLock cl (connectionLock);
        plan = RenderSequenceBuilder::build (snapshot, factor);
    }

    auto newFloat = std::make_unique<GraphRenderSequence<float>> (plan);
    auto newDouble = std::make_unique<GraphRenderSequence<double>> (plan);

    // Delay lines that go on carrying the same signal keep the running sequence's rings:
    // nothing to allocate for them, and no gap when the new sequence takes over.
    {
        const juce::ScopedLock sl (getCallbackLock());

        if (settingsGeneration == generation)
        {
            if (renderSequenceFloat != nullptr)  newFloat->shareDelayStatesWith (*renderSequenceFloat);
            if (renderSequenceDouble != nullptr) newDouble->shareDelayStatesWith (*renderSequenceDouble);
        }
    }

    newFloat->prepareBuffers (settings.blockSize, numChannels);
    newDouble->prepareBuffers (settings.blockSize, numChannels);

    // The plan's references to the nodes live on in the sequences and the snapshot.
    const int totalLatency = plan.totalLatency;
    plan = {};

    // 4. Swap at a block boundary.
    bool installed = false;
    bool settingsChanged = false;
    {
        const juce::ScopedLock sl (getCallbackLock());

        if (! prepareSettings.valid || settingsGeneration != generation)
        {
            settingsChanged = prepareSettings.valid;
        }
        else if (version >= installedTopologyVersion)
        {
            // Delay lines that carry the same signal keep their content, so an edit or a
            // new send amount causes no gap in the latency-compensated paths. Shared rings
            // already hold it; this copies into the rest (when another build was swapped
            // in meanwhile).
            if (renderSequenceFloat != nullptr)  newFloat->adoptDelayStatesFrom (*renderSequenceFloat);
            if (renderSequenceDouble != nullptr) newDouble->adoptDelayStatesFrom (*renderSequenceDouble);

            std::swap (renderSequenceFloat, newFloat);
            std::swap (renderSequenceDouble, newDouble);
            installedTopologyVersion = version;
            isPrepared = true;
            installed = true;
        }
    }

    // 5. Let go of the replaced sequences and of the snapshot's node references: on the
    //    message thread here, elsewhere through the graveyard.
    retire (std::move (newFloat), std::move (newDouble), std::move (snapshot));

    // 6. Report the latency outside every graph lock: listeners may take locks of their own.
    if (installed)
        reportComputedLatency ((int) ((double) totalLatency / (double) factor));

    return ! settingsChanged;
}

//==============================================================================
template <typename FloatType>
void AudioProcessorGraph::processAudio (juce::AudioBuffer<FloatType>& buffer, juce::MidiBuffer& midiMessages)
{
    // Never a build here: whoever prepares finishes the sequence before returning, and
    // meanwhile the block is silent.
    const juce::ScopedLock sl (getCallbackLock());

    auto* sequence = getRenderSequence<FloatType>();

    if (isPrepared.load() && sequence != nullptr)
    {
        sequence->perform (buffer, midiMessages, getPlayHead());
    }
    else
    {
        buffer.clear();
        midiMessages.clear();
    }
}

void AudioProcessorGraph::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    processAudio (buffer, midiMessages);
}

void AudioProcessorGraph::processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midiMessages)
{
    processAudio (buffer, midiMessages);
}

//==============================================================================
bool AudioProcessorGraph::supportsDoublePrecisionProcessing() const  { return true; }
double AudioProcessorGraph::getTailLengthSeconds() const              { return 0.0; }
bool AudioProcessorGraph::acceptsMidi() const                         { return true; }
bool AudioProcessorGraph::producesMidi() const                        { return true; }
bool AudioProcessorGraph::hasEditor() const                           { return false; }
juce::AudioProcessorEditor* AudioProcessorGraph::createEditor()       { return nullptr; }
int AudioProcessorGraph::getNumPrograms()                             { return 0; }
int AudioProcessorGraph::getCurrentProgram()                          { return 0; }
void AudioProcessorGraph::setCurrentProgram (int)                     {}
const juce::String AudioProcessorGraph::getProgramName (int)          { return {}; }
void AudioProcessorGraph::changeProgramName (int, const juce::String&) {}
void AudioProcessorGraph::getStateInformation (juce::MemoryBlock&)    {}
void AudioProcessorGraph::setStateInformation (const void*, int)      {}

} // namespace varnibox
