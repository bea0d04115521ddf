#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace varnibox
{

class BridgePluginInstance;

/** What a bridged plug-in shows in the host's window: a black panel with one line saying
    what state the bridge is in, while the plug-in's own editor lives in the bridge program
    (embedded into this window). Repainted when the connection or the pipe fails.  */
class BridgePluginAudioProcessorEditor final : public juce::AudioProcessorEditor
{
public:
    explicit BridgePluginAudioProcessorEditor (BridgePluginInstance&);   // [[ message_thread ]]
    ~BridgePluginAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;

private:
    BridgePluginInstance& instance;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BridgePluginAudioProcessorEditor)
};

} // namespace varnibox
