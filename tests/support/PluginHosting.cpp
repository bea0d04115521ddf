/*
 * Loads plug-ins through JUCE's VST and VST3 hosting, runs audio through them block by block, and
 * restores or inspects their state the way a host does, for tests. Each load or description runs
 * under a SIGPIPE block because it starts the plug-in's own code and threads. loadPlugin and
 * describePlugin take only the first type a file reports. restoreAsAHostDoes wraps a component
 * state with vst3HostState for VST3, or hands a VST2 plug-in its bank chunk.
 */
#include "tests/support/PluginHosting.h"

#include "graph/ScopedSigPipeBlock.h"

#include <gtest/gtest.h>

namespace varnibox::test
{

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::String& formatName,
                                                        const juce::String& fileOrIdentifier,
                                                        double sampleRate, int blockSize,
                                                        juce::PluginDescription* descriptionOut)
{
    std::unique_ptr<juce::AudioPluginFormat> format;
    // Only the exact name "VST3" picks VST3; any other name, misspelt ones included, falls back to
    // VST2.
    if (formatName == "VST3")
        format = std::make_unique<juce::VST3PluginFormat>();
    else
        format = std::make_unique<juce::VSTPluginFormat>();

    // Loading runs the plug-in's code and starts its threads: as in the engine, none of
    // them may end this process with SIGPIPE.
    const ScopedSigPipeBlock noSigPipe;

    juce::OwnedArray<juce::PluginDescription> found;
    // A file can hold several types; only the first is loaded.
    format->findAllTypesForFile (found, fileOrIdentifier);
    if (found.isEmpty())
    {
        ADD_FAILURE() << "no " << formatName << " plug-in found in " << fileOrIdentifier;
        return {};
    }

    juce::String error;
    // The description is copied out only after a successful load, so a failed load leaves the
    // caller's description untouched.
    auto instance = format->createInstanceFromDescription (*found[0], sampleRate, blockSize, error);
    if (instance == nullptr)
        ADD_FAILURE() << "cannot load " << fileOrIdentifier << ": " << error;
    else if (descriptionOut != nullptr)
        *descriptionOut = *found[0];
    return instance;
}

juce::AudioBuffer<float> render (juce::AudioProcessor& plugin, const juce::AudioBuffer<float>& input,
                                 int blockSize, juce::MidiBuffer midiForFirstBlock)
{
    // The working block needs room for whichever side has more channels, because the plug-in
    // processes in place.
    const auto channels = juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());
    const auto total = input.getNumSamples();
    juce::AudioBuffer<float> out (plugin.getTotalNumOutputChannels(), total);
    juce::AudioBuffer<float> block (channels, blockSize);
    juce::MidiBuffer midi;

    for (int start = 0; start < total; start += blockSize)
    {
        // The last block is shorter: 1000 samples at 256 give blocks of 256, 256, 256 and 232.
        const auto n = juce::jmin (blockSize, total - start);
        // The final flag avoids reallocating, so shrinking for the last block keeps the same
        // storage.
        block.setSize (channels, n, false, false, true);
        block.clear();
        // Input channels beyond the block's are dropped; missing ones stay silent from the clear
        // above.
        for (int ch = 0; ch < juce::jmin (channels, input.getNumChannels()); ++ch)
            block.copyFrom (ch, 0, input, ch, start, n);

        midi.clear();
        // Only events from the first n samples of midiForFirstBlock reach the plug-in; later ones
        // are never sent.
        if (start == 0)
            midi.addEvents (midiForFirstBlock, 0, n, 0);

        plugin.processBlock (block, midi);

        for (int ch = 0; ch < out.getNumChannels(); ++ch)
            out.copyFrom (ch, start, block, ch, 0, n);
    }
    return out;
}

juce::PluginDescription describePlugin (juce::AudioPluginFormatManager& formats, const juce::String& formatName,
                                        const juce::String& fileOrIdentifier)
{
    // Formats are tried in the manager's order; the first one with the right name that finds a
    // type wins.
    for (auto* format : formats.getFormats())
    {
        if (format->getName() != formatName)
            continue;

        juce::OwnedArray<juce::PluginDescription> types;
        {
            const ScopedSigPipeBlock noSigPipe;
            format->findAllTypesForFile (types, fileOrIdentifier);
        }

        if (! types.isEmpty())
            return *types.getFirst();
    }

    return {};
}

juce::MemoryBlock vst3HostState (const juce::MemoryBlock& componentState)
{
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement (componentState.toBase64Encoding());
    juce::MemoryBlock block;
    // This XML-to-binary wrapping is the form the VST3 branch of restoreAsAHostDoes passes to
    // setStateInformation.
    juce::AudioProcessor::copyXmlToBinary (state, block);
    return block;
}

void restoreAsAHostDoes (juce::AudioPluginInstance& plugin, const juce::String& formatName, const juce::MemoryBlock& pluginState)
{
    if (formatName == "VST3")
    {
        const auto hostState = vst3HostState (pluginState);
        plugin.setStateInformation (hostState.getData(), (int) hostState.getSize());
    }
    else
    {
        // The final false marks the data as a whole bank chunk rather than a single preset.
        EXPECT_TRUE (juce::VSTPluginFormat::setChunkData (&plugin, pluginState.getData(), (int) pluginState.getSize(), false));
    }
}

juce::AudioProcessorParameter* findParameter (juce::AudioProcessor& processor, const juce::String& name)
{
    for (auto* param : processor.getParameters())
        if (param->getName (64).equalsIgnoreCase (name))
            return param;

    return nullptr;
}

} // namespace varnibox::test
