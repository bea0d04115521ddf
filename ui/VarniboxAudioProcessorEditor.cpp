/*
 * Implements the editor: the constructor fills the lists and buttons from the processor and
 * subscribes to its change messages, and changeListenerCallback refreshes every control the same
 * way. comboBoxChanged and buttonClicked write each user action straight to the processor. The
 * lists are filled with dontSendNotification, so only the user's choices reach comboBoxChanged.
 * Plug-in files chosen in the matrix go through addDroppedPluginFiles, either to a
 * WorkerInspection on the one-thread pool or to an inspection on the message thread. Both end in
 * insertFoundTypes. The destructor stops the pool before the views are torn down.
 */
#include "ui/VarniboxAudioProcessorEditor.h"

#include "base/ProcessStores.h"
#include "processor/QuadrixFilter.h"
#include "processor/StateChunk.h"
#include "graph/FilterGraph.h"
#include "ui/library/CustomPluginListComponent.h"
#include "outofprocess/scan/CustomPluginScanner.h"
#include "ui/GraphMatrix.h"

#include <cmath>

namespace varnibox
{
namespace
{

// Nodes whose processor has one of these names are left out of the node list by fillNodeList.
const juce::StringArray ioNodeNames { "Audio Input", "Audio Output", "MIDI Input", "MIDI Output" };

const juce::String mapLabel ("Parameter map: "), realtimeLabel ("Realtime OS: "), offlineLabel ("Offline OS: ");

// Each factor is also its item's ComboBox id, so the processor's factor selects its item directly
// in updateOversamplingControls.
constexpr int realtimeFactors[] = { 1, 2, 4, 8, 16 };
constexpr int offlineFactors[]  = { 1, 2, 4, 8, 16, 32, 64 };

juce::String factorText (int factor)
{
    // For example, 1 gives "OS: off" and 4 gives "OS: 4x".
    return factor == 1 ? juce::String ("OS: off") : "OS: " + juce::String (factor) + "x";
}

juce::Colour litColour()
{
    return juce::Colours::red.brighter();
}

/** Stands in for the library list in a process without a settings store, which the list
    keeps its sort order and folders in. */
class MissingView final : public juce::Component
{
public:
    explicit MissingView (const juce::String& why) : text (why) {}

    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colour (VarniboxAudioProcessorEditor::tabColour));
        g.setColour (juce::Colour (VarniboxAudioProcessorEditor::labelColour));
        g.drawFittedText (text, getLocalBounds().reduced (10), juce::Justification::centred, 4);
    }

private:
    juce::String text;
};

/** Inspects dropped files on a pool thread through a list of its own that holds the
    worker's scanner. The list (and with it the scanner) always goes back to the message
    thread, where it was made and must end. */
class WorkerInspection final : public juce::ThreadPoolJob
{
public:
    using Done = std::function<void (juce::Array<juce::PluginDescription>)>;

    // The files are copied, and the scanner goes into a list made here, so the processor's list
    // never sees it.
    WorkerInspection (juce::AudioPluginFormatManager& fm, const juce::StringArray& f,
                      std::unique_ptr<juce::KnownPluginList::CustomScanner> scanner, Done d)
        : juce::ThreadPoolJob ("dropped plug-in files"), formats (fm), files (f),
          list (std::make_unique<juce::KnownPluginList>()), done (std::move (d))
    {
        list->setCustomScanner (std::move (scanner));
    }

    JobStatus runJob() override
    {
        juce::OwnedArray<juce::PluginDescription> found;
        list->scanAndAddDragAndDroppedFiles (formats, files, found);

        juce::Array<juce::PluginDescription> copies;
        for (auto* d : found)
            copies.add (*d);

        // Read after the scan. When the pool asks the job to exit, as the editor's destructor
        // does, the list still goes back, but its result is dropped.
        const bool stopped = shouldExit();
        // The list moves into a shared_ptr so that the lambda can be copied into the message
        // queue; it ends with the last copy of that lambda, on the message thread.
        std::shared_ptr<juce::KnownPluginList> own (list.release());

        juce::MessageManager::callAsync ([own, d = std::move (done), copies, stopped]
        {
            // scanFinished runs before the result is delivered, whether or not the job was
            // stopped.
            own->scanFinished();
            if (! stopped)
                d (copies);
        });

        return jobHasFinished;
    }

private:
    juce::AudioPluginFormatManager& formats;
    const juce::StringArray files;
    std::unique_ptr<juce::KnownPluginList> list;
    Done done;
};

std::unique_ptr<juce::KnownPluginList::CustomScanner> makeWorkerScanner()
{
    // Null sends the editor down the in-process path: no settings store, or no worker program on
    // disk.
    if (ProcessStores::settings() == nullptr || ! CustomPluginScanner::workerProgramFile().existsAsFile())
        return nullptr;

    auto scanner = std::make_unique<CustomPluginScanner>();

    // Null here also makes addDroppedPluginFiles inspect in this process.
    if (scanner->isScanningInProcess())
        return nullptr;     // the user chose in-process scanning

    return scanner;
}

} // namespace

//==============================================================================
VarniboxAudioProcessorEditor::VarniboxAudioProcessorEditor (QuadrixFilter& p)
    : juce::AudioProcessorEditor (p),
      processor (p),
      graphDocument (p.getFilterGraph()),
      keyboard (p.keyboardState, juce::MidiKeyboardComponent::horizontalKeyboard)
{
    processor.addChangeListener (this);
    setLookAndFeel (&lookAndFeel);
    lastAnnouncedLatency = processor.getLatencySamples();

    // Slot s gets id s + 1 because id 0 means nothing is selected; selectedSlot undoes the offset.
    for (int s = 0; s < QuadrixFilter::numParameterMappings; ++s)
        slotBox.addItem ("param. " + juce::String (s + 1), s + 1);

    // Selects slot 0 without a notification, so no mapping is written before the listeners are
    // even attached.
    slotBox.setSelectedId (1, juce::dontSendNotification);
    fillNodeList();

    // A host opens the editor well after it restored the session: no change message is
    // coming, so the map shows the selected slot's mapping from the start.
    showSlotMapping();

    for (auto f : realtimeFactors)
        realtimeOversamplingBox.addItem (factorText (f), f);
    for (auto f : offlineFactors)
        offlineOversamplingBox.addItem (factorText (f), f);

    // A and B switch on mouse down and never take the keyboard focus, so a click on them leaves
    // the focus where it was.
    for (auto* b : { &aButton, &bButton })
    {
        b->setClickingTogglesState (true);
        b->setTriggeredOnMouseDown (true);
        b->setWantsKeyboardFocus (false);
        b->setColour (juce::TextButton::buttonOnColourId, litColour());
    }

    // Copy acts on mouse down, like A and B.
    copyButton.setTriggeredOnMouseDown (true);
    learnButton.setClickingTogglesState (true);
    learnButton.setColour (juce::TextButton::buttonOnColourId, litColour());

    // These reads come before the listeners are attached below, and they send no notifications
    // either way.
    updateOversamplingControls();
    updateComparisonButtons();
    learnButton.setToggleState (processor.isLearnMode(), juce::dontSendNotification);

    for (auto* box : { &slotBox, &nodeBox, &parameterBox, &realtimeOversamplingBox, &offlineOversamplingBox })
        box->addListener (this);
    for (auto* b : { &realtimeFilterButton, &offlineFilterButton, &aButton, &bButton, &copyButton, &learnButton })
        b->addListener (this);

    // The default factory; setWorkerScannerFactory may replace it or clear it, and an empty one
    // means in-process inspection.
    workerScannerFactory = makeWorkerScanner;

    matrix = std::make_unique<GraphMatrix> (graphDocument, ProcessStores::settings());
    matrix->onPluginFilesChosen = [this] (const juce::StringArray& files, int row, int column)
    {
        addDroppedPluginFiles (files, row, column);
    };

    // The crashed-plug-ins file is kept next to the settings file; without a settings store the
    // tab shows a MissingView instead.
    if (auto* settings = ProcessStores::settings())
        pluginList = std::make_unique<CustomPluginListComponent> (processor.getFormatManager(), processor.getKnownPluginList(),
                                                                  settings->getFile().getSiblingFile ("RecentlyCrashedPluginsList"),
                                                                  settings, true);
    else
        pluginList = std::make_unique<MissingView> ("No settings store: the plug-in library is not available.");

    presetsView = std::make_unique<PresetManager> (processor);

    // The tabs do not own their pages: the unique_ptrs do. That is why the destructor clears the
    // tabs before resetting the pages.
    tabs.addTab ("Plugin library", juce::Colour (tabColour), pluginList.get(), false);
    tabs.addTab ("User presets", juce::Colour (tabColour), presetsView.get(), false);

    for (auto* c : std::initializer_list<juce::Component*> { &slotBox, &nodeBox, &parameterBox, &realtimeFilterButton,
                                                            &offlineFilterButton, &realtimeOversamplingBox, &offlineOversamplingBox,
                                                            &aButton, &bButton, &copyButton, &learnButton, matrix.get(),
                                                            &tabs, &keyboard })
        addAndMakeVisible (c);

    // A click on the editor's background gives the keyboard focus to the editor itself, not
    // to the first list or button, which would take the space bar for itself.
    setWantsKeyboardFocus (true);
    // setSize calls resized, which uses matrix, so it comes after everything has been made.
    setSize (editorWidth, editorHeight);
}

// Removing the jobs comes first: removeAllJobs asks them to exit and waits up to 30 seconds. A
// result that is queued anyway finds the SafePointer in its callback null.
VarniboxAudioProcessorEditor::~VarniboxAudioProcessorEditor()
{
    // A worker inspection checks shouldExit() while it waits; what it finds after this is dropped.
    inspections.removeAllJobs (true, 30000);

    setLookAndFeel (nullptr);
    processor.removeChangeListener (this);
    // The tabs still point at the pages, so they are cleared before the pages are deleted below.
    tabs.clearTabs();

    // The views go before the look-and-feel they were drawn with.
    matrix.reset();
    presetsView.reset();
    pluginList.reset();
}

//==============================================================================
CustomPluginListComponent* VarniboxAudioProcessorEditor::getPluginList() noexcept
{
    // Null when pluginList is the MissingView.
    return dynamic_cast<CustomPluginListComponent*> (pluginList.get());
}

int VarniboxAudioProcessorEditor::textWidth (const juce::String& text)
{
    // Uses the same 12-point font as paint, rounded up to whole pixels.
    return (int) std::ceil (juce::Font (12.0f).getStringWidthFloat (text));
}

void VarniboxAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);
    g.setColour (juce::Colour (labelColour));
    g.setFont (juce::Font (12.0f));

    // Each label fills a gap that resized leaves. The map label starts at x = 250 and is textWidth
    // + 5 wide, and slotBox starts at textWidth + 255, where the label ends.
    g.drawText (mapLabel, leftColumnWidth, 0, textWidth (mapLabel) + 5, topBarHeight, juce::Justification::centred, true);
    g.drawText (realtimeLabel, learnButton.getRight() + 15, 0, textWidth (realtimeLabel), topBarHeight,
                juce::Justification::centred, true);
    // The offline label starts 4 px after the filter button, and resized puts the offline box 6 px
    // plus the label's width after it, leaving 2 px spare.
    g.drawText (offlineLabel, realtimeFilterButton.getRight() + 4, 0, textWidth (offlineLabel), topBarHeight,
                juce::Justification::centred, true);
}

bool VarniboxAudioProcessorEditor::keyPressed (const juce::KeyPress& key)
{
    // Inside a host the editor is embedded in the host's window, yet once clicked it has the
    // keyboard: a bare space bar that no control here used goes on to the host, whose
    // transport expects it.
    const auto mods = key.getModifiers();

    // Returning false leaves every other key, and a space with a modifier, to the normal JUCE key
    // handling.
    if (key.getKeyCode() != juce::KeyPress::spaceKey || mods.isShiftDown() || mods.isCtrlDown() || mods.isAltDown())
        return false;

    // What forwardSpaceToHost returns is what this handler returns, as whether the key was used.
    return keyForwarder->forwardSpaceToHost (*this);
}

void VarniboxAudioProcessorEditor::parentHierarchyChanged()
{
    juce::AudioProcessorEditor::parentHierarchyChanged();
    // Passed on after the base class has handled the new parent.
    firstPaint.contentMoved();
}

void VarniboxAudioProcessorEditor::resized()
{
    const int w = getWidth(), h = getHeight();

    tabs.setBounds (0, 0, leftColumnWidth, h);
    // Each control is placed after the right edge of the one before it, all at y = 5 and 20 px
    // high, so the order of these calls matters.
    slotBox.setBounds (textWidth (mapLabel) + 255, 5, 80, 20);
    nodeBox.setBounds (slotBox.getRight() + 1, 5, 80, 20);
    parameterBox.setBounds (nodeBox.getRight() + 1, 5, 80, 20);
    learnButton.setBounds (parameterBox.getRight() + 5, 5, textWidth ("Learn") + 5, 20);
    realtimeOversamplingBox.setBounds (learnButton.getRight() + textWidth (realtimeLabel) + 15, 5, 65, 20);
    realtimeFilterButton.setBounds (realtimeOversamplingBox.getRight() + 3, 5, 40, 20);
    offlineOversamplingBox.setBounds (realtimeFilterButton.getRight() + textWidth (offlineLabel) + 6, 5, 65, 20);
    offlineFilterButton.setBounds (offlineOversamplingBox.getRight() + 3, 5, 40, 20);
    aButton.setBounds (offlineFilterButton.getRight() + 9, 5, 20, 20);
    copyButton.setBounds (aButton.getRight() + 3, 5, 45, 20);
    bButton.setBounds (copyButton.getRight() + 3, 5, 20, 20);
    keyboard.setBounds (leftColumnWidth, h - keyboardHeight, w - leftColumnWidth, keyboardHeight);
    matrix->setBounds (leftColumnWidth, topBarHeight, w - leftColumnWidth, h - keyboardHeight - topBarHeight);

    // Each new size is handed to the processor.
    processor.setLastUISize (w, h);
}

//==============================================================================
void VarniboxAudioProcessorEditor::updateOversamplingControls()
{
    realtimeFilterButton.setButtonText (processor.getUseRealtimeFIROversampling() ? "FIR" : "IIR");
    offlineFilterButton.setButtonText (processor.getUseOfflineFIROversampling() ? "FIR" : "IIR");
    realtimeOversamplingBox.setSelectedId (processor.getRealtimeOversampling(), juce::dontSendNotification);
    offlineOversamplingBox.setSelectedId (processor.getOfflineOversampling(), juce::dontSendNotification);
}

void VarniboxAudioProcessorEditor::updateComparisonButtons()
{
    // Side 0 is A; any other value counts as B.
    const bool onA = processor.getStateChunk().getCurrentState() == 0;
    aButton.setToggleState (onA, juce::dontSendNotification);
    bButton.setToggleState (! onA, juce::dontSendNotification);
}

void VarniboxAudioProcessorEditor::announceToHost()
{
    // The latency is announced only when it moved: some hosts restart processing on it.
    auto details = juce::AudioProcessorListener::ChangeDetails().withParameterInfoChanged (true).withProgramChanged (true);
    const int latency = processor.getLatencySamples();

    if (latency != lastAnnouncedLatency)
    {
        details = details.withLatencyChanged (true);
        lastAnnouncedLatency = latency;
    }

    processor.updateHostDisplay (details);
}

int VarniboxAudioProcessorEditor::selectedSlot() const
{
    // Nothing selected (id 0) gives -1, which every caller treats as "no slot".
    return slotBox.getSelectedId() - 1;
}

void VarniboxAudioProcessorEditor::fillNodeList()
{
    // The selection is kept across the refill by its id.
    const int selected = nodeBox.getSelectedId();
    nodeBox.clear (juce::dontSendNotification);
    nodeBox.addItem ("---", 1);

    const auto& nodes = processor.getNodes();

    for (int i = 0; i < nodes.size(); ++i)
    {
        const auto name = nodes.getUnchecked (i)->getProcessor()->getName();

        if (! ioNodeNames.contains (name))
            nodeBox.addItem (juce::String (i + 1) + ": " + name, i + 2);
    }

    nodeBox.setSelectedId (selected, juce::dontSendNotification);
}

void VarniboxAudioProcessorEditor::fillParameterList (int nodePosition, int selectParameterNumber)
{
    parameterBox.clear (juce::dontSendNotification);

    // Position 0 ("---") or less leaves the list fully empty, without even "---".
    if (nodePosition < 1)
        return;

    parameterBox.addItem ("---", 1);
    // The position is 1-based; getNode takes an index from 0.
    auto node = processor.getNode (nodePosition - 1);

    if (node == nullptr)
        return;

    // The index-based calls: a bridged plug-in answers only those.
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdeprecated-declarations")
    auto* p = node->getProcessor();
    const int count = p->getNumParameters();

    // Parameter k gets id k + 2, and parameters with an empty name are skipped.
    for (int k = 0; k < count; ++k)
        if (const auto name = p->getParameterName (k); name.isNotEmpty())
            parameterBox.addItem (name, k + 2);
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE

    parameterBox.addItem ("Dry/Wet", count + 2);
    // Parameter numbers are 1-based, with 0 for none: number 0 selects "---" (id 1), and number 3
    // selects id 4, parameter index 2.
    parameterBox.setSelectedId (selectParameterNumber + 1, juce::dontSendNotification);
}

void VarniboxAudioProcessorEditor::showSlotMapping()
{
    const int s = selectedSlot();

    if (s < 0)
        return;

    const auto m = processor.getParameterMapping (s);
    // Node 0 (unmapped) selects "---", and the parameter list then stays empty.
    nodeBox.setSelectedId (m.node + 1, juce::dontSendNotification);
    fillParameterList (m.node, m.param);
}

void VarniboxAudioProcessorEditor::clearStaleMappings()
{
    const int numNodes = processor.getNumNodes();

    // Node numbers are 1-based, so a node equal to the count is still valid; anything above it is
    // reset to node 0 and parameter 0.
    for (int s = 0; s < QuadrixFilter::numParameterMappings; ++s)
        if (processor.getParameterMapping (s).node > numNodes)
            processor.setParameterMapping (s, 0, 0, true);
}

//==============================================================================
void VarniboxAudioProcessorEditor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // Only the processor's own messages are handled.
    if (source != &processor)
        return;

    updateOversamplingControls();
    updateComparisonButtons();
    learnButton.setToggleState (processor.isLearnMode(), juce::dontSendNotification);
    announceToHost();
    // The nodes are listed before stale mappings are cleared, so that showSlotMapping then shows
    // the slot's mapping after any reset.
    fillNodeList();
    clearStaleMappings();
    showSlotMapping();
    repaint();
}

void VarniboxAudioProcessorEditor::comboBoxChanged (juce::ComboBox* box)
{
    const int s = selectedSlot();

    if (box == &realtimeOversamplingBox)
    {
        processor.setRealtimeOversampling (realtimeOversamplingBox.getSelectedId());
    }
    else if (box == &offlineOversamplingBox)
    {
        processor.setOfflineOversampling (offlineOversamplingBox.getSelectedId());
    }
    else if (box == &slotBox)
    {
        showSlotMapping();
    }
    else if (box == &nodeBox)
    {
        // The 1-based node position. "---" gives 0 and nothing selected gives -1, and both leave
        // the mapping as it was.
        const int p = nodeBox.getSelectedId() - 1;

        if (p < 1 || s < 0)
            return;

        const auto m = processor.getParameterMapping (s);
        // Asks for the slot's old parameter number. If the new node lacks that id, getSelectedId
        // gives 0. For example, old number 7 on a node with 3 parameters finds no id 8, so the
        // mapping gets parameter 0.
        fillParameterList (p, m.param);

        // The slot moves to the new node at once, keeping its parameter number where the
        // node has it and driving nothing (plain host name) where it has not; an unmapped
        // slot is mapped to the node with no parameter yet.
        processor.setParameterMapping (s, p, juce::jmax (0, parameterBox.getSelectedId() - 1), true);
    }
    else if (box == &parameterBox)
    {
        const int p = nodeBox.getSelectedId() - 1;

        // "---" (id 1) maps the slot to parameter 0 on the chosen node.
        if (s >= 0 && p >= 1)
            processor.setParameterMapping (s, p, juce::jmax (0, parameterBox.getSelectedId() - 1), true);
    }
}

void VarniboxAudioProcessorEditor::buttonClicked (juce::Button* b)
{
    if (b == &realtimeFilterButton)
    {
        processor.setUseRealtimeFIROversampling (! processor.getUseRealtimeFIROversampling());
        updateOversamplingControls();
    }
    else if (b == &offlineFilterButton)
    {
        processor.setUseOfflineFIROversampling (! processor.getUseOfflineFIROversampling());
        updateOversamplingControls();
    }
    else if (b == &aButton || b == &bButton)
    {
        // Either button swaps the stored state, and the two toggles are then both set from the
        // processor's current side, replacing the toggle that the click itself made.
        processor.swapStoredState();
        updateComparisonButtons();
    }
    else if (b == &copyButton)
    {
        processor.getStateChunk().copyCurrentToStoredSide();
    }
    else if (b == &learnButton)
    {
        // Learn mode follows the toggle state that the click just set.
        processor.setLearnMode (learnButton.getToggleState());
    }
}

//==============================================================================
void VarniboxAudioProcessorEditor::addDroppedPluginFiles (const juce::StringArray& files, int row, int column)
{
    // The SafePointer drops a result that arrives after the editor is gone.
    auto done = [self = juce::Component::SafePointer<VarniboxAudioProcessorEditor> (this), row, column]
                (juce::Array<juce::PluginDescription> found)
    {
        if (self != nullptr)
            self->insertFoundTypes (found, row, column);
    };

    // An empty factory, or one that gives null, means the inspection runs here on the message
    // thread.
    if (auto scanner = workerScannerFactory != nullptr ? workerScannerFactory() : nullptr)
    {
        // The pool deletes the job when it ends; with its one thread, drops are inspected one
        // after another.
        inspections.addJob (new WorkerInspection (processor.getFormatManager(), files, std::move (scanner), std::move (done)), true);
        return;
    }

    // In-process scanning was chosen: inspected here, but still through a list of our own,
    // so the processor's list keeps whatever scanner a folder scan gave it.
    juce::KnownPluginList own;
    juce::OwnedArray<juce::PluginDescription> found;
    // This blocks the message thread until every file is inspected.
    own.scanAndAddDragAndDroppedFiles (processor.getFormatManager(), files, found);

    juce::Array<juce::PluginDescription> copies;
    for (auto* d : found)
        copies.add (*d);

    done (copies);
}

void VarniboxAudioProcessorEditor::insertFoundTypes (const juce::Array<juce::PluginDescription>& found, int row, int column)
{
    // Nothing found leaves both the known list and the graph untouched.
    if (found.isEmpty())
    {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Load failed",
                                                "This plugin could not be loaded.");
        return;
    }

    auto& known = processor.getKnownPluginList();

    // Every type found joins the known list, but only the first maxTypesPerDrop go into the cell.
    // For example, 8 found means 8 known and 5 added.
    for (const auto& d : found)
        known.addType (d);

    for (int i = 0; i < juce::jmin (found.size(), maxTypesPerDrop); ++i)
        graphDocument.addPluginAsync (found.getReference (i), row, column);
}

} // namespace varnibox
