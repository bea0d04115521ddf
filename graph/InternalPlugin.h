#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/ProcessorBase.h"

namespace varnibox
{

/** Base of the built-in nodes that are not graph I/O nodes (the crossover, the
    column stage and the empty-cell placeholder).

    Built-in nodes come out of InternalPluginFormat, so each one must describe
    itself like a hosted plug-in: the graph's XML stores that description and the
    format manager recreates the node from it. The only thing this base adds is
    that description and the answers they all share (no tail, no MIDI, no editor,
    one unnamed program, buses fixed at what the subclass declares).
*/
class InternalPlugin : public juce::AudioPluginInstance,
                       public ProcessorBase
{
public:
    /** Fills the description by describeInternalProcessor(). */
    void fillInPluginDescription (juce::PluginDescription& description) const override;

    /** The description of a built-in processor: format "Internal", maker "JUCE",
        version "1.2.3", its name as name and identifier, its channel counts, a
        category worked out from its inputs and MIDI, and both ids set to the
        hash of its name (stable across builds and platforms).
    */
    static juce::PluginDescription describeInternalProcessor (const juce::AudioProcessor& processor);

    bool supportsDoublePrecisionProcessing() const override             { return true; }
    bool canAddBus (bool) const override                                { return false; }
    bool canRemoveBus (bool) const override                             { return false; }
    double getTailLengthSeconds() const override                        { return 0.0; }
    bool acceptsMidi() const override                                   { return false; }
    bool producesMidi() const override                                  { return false; }

    juce::AudioProcessorEditor* createEditor() override                 { return nullptr; }
    bool hasEditor() const override                                     { return false; }

    int getNumPrograms() override                                       { return 1; }
    int getCurrentProgram() override                                    { return 0; }
    void setCurrentProgram (int) override                               {}
    const juce::String getProgramName (int) override                    { return {}; }
    void changeProgramName (int, const juce::String&) override          {}

protected:
    explicit InternalPlugin (const BusesProperties& buses);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InternalPlugin)
};

} // namespace varnibox
