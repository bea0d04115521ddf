#include "outofprocess/bridge/BridgePluginAudioProcessorEditor.h"

#include "outofprocess/BridgeLog.h"
#include "outofprocess/bridge/BridgePluginInstance.h"

namespace varnibox
{

BridgePluginAudioProcessorEditor::BridgePluginAudioProcessorEditor (BridgePluginInstance& i)
    : juce::AudioProcessorEditor (i), instance (i)
{
    setOpaque (true);
    setSize (400, 300);
}

BridgePluginAudioProcessorEditor::~BridgePluginAudioProcessorEditor()
{
    writeBridgeLog ("destruct default editor");
    instance.editorBeingDeleted (this);
    instance.placeholderEditorClosing();

    // Then the area's window leaves the host's window, which goes next, and lives on until
    // the bridge program has closed the editor inside it.
}

void BridgePluginAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff000000));
    g.setColour (juce::Colour (0xffd3d3d3));
    g.drawText (instance.getStatusText(), getLocalBounds(), juce::Justification::centred, true);
}

void BridgePluginAudioProcessorEditor::statusChanged()
{
    // Without the connection or the pipe the plug-in's editor is gone or dead: the line
    // saying so shows instead.
    area.setShown (instance.isBridgeRunning() && instance.isBridgeConnected() && instance.isCreated()
                   && ! instance.hasAudioPipeFailed());
    repaint();
}

} // namespace varnibox
