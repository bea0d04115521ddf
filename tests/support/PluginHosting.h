#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace varnibox::test
{

/** Loads the first plug-in found in a file through JUCE's own VST or VST3 hosting
    (format name "VST" or "VST3"), on the calling (message) thread. Fails the
    calling test and returns null when nothing loads. */
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::String& formatName,
                                                        const juce::String& fileOrIdentifier,
                                                        double sampleRate, int blockSize,
                                                        juce::PluginDescription* descriptionOut = nullptr);

/** Runs `blocks` blocks of `input` (repeated) through a prepared plug-in and
    returns everything it produced, channel by channel. */
juce::AudioBuffer<float> render (juce::AudioProcessor& plugin, const juce::AudioBuffer<float>& input,
                                 int blockSize, juce::MidiBuffer midiForFirstBlock = {});

/** The first plug-in description that the format named `formatName` of `formats` finds in
    a file, or an empty description. Describing loads the plug-in, so it runs under the
    same SIGPIPE guard as the engine's loads. */
juce::PluginDescription describePlugin (juce::AudioPluginFormatManager& formats, const juce::String& formatName,
                                        const juce::String& fileOrIdentifier);

/** What JUCE's VST3 hosting saves for a plug-in whose component state is `componentState`. */
juce::MemoryBlock vst3HostState (const juce::MemoryBlock& componentState);

/** Gives a plug-in hosted through JUCE's "VST" or "VST3" format its own state, as a host
    restores a session: a VST3 host hands the component its state, a VST2 host the
    plug-in its bank chunk. */
void restoreAsAHostDoes (juce::AudioPluginInstance&, const juce::String& formatName, const juce::MemoryBlock& pluginState);

/** A processor's parameter by its name (ignoring case), or null. */
juce::AudioProcessorParameter* findParameter (juce::AudioProcessor& processor, const juce::String& name);

} // namespace varnibox::test
