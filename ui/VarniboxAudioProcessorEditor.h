#pragma once

#include "ui/FirstPaintBeforeShowing.h"
#include "ui/GraphMatrix.h"
#include "ui/KeyForwarder.h"
#include "ui/MyLookAndFeel.h"
#include "ui/PresetManager.h"
#include "ui/XEventQueuePump.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <functional>
#include <memory>

namespace varnibox
{

class CustomPluginListComponent;
class QuadrixFilter;

/** The processor's window content: the parameter map (slot, node and parameter lists) with
    Learn, the real-time and offline oversampling controls, A/B comparison, the matrix, the
    "Plugin library" and "User presets" tabs and the on-screen keyboard.

    It keeps no state of its own: it reads the processor when it opens and on every change
    message of the processor (its only subscription), and writes every user action to the
    processor at once. Lists it fills itself never notify, so only the user's choices map
    anything.

    Plug-in files chosen for a cell are inspected through a known-plug-in list of their own,
    so a scanner that a running folder scan installed in the processor's list is never
    touched; when a scanning worker is available (setWorkerScannerFactory) the inspection
    runs on a pool thread through it, never in this process on the message thread.

    Threads: message thread only.
*/
class VarniboxAudioProcessorEditor : public juce::AudioProcessorEditor,
                                     public juce::ChangeListener,
                                     public juce::Button::Listener,
                                     public juce::ComboBox::Listener,
                                     public juce::DragAndDropContainer
{
public:
    explicit VarniboxAudioProcessorEditor (QuadrixFilter&);
    ~VarniboxAudioProcessorEditor() override;

    static constexpr int editorWidth = 1100, editorHeight = 720;
    static constexpr int topBarHeight = 30, leftColumnWidth = 250, keyboardHeight = 70;
    static constexpr int maxTypesPerDrop = 5;

    //==============================================================================
    /** Inspects the files and puts the first plug-ins found (at most five) into the cell,
        one after another; what they hold joins the known-plug-in list. Nothing found: the
        "Load failed" message. */
    void addDroppedPluginFiles (const juce::StringArray& files, int row, int column);

    /** Makes the scanner that sends a file to the scanning worker; it gives null while the
        worker is not to be used (in-process scanning chosen, or no worker program). By
        default: the background scanner, when "pluginScanMode" asks for the worker. */
    using ScannerFactory = std::function<std::unique_ptr<juce::KnownPluginList::CustomScanner>()>;
    void setWorkerScannerFactory (ScannerFactory f)              { workerScannerFactory = std::move (f); }

    /** Whether an inspection of dropped files is still running on the pool thread. */
    bool isInspectingFiles() const                               { return inspections.getNumJobs() > 0; }

    /** Refreshes the filter buttons and the oversampling lists from the processor. */
    void updateOversamplingControls();

    //==============================================================================
    juce::ComboBox& getSlotBox() noexcept                        { return slotBox; }
    juce::ComboBox& getNodeBox() noexcept                        { return nodeBox; }
    juce::ComboBox& getParameterBox() noexcept                   { return parameterBox; }
    juce::ComboBox& getRealtimeOversamplingBox() noexcept        { return realtimeOversamplingBox; }
    juce::ComboBox& getOfflineOversamplingBox() noexcept         { return offlineOversamplingBox; }
    juce::TextButton& getRealtimeFilterButton() noexcept         { return realtimeFilterButton; }
    juce::TextButton& getOfflineFilterButton() noexcept          { return offlineFilterButton; }
    juce::TextButton& getAButton() noexcept                      { return aButton; }
    juce::TextButton& getBButton() noexcept                      { return bButton; }
    juce::TextButton& getCopyButton() noexcept                   { return copyButton; }
    juce::TextButton& getLearnButton() noexcept                  { return learnButton; }
    juce::TabbedComponent& getTabs() noexcept                    { return tabs; }
    PresetManager& getPresetsView() noexcept                     { return *presetsView; }
    GraphMatrix& getMatrixView() noexcept                        { return *matrix; }
    /** Null only when the process has no settings store. */
    CustomPluginListComponent* getPluginList() noexcept;
    juce::MidiKeyboardComponent& getKeyboard() noexcept          { return keyboard; }

    //==============================================================================
    void paint (juce::Graphics&) override;
    void resized() override;
    void parentHierarchyChanged() override;
    bool keyPressed (const juce::KeyPress&) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void buttonClicked (juce::Button*) override;
    void comboBoxChanged (juce::ComboBox*) override;

    static constexpr juce::uint32 tabColour = 0xff555555;
    static constexpr juce::uint32 labelColour = 0xffd3d3d3;

private:
    int selectedSlot() const;
    void fillNodeList();
    void fillParameterList (int nodePosition, int selectParameterNumber);
    void showSlotMapping();
    void clearStaleMappings();
    void updateComparisonButtons();
    void announceToHost();
    void insertFoundTypes (const juce::Array<juce::PluginDescription>& found, int row, int column);

    static int textWidth (const juce::String&);

    QuadrixFilter& processor;
    FilterGraph& graphDocument;
    XEventQueuePump xEventPump;     // so that closing a menu or dialog repaints what was under it
    FirstPaintBeforeShowing firstPaint { *this };   // the standalone program's window
    MyLookAndFeel lookAndFeel;

    std::unique_ptr<GraphMatrix> matrix;
    std::unique_ptr<juce::Component> pluginList;    // the library list, or a note that there is none
    std::unique_ptr<PresetManager> presetsView;
    juce::TabbedComponent tabs { juce::TabbedButtonBar::TabsAtTop };

    juce::ComboBox slotBox, nodeBox, parameterBox, realtimeOversamplingBox, offlineOversamplingBox;
    juce::TextButton realtimeFilterButton, offlineFilterButton;
    juce::TextButton aButton { "A" }, bButton { "B" }, copyButton { "<--->" }, learnButton { "Learn" };
    juce::MidiKeyboardComponent keyboard;
    std::unique_ptr<KeyForwarder> keyForwarder = KeyForwarder::createForThisProcess();

    int lastAnnouncedLatency = 0;
    ScannerFactory workerScannerFactory;
    juce::ThreadPool inspections { 1 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VarniboxAudioProcessorEditor)
};

} // namespace varnibox
