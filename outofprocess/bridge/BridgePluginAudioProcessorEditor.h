#pragma once

#include "outofprocess/bridge/BridgeEditorArea.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace varnibox
{

class BridgePluginInstance;

/** What a bridged plug-in shows in the host's window: a black panel with one line saying
    what state the bridge is in, while the plug-in's own editor lives in the bridge program,
    embedded into an X window of the panel's area (BridgeEditorArea). Repainted when the
    connection or the pipe fails; that window is hidden then, so the line shows.  */
class BridgePluginAudioProcessorEditor final : public juce::AudioProcessorEditor
{
public:
    explicit BridgePluginAudioProcessorEditor (BridgePluginInstance&);   // [[ message_thread ]]
    ~BridgePluginAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;

    /** The X window to hand to the bridge program for the plug-in's editor (0 while the
        panel is not on screen). */
    BridgeEditorArea::WindowId getEditorWindowId()      { return area.getWindowId(); }

    /** Shows the bridge's state again. */
    void statusChanged();

private:
    BridgePluginInstance& instance;
    BridgeEditorArea area { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BridgePluginAudioProcessorEditor)
};

} // namespace varnibox
