#pragma once

#include "graph/FilterGraph.h"
#include "ui/KeyForwarder.h"
#include "ui/XEventQueuePump.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <optional>

namespace varnibox
{

/** A top-level window showing one node of the network: the plug-in's own editor, a
    generic parameter editor, the list of its programs, or nothing (the I/O kind).

    The graph document owns the windows (one per node and kind) and deletes a window
    when its node leaves the graph; the window remembers, in its node's properties,
    whether it is open and where it was. A menu bar picks programs and, for in-process
    VST plug-ins, loads FXB/FXP files and saves FXP files. The space bar goes to the
    window of the matrix view (KeyForwarder).  [[ message_thread ]]
*/
class PluginWindow final : public juce::DocumentWindow,
                           public juce::MenuBarModel,
                           public FilterGraph::PluginWindowHandle
{
public:
    using Node = FilterGraph::Node;
    using Windows = juce::OwnedArray<FilterGraph::PluginWindowHandle>;

    /** Opens the window on screen at the position its node remembers. */
    PluginWindow (Node::Ptr node, int kind, Windows& windows, juce::Component* keyTarget,
                  std::unique_ptr<KeyForwarder> forwarder = KeyForwarder::createForThisProcess());
    ~PluginWindow() override;

    /** Makes the document open its windows as PluginWindows. */
    static void installFactory (FilterGraph&);

    static juce::String lastXPropertyName (int kind)  { return "uiLastX_" + FilterGraph::getWindowKindName (kind); }
    static juce::String lastYPropertyName (int kind)  { return "uiLastY_" + FilterGraph::getWindowKindName (kind); }
    static juce::String openPropertyName (int kind)   { return "uiopen_" + FilterGraph::getWindowKindName (kind); }

    /** `bounds` moved onto the screens (the part of the nearest display a window may use):
        a position saved under another monitor layout must not open the window off-screen. */
    static juce::Rectangle<int> keepOnScreen (juce::Rectangle<int> bounds);

    /** The per-plug-in scaling choice in the settings' "autoScalePlugins" lines
        ("identifier:value"): 0 or 1 from the first line that names the identifier with
        something after it, 2 (follow the global choice) otherwise. */
    static int getAutoScaleSettingForPlugin (const juce::String& identifier, const juce::String& autoScalePlugins);

    /** The guard to hold while a VST-type plug-in or its window is created, or none.
        `autoScalePluginWindows` is the global choice. (On Linux the guard does nothing;
        scaling follows the display's own setting.) */
    static std::unique_ptr<juce::ScopedDPIAwarenessDisabler> makeDpiAwarenessDisabler (const juce::PluginDescription&,
                                                                                        const juce::String& autoScalePlugins,
                                                                                        bool autoScalePluginWindows);

    //==============================================================================
    // PluginWindowHandle
    Node* getNode() const override               { return node.get(); }
    int getKind() const override                 { return kind; }
    void bringToFront() override                 { toFront (false); }

    //==============================================================================
    // DocumentWindow
    float getDesktopScaleFactor() const override { return 1.0f; }
    bool keyPressed (const juce::KeyPress&) override;
    void moved() override;
    void resized() override;
    void childBoundsChanged (juce::Component*) override;
    void closeButtonPressed() override;

    //==============================================================================
    // MenuBarModel: one menu of programs, with the file items first for VST plug-ins.
    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex (int menuIndex, const juce::String& menuName) override;
    void menuItemSelected (int itemId, int menuIndex) override;
    void menuBarActivated (bool) override {}

    static constexpr int loadFileItem = 1, saveFileItem = 2;

    /** Whether this plug-in's programs can go to and from FXB/FXP files here (only JUCE's
        own VST2 host can do it). */
    bool canUseProgramFiles() const;

    /** Loads an FXB bank or FXP program chosen by the user. An empty file (a cancelled
        chooser) changes nothing; a file that is too large or malformed is refused before
        the plug-in sees it, with the reason. */
    juce::Result loadProgramFile (const juce::File&);

    /** Saves the current program as an FXP file, adding ".fxp" when the name lacks it.
        Written to a temporary file first, so a failure leaves an existing file as it was.
        An empty file (a cancelled chooser) writes nothing. */
    juce::Result saveProgramFile (const juce::File&);

    const juce::String& getLoadedBankName() const noexcept   { return loadedBankName; }

    //==============================================================================
    /** The "Programs" kind: a read-only list of the plug-in's program names. */
    class ProgramAudioProcessorEditor final : public juce::AudioProcessorEditor
    {
    public:
        explicit ProgramAudioProcessorEditor (juce::AudioProcessor&);
        ~ProgramAudioProcessorEditor() override;

        void paint (juce::Graphics&) override;
        void resized() override;

        juce::PropertyPanel& getPanel() noexcept    { return panel; }

        static constexpr int rowHeight = 25, width = 400, maxHeight = 400;

    private:
        juce::PropertyPanel panel;
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProgramAudioProcessorEditor)
    };

private:
    juce::AudioPluginInstance* getPlugin() const;
    bool isVstLike() const;
    std::unique_ptr<juce::Component> createContent();
    juce::Point<int> frameOffset() const;
    bool rememberPlacedPosition();
    void showFailure (const juce::String& title, const juce::Result&);

    Windows& windows;
    Node::Ptr node;
    const int kind;
    juce::Component::SafePointer<juce::Component> keyTarget;
    std::unique_ptr<KeyForwarder> keyForwarder;
    XEventQueuePump xEventPump;     // a window manager's close also while no editor of ours is open
    juce::String loadedBankName;
    bool bankLoaded = false;
    std::unique_ptr<juce::FileChooser> chooser;
    std::unique_ptr<juce::AlertWindow> overwritePrompt;    // "Replace it?" after the save chooser

    /*  How the window and its content settle on one size, and the window on one place.

        Under a window manager every request for a window's place or size goes to the manager,
        which applies it in its own time; JUCE meanwhile takes the window's bounds from the
        server at each configure event, so while the manager is behind it takes a size (and
        place) from before our last request. JUCE also sends the bounds it holds to the server
        again, on its own, whenever it makes its painting image anew (at the first paint, and
        after a few seconds without painting): a size or place taken that way then becomes
        real. Left to JUCE, the editor was squeezed into such a size, a plug-in that follows
        its window asked for a size again, and the window went back and forth for good; or the
        window went to the corner of the frame the manager was putting it into.

        So: the window asks for the size its content wants (with the place the manager gave
        it), one request at a time; a size from before that request brings JUCE back to the
        one asked for and never reaches the content; a size the server has not had from us
        (the user's, the manager's) is taken by the content as before. */
    void fitToContent();
    void askForBounds (juce::Rectangle<int>);
    bool isFromBeforeLastRequest (juce::Rectangle<int>) const;
    std::optional<juce::Point<int>> placedPosition() const;
    void settle();

    /** Runs while the window is not placed yet, waits for a size, or has a size to ask for. */
    struct SettleWatch final : public juce::Timer
    {
        explicit SettleWatch (PluginWindow& w) : window (w) {}
        void timerCallback() override    { window.settle(); }
        PluginWindow& window;
    };

    static constexpr int settleIntervalMs = 20;
    static constexpr juce::uint32 placementLimitMs = 30000;     // a manager that never says it has placed the window
    static constexpr juce::uint32 sizeAnswerLimitMs = 2000;     // a manager that keeps another size than the one asked for

    bool awaitingPlacement = false;     // shown, and not placed by the manager yet
    bool resizeWaiting = false;         // the content changed its size meanwhile
    bool askingForBounds = false;       // inside askForBounds
    juce::Array<juce::Rectangle<int>> askedBounds;      // sizes asked for that the server has not shown yet, newest last
    juce::uint32 shownMs = 0, askedMs = 0;
    SettleWatch settleWatch { *this };

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginWindow)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginWindow)
};

} // namespace varnibox
