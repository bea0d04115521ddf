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
}

void BridgePluginAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff000000));
    g.setColour (juce::Colour (0xffd3d3d3));
    g.drawText (instance.getStatusText(), getLocalBounds(), juce::Justification::centred, true);
}

} // namespace varnibox
