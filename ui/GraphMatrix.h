#pragma once

#include "graph/FilterGraph.h"
#include "ui/FreqSlider.h"
#include "ui/GainSlider.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <map>
#include <memory>

namespace varnibox
{

/** The routing network on screen: the 24 cells in signal order (the input row, the four
    band columns under the crossover, the output row), the crossover's split-frequency and
    band-gain knobs with its bypass button, and each band column's volume, pan, mute and
    solo.

    The controls write straight into the parameters of the "Crossover" node and of the
    four "VolPanAndMutePlugin" column stages, notifying the host, with a change gesture
    around every knob drag. Parameters are looked up at each write, never kept: a preset,
    an A/B swap or the host's state rebuilds the network before the document's change
    message arrives. The view follows the document's change messages and, for host
    automation and mapped parameters, polls the values a few times a second.

    While it exists it is the document's key target, which plug-in windows hand the space
    bar to.  [[ message_thread ]]
*/
class GraphMatrix final : public juce::Component,
                          private juce::ChangeListener,
                          private juce::Timer
{
public:
    using Node = FilterGraph::Node;

    /** `settings` keeps the folder of the last plug-in file chosen; may be null. */
    explicit GraphMatrix (FilterGraph&, juce::PropertySet* settings = nullptr);
    ~GraphMatrix() override;

    /** Brings cells and controls in line with the graph. */
    void updateFromGraph();

    /** Called with a plug-in file the user chose for an empty cell; the editor loads it there. */
    std::function<void (const juce::StringArray& files, int row, int column)> onPluginFilesChosen;

    void paint (juce::Graphics&) override;
    void resized() override;

    //==============================================================================
    /** One cell of the matrix: the name of the node the document placed at its row and
        column, a double click to open the node's window (or, in an empty cell, to choose
        a plug-in file), "X" to empty it, "B" to bypass the node. The node drags out as its
        "FILTER" element; a plug-in description ("PLUGIN") or another cell's node can be
        dropped in. Dropping a node moves it, or copies it with Ctrl held. */
    class FilterComponent final : public juce::Component,
                                  public juce::DragAndDropTarget,
                                  private juce::Button::Listener
    {
    public:
        FilterComponent (int row, int column, FilterGraph&, GraphMatrix&);
        ~FilterComponent() override;

        /** Finds the node at this cell; none there drops the old reference. */
        void updateFromNode();

        /** The chooser's answer: remembers its folder (empty when cancelled) and hands an
            existing file to the view's onPluginFilesChosen. */
        void pluginFileChosen (const juce::File&);

        int getRow() const noexcept                      { return row; }
        int getColumn() const noexcept                   { return column; }
        Node* getNode() const noexcept                   { return node.get(); }
        /** The name as drawn: "---" for the empty-cell placeholder, "???" for no name. */
        juce::String getDisplayedName() const;
        juce::TextButton& getBypassButton() noexcept     { return bypassButton; }
        juce::TextButton& getClearButton() noexcept      { return clearButton; }
        bool isDragHovering() const noexcept             { return dragHover; }

        void paint (juce::Graphics&) override;
        void resized() override;
        void mouseDrag (const juce::MouseEvent&) override;
        void mouseDoubleClick (const juce::MouseEvent&) override;

        bool isInterestedInDragSource (const SourceDetails&) override   { return true; }
        void itemDragEnter (const SourceDetails&) override;
        void itemDragExit (const SourceDetails&) override;
        void itemDropped (const SourceDetails&) override;
        bool shouldDrawDragImageWhenOver() override                     { return true; }

        /** The payload a node or a description travels in between the cells. */
        static juce::var makeDragPayload (const juce::XmlElement&);

        static constexpr int dragDelayMs = 100;
        static constexpr const char* placeholderName = "BypassPlugin";
        static constexpr const char* lastOpenedDirKey = "lastOpenedDir";

    private:
        void buttonClicked (juce::Button*) override;
        void warnIfInstrument (const juce::PluginDescription&) const;
        bool holdsPlaceholder() const;

        const int row, column;
        FilterGraph& graph;
        GraphMatrix& matrix;
        std::unique_ptr<juce::FileChooser> chooser;
        juce::String nodeName;
        bool dragHover = false;
        Node::Ptr node;
        juce::TextButton bypassButton { "B" }, clearButton { "X" };

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FilterComponent)
    };

    //==============================================================================
    static constexpr int numBands = 4;

    /** The cell at (row, column). */
    FilterComponent& getCell (int row, int column)   { return *cells[(size_t) (column * FilterGraph::numRows + row)]; }

    juce::Slider& getSplitKnob (int split)           { return *splitKnobs[(size_t) split]; }     // low, mid, high
    juce::Slider& getGainKnob (int band)             { return *gainKnobs[(size_t) band]; }
    juce::Slider& getVolumeKnob (int band)           { return volumeKnobs[(size_t) band]; }
    juce::Slider& getPanKnob (int band)              { return panKnobs[(size_t) band]; }
    juce::TextButton& getMuteButton (int band)       { return muteButtons[(size_t) band]; }
    juce::TextButton& getSoloButton (int band)       { return soloButtons[(size_t) band]; }
    juce::TextButton& getBypassButton()              { return bypassButton; }
    juce::Label& getValueLabel()                     { return valueLabel; }

    /** The parameter each crossover knob drives: splits low, mid, high, then gains low to high. */
    static constexpr std::array<int, 7> crossoverParameterIndex { 1, 0, 2, 3, 4, 5, 6 };
    static constexpr int volumeIndex = 0, panIndex = 1, muteIndex = 2;

    /** The column stage of a band (0..3): the band-th "VolPanAndMutePlugin" after the first. */
    Node::Ptr findColumnStage (int band) const;

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback() override;

    juce::RangedAudioParameter* parameterOf (const Node::Ptr&, int index) const;
    juce::RangedAudioParameter* crossoverParameter (int knob) const;
    juce::RangedAudioParameter* stageParameter (int band, int index) const;
    void refreshControls();
    void setupKnob (juce::Slider&, std::function<juce::RangedAudioParameter*()> parameter);
    void splitMoved (int split);
    void muteClicked (int band);
    void soloClicked (int band);
    void bypassClicked();
    bool isMuted (int band) const;
    void setMuted (int band, bool muted);
    bool anySoloOn() const;
    std::array<Node::Ptr, numBands> findColumnStages() const;
    bool soloBelongsToAnotherNetwork() const;
    void dropSolo (int keptBand = -1);
    void showValueLabel (juce::Slider&);

    FilterGraph& graph;
    juce::PropertySet* settings;
    std::vector<std::unique_ptr<FilterComponent>> cells;

    FreqSlider crossoverLow { "crossoverLow" }, crossoverMid { "crossoverMid" }, crossoverHigh { "crossoverHigh" };
    GainSlider gainLow { "gainLow" }, gainLowMid { "gainLowMid" }, gainHighMid { "gainHighMid" }, gainHigh { "gainHigh" };
    std::array<juce::Slider*, 3> splitKnobs { &crossoverLow, &crossoverMid, &crossoverHigh };
    std::array<juce::Slider*, 4> gainKnobs { &gainLow, &gainLowMid, &gainHighMid, &gainHigh };
    std::array<juce::Slider, numBands> volumeKnobs, panKnobs;
    std::array<juce::TextButton, numBands> muteButtons, soloButtons;
    juce::TextButton bypassButton { "Bypass" };
    juce::Label valueLabel;

    /** The parameter a knob's running drag holds, with its node kept alive until the
        gesture ends, so that begin and end reach the same processor. */
    struct Gesture
    {
        Node::Ptr node;
        juce::RangedAudioParameter* parameter = nullptr;
    };
    std::map<juce::Slider*, Gesture> gestures;

    /** The column stages a lit solo was pressed for; empty while no solo is lit. A preset,
        an A/B swap or the host's state makes new stages with the state's own mutes, and a
        solo of the old ones must not write its mute buttons into them. Held, not just
        compared, so that a new stage can never share an old one's address. */
    std::array<Node::Ptr, numBands> soloStages;

    friend class FilterComponent;
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GraphMatrix)
};

} // namespace varnibox
