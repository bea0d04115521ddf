/*
 * Each cell finds its node by scanning the graph for the one whose "row" and "column" properties
 * match its own, and holds that reference only until the next updateFromNode. A double click opens
 * the node's window or, for an empty or placeholder cell, an asynchronous file chooser whose
 * answer comes back through pluginFileChosen to the view's onPluginFilesChosen. A drag packs the
 * node's XML as binary, and a drop parses that binary and hands either a library plug-in or
 * another cell's node to the graph's asynchronous add or copy calls. The B and X buttons write
 * bypass to the node or empty the cell.
 */
#include "ui/GraphMatrix.h"

#include "base/CheckedXml.h"

namespace varnibox
{
namespace
{
    const juce::Colour frameOuter (0xff282828), frameInner (0xff808080), hoverFill (0xffffa500), textColour (0xffd3d3d3);
    const juce::Colour buttonOn = juce::Colours::red.brighter(), buttonOff (0xff808080);

    // A missing property reads as 0, so a node without a row or column counts as sitting in row 0
    // or column 0.
    int cellProperty (const FilterGraph::Node& n, const char* key)
    {
        const auto& v = n.properties[key];
        return v.isVoid() ? 0 : (int) v;
    }
}

GraphMatrix::FilterComponent::FilterComponent (int r, int c, FilterGraph& g, GraphMatrix& m)
    : row (r), column (c), graph (g), matrix (m)
{
    bypassButton.setClickingTogglesState (true);
    bypassButton.setColour (juce::TextButton::buttonOnColourId, buttonOn);
    bypassButton.setColour (juce::TextButton::buttonColourId, buttonOff);
    clearButton.setColour (juce::TextButton::buttonColourId, buttonOff);

    for (auto* b : { &bypassButton, &clearButton })
    {
        addAndMakeVisible (*b);
        b->addListener (this);
    }

    updateFromNode();
}

GraphMatrix::FilterComponent::~FilterComponent() = default;

void GraphMatrix::FilterComponent::updateFromNode()
{
    Node::Ptr found;

    // The first match wins: if two nodes claim one cell, the one earlier in the graph's node list
    // is shown.
    for (auto* n : graph.getGraph().getNodes())
    {
        if (cellProperty (*n, "row") == row && cellProperty (*n, "column") == column)
        {
            found = n;
            break;
        }
    }

    // Holding a node that left the graph would keep its plug-in alive and let a double
    // click open a window for it.
    node = found;
    nodeName = node != nullptr && node->getProcessor() != nullptr ? node->getProcessor()->getName() : juce::String();

    // An empty cell keeps whatever state its bypass button last had.
    if (node != nullptr)
        bypassButton.setToggleState (node->isBypassed(), juce::dontSendNotification);

    repaint();
}

juce::String GraphMatrix::FilterComponent::getDisplayedName() const
{
    // Checked before emptiness, so the placeholder shows "---" even though it has a name.
    if (nodeName == placeholderName)
        return "---";

    return nodeName.isEmpty() ? juce::String ("???") : nodeName;
}

bool GraphMatrix::FilterComponent::holdsPlaceholder() const
{
    return node != nullptr && nodeName == placeholderName;
}

//==============================================================================
void GraphMatrix::FilterComponent::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds();
    g.setColour (frameOuter);
    g.drawRect (bounds, 3);
    g.setColour (frameInner);
    g.drawRect (bounds.reduced (3), 2);

    if (dragHover)
    {
        g.setColour (hoverFill);
        g.fillRect (bounds.reduced (5));
    }

    g.setColour (textColour);
    // The text is inset 21 px on both sides, which keeps it clear of the buttons placed 22 px from
    // the right edge.
    g.drawFittedText (getDisplayedName(), 21, 0, getWidth() - 42, getHeight(), juce::Justification::centred, 1);

    g.setFont (9.0f);
    g.drawText (juce::String (column) + ":" + juce::String (row), 6, 6, 20, 10, juce::Justification::centred, true);
}

void GraphMatrix::FilterComponent::resized()
{
    clearButton.setBounds (getWidth() - 22, 7, 15, 15);
    bypassButton.setBounds (getWidth() - 22, getHeight() - 22, 15, 15);
}

//==============================================================================
void GraphMatrix::FilterComponent::mouseDoubleClick (const juce::MouseEvent&)
{
    // A placeholder node falls through to the chooser, so its cell behaves like an empty one.
    if (node != nullptr && ! holdsPlaceholder())
    {
        if (auto* window = graph.getOrCreatePluginWindow (node.get(), FilterGraph::normal))
            window->bringToFront();

        return;
    }

    auto start = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

    if (matrix.settings != nullptr)
        if (const auto last = matrix.settings->getValue (lastOpenedDirKey); last.isNotEmpty() && juce::File::isAbsolutePath (last))
            start = juce::File (last);

    // The chooser is kept as a member so it outlives launchAsync, and the SafePointer drops the
    // answer if the cell is deleted before the user picks.
    chooser = std::make_unique<juce::FileChooser> ("Select a plugin...", start, "*", true);
    juce::Component::SafePointer<FilterComponent> safeThis (this);

    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                          [safeThis] (const juce::FileChooser& fc)
                          {
                              if (auto* self = safeThis.getComponent())
                                  self->pluginFileChosen (fc.getResult());
                          });
}

void GraphMatrix::FilterComponent::pluginFileChosen (const juce::File& file)
{
    if (auto* settings = matrix.settings)
    {
        // A cancelled chooser gives the default File, so an empty folder is stored and the next
        // chooser starts at home again; a properties file is saved at once.
        settings->setValue (lastOpenedDirKey, file == juce::File() ? juce::String() : file.getParentDirectory().getFullPathName());

        if (auto* stored = dynamic_cast<juce::PropertiesFile*> (settings))
            stored->saveIfNeeded();
    }

    if (file != juce::File() && file.exists() && matrix.onPluginFilesChosen != nullptr)
        matrix.onPluginFilesChosen ({ file.getFullPathName() }, row, column);
}

//==============================================================================
juce::var GraphMatrix::FilterComponent::makeDragPayload (const juce::XmlElement& xml)
{
    juce::MemoryBlock block;
    // itemDropped reverses this packing with CheckedXml::parseBinary.
    juce::AudioProcessor::copyXmlToBinary (xml, block);
    return juce::var (block);
}

void GraphMatrix::FilterComponent::mouseDrag (const juce::MouseEvent& e)
{
    auto* container = juce::DragAndDropContainer::findParentDragContainerFor (this);

    // Only one drag runs at a time, and an empty cell has nothing to drag.
    if (container == nullptr || container->isDragAndDropActive() || node == nullptr)
        return;

    // A press of 100 ms or less never starts a drag, so clicks and double clicks stay clicks.
    if (e.getLengthOfMousePress() <= dragDelayMs)
        return;

    const auto xml = FilterGraph::createNodeXml (*node);

    if (xml == nullptr)
        return;

    const auto snapshot = createComponentSnapshot (getLocalBounds(), true, 1.0f);
    container->startDragging (makeDragPayload (*xml), this, juce::ScaledImage (snapshot, 1.0), false);
}

void GraphMatrix::FilterComponent::itemDragEnter (const SourceDetails&)
{
    dragHover = true;
    repaint();
}

void GraphMatrix::FilterComponent::itemDragExit (const SourceDetails&)
{
    dragHover = false;
    repaint();
}

void GraphMatrix::FilterComponent::itemDropped (const SourceDetails& details)
{
    // Hover is cleared before any early return, so every drop, accepted or not, leaves the cell
    // unhighlighted.
    dragHover = false;
    repaint();

    const auto* block = details.description.getBinaryData();

    // A drop that carries no binary data, such as plain text, is ignored.
    if (block == nullptr)
        return;

    juce::String whyNot;
    auto xml = CheckedXml::parseBinary (block->getData(), block->getSize(), whyNot);

    if (xml == nullptr)
        return;

    juce::PluginDescription description;

    // A plug-in from the library list.
    if (xml->hasTagName ("PLUGIN"))
    {
        if (description.loadFromXml (*xml))
        {
            warnIfInstrument (description);
            graph.addPluginAsync (description, row, column);
        }

        return;
    }

    // A node from another cell; anything else is not ours and changes nothing.
    if (! xml->hasTagName ("FILTER"))
        return;

    bool found = false;

    // The first child that loads as a plug-in description is used.
    for (auto* child : xml->getChildIterator())
        if ((found = description.loadFromXml (*child)))
            break;

    if (! found)
        return;

    // Missing attributes read as -1.
    const int sourceRow = xml->getIntAttribute ("row", -1), sourceColumn = xml->getIntAttribute ("column", -1);

    // A node dropped back on its own cell changes nothing.
    if (sourceRow == row && sourceColumn == column)
        return;

    warnIfInstrument (description);
    // The last argument is true for a move and false for a copy, so holding Ctrl at the moment of
    // the drop asks for a copy.
    const bool copy = juce::ModifierKeys::currentModifiers.isCtrlDown();
    graph.copyNodeToCellAsync (description, row, column, std::move (xml), sourceRow, sourceColumn, ! copy);
}

void GraphMatrix::FilterComponent::warnIfInstrument (const juce::PluginDescription& description) const
{
    // Only the effect edition warns, and only for instruments.
    if (graph.getEdition().isSynth || ! description.isInstrument)
        return;

    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Warning",
        "You are loading an instrument into the effect version of Varnibox. You might want to use VarniboxSynth "
        "(the instrument version of Varnibox) for this task.");
}

//==============================================================================
void GraphMatrix::FilterComponent::buttonClicked (juce::Button* b)
{
    if (b == &clearButton)
    {
        // The placeholder cell is left as it is.
        if (! holdsPlaceholder())
            graph.clearCell (row, column);
    }
    else if (b == &bypassButton)
    {
        // The button has already toggled itself when this runs, so its new state is what gets
        // written. In an empty cell the toggle still flips but nothing is written.
        if (node != nullptr)
            node->setBypassed (bypassButton.getToggleState());
    }
}

} // namespace varnibox
