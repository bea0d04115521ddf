/*
 * The graph's four kinds of I/O node, each standing for one side of the graph (audio in, audio
 * out, MIDI in, MIDI out), which move data between their own block and the buffers of the graph's
 * running render sequence. setParentGraph links a node to its graph and, for the audio kinds,
 * reshapes the node's buses to mirror the graph's own. Until a parent graph is set, and while no
 * render sequence of the block's precision exists, process() leaves the block as it is.
 * fillInPluginDescription reports the graph's channel counts for the side that a node mirrors.
 */
#include "engine/AudioProcessorGraph.h"

#include "engine/RenderSequence.h"

namespace varnibox
{

using IOProcessor = AudioProcessorGraph::AudioGraphIOProcessor;

IOProcessor::AudioGraphIOProcessor (IODeviceType deviceType) : type (deviceType) {}
IOProcessor::~AudioGraphIOProcessor() = default;

const juce::String IOProcessor::getName() const
{
    switch (type)
    {
        case audioInputNode:   return "Audio Input";
        case audioOutputNode:  return "Audio Output";
        case midiInputNode:    return "MIDI Input";
        case midiOutputNode:   return "MIDI Output";
        default:               break;
    }

    return {};
}

void IOProcessor::fillInPluginDescription (juce::PluginDescription& d) const
{
    d.name = getName();
    d.category = "I/O devices";
    d.pluginFormatName = "Internal";
    d.manufacturerName = "JUCE";
    d.version = "1.0";
    d.isInstrument = false;
    // Hashed from the name, so every node of one type gets the same ID, whichever graph it sits
    // in.
    d.uniqueId = d.deprecatedUid = d.name.hashCode();

    d.numInputChannels = getTotalNumInputChannels();
    // With a parent graph, an output node reports the graph's input count as its inputs, and an
    // input node reports the graph's output count as its outputs.
    if (type == audioOutputNode && graph != nullptr)
        d.numInputChannels = graph->getTotalNumInputChannels();

    d.numOutputChannels = getTotalNumOutputChannels();
    if (type == audioInputNode && graph != nullptr)
        d.numOutputChannels = graph->getTotalNumOutputChannels();
}

void IOProcessor::prepareToPlay (double, int) {}
void IOProcessor::releaseResources() {}

template <typename FloatType>
void IOProcessor::process (juce::AudioBuffer<FloatType>& buffer, juce::MidiBuffer& midiMessages)
{
    if (graph == nullptr)
        return;

    auto* sequence = graph->getRenderSequence<FloatType>();
    if (sequence == nullptr)
        return;

    const int numSamples = buffer.getNumSamples();

    // Each case works over the channels that both buffers have, counting down to channel 0: a
    // 2-channel block meeting a 4-channel buffer touches only channels 1 and 0.
    switch (type)
    {
        case audioOutputNode:
        {
            // Added rather than copied, so the block sums into whatever the sequence's output
            // buffer already holds.
            auto& out = sequence->currentAudioOutputBuffer;
            for (int i = juce::jmin (out.getNumChannels(), buffer.getNumChannels()); --i >= 0;)
                out.addFrom (i, 0, buffer, i, 0, numSamples);
            break;
        }

        case audioInputNode:
        {
            // Overwrites the block with the graph's input; with no input buffer in the sequence,
            // the block keeps what it held.
            if (auto* in = sequence->currentAudioInputBuffer)
                for (int i = juce::jmin (in->getNumChannels(), buffer.getNumChannels()); --i >= 0;)
                    buffer.copyFrom (i, 0, *in, i, 0, numSamples);
            break;
        }

        case midiOutputNode:
            // Appends the block's events from sample 0 up to numSamples, without shifting their
            // times.
            sequence->currentMidiOutputBuffer.addEvents (midiMessages, 0, numSamples, 0);
            break;

        case midiInputNode:
            if (auto* in = sequence->currentMidiInputBuffer)
                midiMessages.addEvents (*in, 0, numSamples, 0);
            break;

        default:
            break;
    }
}

void IOProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)  { process (buffer, midi); }
void IOProcessor::processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi) { process (buffer, midi); }

bool IOProcessor::supportsDoublePrecisionProcessing() const { return true; }
double IOProcessor::getTailLengthSeconds() const            { return 0.0; }
// Only the MIDI output node takes MIDI and only the MIDI input node gives it, which is what the
// graph's connection checks require for MIDI links inside the graph.
bool IOProcessor::acceptsMidi() const                       { return type == midiOutputNode; }
bool IOProcessor::producesMidi() const                      { return type == midiInputNode; }
bool IOProcessor::hasEditor() const                         { return false; }
juce::AudioProcessorEditor* IOProcessor::createEditor()     { return nullptr; }
int IOProcessor::getNumPrograms()                           { return 0; }
int IOProcessor::getCurrentProgram()                        { return 0; }
void IOProcessor::setCurrentProgram (int)                   {}
const juce::String IOProcessor::getProgramName (int)        { return {}; }
void IOProcessor::changeProgramName (int, const juce::String&) {}
void IOProcessor::getStateInformation (juce::MemoryBlock&)  {}
void IOProcessor::setStateInformation (const void*, int)    {}
bool IOProcessor::canAddBus (bool) const                    { return true; }
bool IOProcessor::canRemoveBus (bool) const                 { return true; }

void IOProcessor::setParentGraph (AudioProcessorGraph* newGraph)
{
    graph = newGraph;

    // A null graph only clears the link; the buses stay as they were.
    if (graph == nullptr)
        return;

    if (type == audioInputNode || type == audioOutputNode)
    {
        // The input node's outputs follow the graph's inputs, and the other way round.
        const bool graphSide = type == audioInputNode;     // true: the graph's input buses
        const bool nodeSide = ! graphSide;                  // the node's buses that mirror them

        // Trimmed to one bus, then one is added for each further graph bus, so the counts match: a
        // graph with 3 input buses leaves the input node with 3 output buses.
        while (getBusCount (nodeSide) > 1)
            removeBus (nodeSide);

        for (int i = 0; i < graph->getBusCount (graphSide); ++i)
        {
            if (i > 0)
                addBus (nodeSide);

            const auto set = graph->getChannelLayoutOfBus (graphSide, i);

            if (auto* bus = getBus (nodeSide, i))
            {
                // The bus takes the graph's layout only when that layout survives the change
                // unaltered; otherwise it keeps its current one.
                const auto layout = bus->getBusesLayoutForLayoutChangeOfBus (set);

                if (layout.getChannelSet (nodeSide, i) == set)
                    applyBusLayouts (layout);
            }
        }

        enableAllBuses();

        // The side that does not mirror the graph is left without an active bus, so an input node
        // has no inputs in use and an output node has no outputs.
        if (auto* other = getBus (! nodeSide, 0))
            other->enable (false);
    }
    else
    {
        // MIDI nodes carry no audio channels; the current sample rate and block size are kept.
        setPlayConfigDetails (0, 0, getSampleRate(), getBlockSize());
    }

    updateHostDisplay (juce::AudioProcessorListener::ChangeDetails {}.withNonParameterStateChanged (true));
}

} // namespace varnibox
