/*
 * Builds the matrix view over a FilterGraph: a grid of FilterComponent cells, split and gain knobs
 * bound to parameters of the node named "Crossover", and per-band volume, pan, mute and solo
 * controls bound to the column stage processors. Knobs write to their parameter on each value
 * change and wrap drags in change gestures, kept per knob in gestures. A timer and the graph's
 * change broadcasts pull parameter values back into the controls. Parameters are looked up again
 * on each use rather than stored, so a rebuilt graph is picked up on the next refresh. Solo exists
 * only in the view, and soloStages records which stage nodes a solo was started on.
 */
#include "ui/GraphMatrix.h"

#include "ui/PluginWindow.h"

namespace varnibox
{
namespace
{
    const juce::Colour background (0xff233b57), frameOuter (0xff282828), frameInner (0xff808080), textColour (0xffd3d3d3);
    const juce::Colour knobColour = juce::Colours::black.brighter(), buttonOn = juce::Colours::red.brighter(), buttonOff (0xff808080);

    constexpr int refreshHz = 15;    // host automation and mapped parameters reach the knobs this often

    void drawBoxFrame (juce::Graphics& g, juce::Rectangle<int> r)
    {
        g.setColour (frameOuter);
        g.drawRect (r, 3);
        g.setColour (frameInner);
        g.drawRect (r.reduced (3), 2);
    }

    // One decimal, e.g. 3.14 gives "3.1 dB".
    juce::String volumeText (double v)   { return juce::String (v, 1) + " dB"; }
    // Pan is held in radians and shown in degrees: half pi reads "90.0 deg", and -pi/4 reads
    // "-45.0 deg".
    juce::String panText (double v)      { return juce::String (v * 90.0 / juce::MathConstants<double>::halfPi, 1) + " deg"; }
}

GraphMatrix::GraphMatrix (FilterGraph& g, juce::PropertySet* s)
    : graph (g), settings (s)
{
    // Cells are added column by column, all rows of column 0 first.
    for (int column = 0; column < FilterGraph::numColumns; ++column)
        for (int r = 0; r < FilterGraph::numRows; ++r)
            addAndMakeVisible (*cells.emplace_back (std::make_unique<FilterComponent> (r, column, graph, *this)));

    for (size_t k = 0; k < 3; ++k)
    {
        auto& knob = *splitKnobs[k];
        knob.setRange (0.0, 1.0);
        // setupKnob receives a function rather than a parameter, so each use finds the parameter
        // afresh.
        setupKnob (knob, [this, k] { return crossoverParameter ((int) k); });
        knob.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 55, 12);
        // This wraps the handler setupKnob just installed, so the parameter is written first and
        // splitMoved then pushes the other splits.
        knob.onValueChange = [this, k, write = knob.onValueChange] { write(); splitMoved ((int) k); };
    }

    for (size_t k = 0; k < 4; ++k)
    {
        auto& knob = *gainKnobs[k];
        knob.setRange (0.0, 1.0);
        // The gain knobs use crossover parameter slots 3 to 6, after the three splits.
        setupKnob (knob, [this, k] { return crossoverParameter ((int) k + 3); });
        knob.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 55, 12);
        // Alt-double-click returns a gain knob to 0.5, the middle of its range.
        knob.setDoubleClickReturnValue (true, 0.5, juce::ModifierKeys::altModifier);
    }

    for (int band = 0; band < numBands; ++band)
    {
        auto& volume = volumeKnobs[(size_t) band];
        auto& pan = panKnobs[(size_t) band];

        volume.setRange (-100.0, 12.0);
        // The skew puts 0 dB at the knob's centre, with -100 and +12 at its ends.
        volume.setSkewFactorFromMidPoint (0.0);
        volume.textFromValueFunction = volumeText;
        pan.setRange (-juce::MathConstants<double>::halfPi, juce::MathConstants<double>::halfPi);
        pan.textFromValueFunction = panText;

        // Runs the same setup for volume and pan, each paired with its parameter index.
        for (auto [knob, index] : { std::pair { &volume, volumeIndex }, std::pair { &pan, panIndex } })
        {
            // A structured binding cannot be captured by a lambda before C++20, so index is copied
            // into an init-capture; knob is copied the same way below.
            setupKnob (*knob, [this, band, index = index] { return stageParameter (band, index); });
            // Alt-double-click returns both volume and pan to 0, that is 0 dB and centre.
            knob->setDoubleClickReturnValue (true, 0.0, juce::ModifierKeys::altModifier);
            knob->setTextBoxStyle (juce::Slider::NoTextBox, true, 10, 10);
            // Each new handler calls the one setupKnob installed before it, so gesture and
            // parameter handling still run first.
            auto previous = knob->onDragStart;
            knob->onDragStart = [this, previous, knob = knob] { previous(); showValueLabel (*knob); };
            auto previousEnd = knob->onDragEnd;
            knob->onDragEnd = [this, previousEnd] { previousEnd(); juce::Desktop::getInstance().getAnimator().fadeOut (&valueLabel, 1000); };
            auto previousChange = knob->onValueChange;
            knob->onValueChange = [this, previousChange, knob = knob]
            {
                previousChange();
                // refreshControls sets values without notification, so the label changes only
                // through notifying changes such as the user's drag.
                valueLabel.setText (knob->getTextFromValue (knob->getValue()), juce::dontSendNotification);
            };
        }

        auto& mute = muteButtons[(size_t) band];
        auto& solo = soloButtons[(size_t) band];
        mute.setButtonText ("M");
        solo.setButtonText ("S");

        for (auto* b : { &mute, &solo })
        {
            // The button toggles itself before onClick runs, so the click handlers read the new
            // state.
            b->setClickingTogglesState (true);
            b->setColour (juce::TextButton::buttonOnColourId, buttonOn);
            b->setColour (juce::TextButton::buttonColourId, buttonOff);
            addAndMakeVisible (*b);
        }

        mute.onClick = [this, band] { muteClicked (band); };
        solo.onClick = [this, band] { soloClicked (band); };
    }

    bypassButton.setClickingTogglesState (true);
    bypassButton.setColour (juce::TextButton::buttonOnColourId, buttonOn);
    bypassButton.setColour (juce::TextButton::buttonColourId, buttonOff);
    bypassButton.onClick = [this] { bypassClicked(); };
    addAndMakeVisible (bypassButton);

    valueLabel.setColour (juce::Label::textColourId, textColour);
    valueLabel.setFont (juce::Font (11.0f));
    valueLabel.setJustificationType (juce::Justification::centred);
    addChildComponent (valueLabel);

    graph.addChangeListener (this);
    graph.keyTargetComponent = this;
    // keyTargetComponent is cleared in the destructor only while it still points here.
    PluginWindow::installFactory (graph);

    // A first sync before the timer starts, so the controls show the graph from the first paint
    // on.
    updateFromGraph();
    startTimerHz (refreshHz);
}

GraphMatrix::~GraphMatrix()
{
    // The timer stops before anything else is taken apart, so no refresh runs during teardown.
    stopTimer();
    graph.removeChangeListener (this);

    if (graph.keyTargetComponent == this)
        graph.keyTargetComponent = nullptr;

    // Gestures still open end here, on the processors they began on.
    for (auto& [slider, gesture] : gestures)
        if (gesture.parameter != nullptr)
            gesture.parameter->endChangeGesture();
}

void GraphMatrix::setupKnob (juce::Slider& knob, std::function<juce::RangedAudioParameter*()> parameter)
{
    knob.setSliderStyle (juce::Slider::RotaryVerticalDrag);

    for (auto id : { juce::Slider::rotarySliderOutlineColourId, juce::Slider::rotarySliderFillColourId })
        knob.setColour (id, knobColour);

    knob.setColour (juce::Slider::textBoxTextColourId, textColour);
    knob.setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    knob.setColour (juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack);
    knob.setColour (juce::Slider::textBoxHighlightColourId, juce::Colours::transparentBlack);

    // The knob is captured by reference and must outlive this handler, which holds because the
    // knobs are members. The parameter is written only when its normalised value differs, so a
    // value the knob just read from the parameter is not sent back to the host.
    knob.onValueChange = [&knob, parameter]
    {
        if (auto* p = parameter())
        {
            const auto normalised = p->convertTo0to1 ((float) knob.getValue());

            if (! juce::approximatelyEqual (p->getValue(), normalised))
                p->setValueNotifyingHost (normalised);
        }
    };

    knob.onDragStart = [this, &knob, parameter]
    {
        // operator[] creates an empty entry for a knob that has none.
        auto& gesture = gestures[&knob];

        // A gesture still open on this knob is ended before a new one begins, so begin and end
        // stay paired.
        if (gesture.parameter != nullptr)
            gesture.parameter->endChangeGesture();

        gesture = {};

        if (auto* p = parameter())
        {
            // The node, found again by the same parameter, stays alive until the gesture ends.
            for (auto* n : graph.getGraph().getNodes())
                if (n->getProcessor() != nullptr && n->getProcessor()->getParameters().contains (p))
                    gesture = { n, p };

            // A gesture begins only when some node owns the parameter; otherwise the entry stays
            // empty and the drag end has nothing to close.
            if (gesture.parameter != nullptr)
                gesture.parameter->beginChangeGesture();
        }
    };

    knob.onDragEnd = [this, &knob]
    {
        if (auto it = gestures.find (&knob); it != gestures.end())
        {
            if (it->second.parameter != nullptr)
                it->second.parameter->endChangeGesture();

            // Erasing leaves only open drags in the map, which the destructor closes.
            gestures.erase (it);
        }
    };

    addAndMakeVisible (knob);
}

//==============================================================================
GraphMatrix::Node::Ptr GraphMatrix::findColumnStage (int band) const
{
    int seen = -1;

    for (auto* n : graph.getGraph().getNodes())
    {
        // Nodes are skipped until the first one whose processor has the stage's name; from then on
        // every node counts, in getNodes() order, and band 0 is that first stage.
        if (seen < 0 && (n->getProcessor() == nullptr || n->getProcessor()->getName() != "VolPanAndMutePlugin"))
            continue;

        if (++seen == band)
            return n;
    }

    // Fewer counted nodes than band + 1 give null, and every caller treats that as no parameter.
    return nullptr;
}

juce::RangedAudioParameter* GraphMatrix::parameterOf (const Node::Ptr& n, int index) const
{
    if (n == nullptr || n->getProcessor() == nullptr)
        return nullptr;

    // Both a missing processor and a parameter that is not ranged give null.
    return dynamic_cast<juce::RangedAudioParameter*> (n->getProcessor()->getParameters()[index]);
}

juce::RangedAudioParameter* GraphMatrix::crossoverParameter (int knob) const
{
    // crossoverParameterIndex maps knobs 0 to 2 (splits) and 3 to 6 (gains) to the crossover's
    // parameter indices.
    return parameterOf (graph.findNodeByName ("Crossover"), crossoverParameterIndex[(size_t) knob]);
}

juce::RangedAudioParameter* GraphMatrix::stageParameter (int band, int index) const
{
    return parameterOf (findColumnStage (band), index);
}

//==============================================================================
void GraphMatrix::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // A graph change refreshes the cells as well; the timer refreshes only the controls.
    updateFromGraph();
}

void GraphMatrix::timerCallback()
{
    refreshControls();
}

void GraphMatrix::updateFromGraph()
{
    for (auto& cell : cells)
        cell->updateFromNode();

    // A solo set on a replaced network is dropped before the refresh, so the buttons show the new
    // network's mutes.
    if (soloBelongsToAnotherNetwork())
        dropSolo();

    refreshControls();
}

void GraphMatrix::refreshControls()
{
    auto show = [] (juce::Slider& knob, juce::RangedAudioParameter* p)
    {
        // A knob under the mouse is the user's; the parameter follows it, not the other way.
        if (p != nullptr && ! knob.isMouseButtonDown())
            knob.setValue (p->convertFrom0to1 (p->getValue()), juce::dontSendNotification);
    };

    for (int k = 0; k < 3; ++k)
        show (*splitKnobs[(size_t) k], crossoverParameter (k));

    for (int k = 0; k < 4; ++k)
        show (*gainKnobs[(size_t) k], crossoverParameter (k + 3));

    for (int band = 0; band < numBands; ++band)
    {
        show (volumeKnobs[(size_t) band], stageParameter (band, volumeIndex));
        show (panKnobs[(size_t) band], stageParameter (band, panIndex));
    }

    // While a solo is on, the parameters hold the solo's mutes; the buttons keep showing
    // the user's own, which releasing the solo puts back.
    if (! anySoloOn())
        for (int band = 0; band < numBands; ++band)
            muteButtons[(size_t) band].setToggleState (isMuted (band), juce::dontSendNotification);

    const auto crossover = graph.findNodeByName ("Crossover");
    // With no crossover node, bypass reads as off.
    const bool bypassed = crossover != nullptr && crossover->isBypassed();
    bypassButton.setToggleState (bypassed, juce::dontSendNotification);

    // Only the crossover's knobs are disabled while it is bypassed; volume and pan stay live.
    for (auto* knob : splitKnobs)  knob->setEnabled (! bypassed);
    for (auto* knob : gainKnobs)   knob->setEnabled (! bypassed);
}

//==============================================================================
void GraphMatrix::splitMoved (int split)
{
    // The three split frequencies stay in order: the moved one pushes the others along.
    const auto value = splitKnobs[(size_t) split]->getValue();

    for (int other = 0; other < 3; ++other)
    {
        auto& knob = *splitKnobs[(size_t) other];

        // For example, moving split 1 to 0.4 while split 0 is 0.5 and split 2 is 0.3 sets both to
        // 0.4. Each set runs that knob's handler and calls splitMoved again, which stops because
        // equal values move nothing.
        if ((other < split && knob.getValue() > value) || (other > split && knob.getValue() < value))
            knob.setValue (value, juce::sendNotificationSync);
    }
}

bool GraphMatrix::isMuted (int band) const
{
    auto* p = stageParameter (band, muteIndex);
    // A normalised value of 0.5 or more counts as muted.
    return p != nullptr && p->getValue() >= 0.5f;
}

void GraphMatrix::setMuted (int band, bool muted)
{
    // The parameter is written only when the state really changes, so the host is not told of a
    // change that did not happen.
    if (auto* p = stageParameter (band, muteIndex); p != nullptr && (p->getValue() >= 0.5f) != muted)
        p->setValueNotifyingHost (muted ? 1.0f : 0.0f);
}

bool GraphMatrix::anySoloOn() const
{
    // Solo state lives only in these buttons, not in any parameter.
    for (auto& b : soloButtons)
        if (b.getToggleState())
            return true;

    return false;
}

std::array<GraphMatrix::Node::Ptr, GraphMatrix::numBands> GraphMatrix::findColumnStages() const
{
    std::array<Node::Ptr, numBands> stages;

    for (int band = 0; band < numBands; ++band)
        stages[(size_t) band] = findColumnStage (band);

    return stages;
}

bool GraphMatrix::soloBelongsToAnotherNetwork() const
{
    // A solo is active exactly when soloStages[0] is set; the nodes it was started on are
    // compared, pointer by pointer, with the stages found now.
    return soloStages[0] != nullptr && soloStages != findColumnStages();
}

void GraphMatrix::dropSolo (int keptBand)
{
    // The network's mutes are the state's own: the buttons show them again.
    for (int band = 0; band < numBands; ++band)
    {
        // Every solo except keptBand is switched off without firing onClick.
        if (band != keptBand)
            soloButtons[(size_t) band].setToggleState (false, juce::dontSendNotification);

        muteButtons[(size_t) band].setToggleState (isMuted (band), juce::dontSendNotification);
    }

    soloStages = {};
}

void GraphMatrix::muteClicked (int band)
{
    setMuted (band, muteButtons[(size_t) band].getToggleState());
}

void GraphMatrix::soloClicked (int band)
{
    // The state just toggled: true means this band was soloed now.
    const bool on = soloButtons[(size_t) band].getToggleState();

    // Pressed after the network was rebuilt but before the view heard of it.
    if (soloBelongsToAnotherNetwork())
    {
        dropSolo (band);

        if (! on)
            return;     // that solo was the old network's: nothing of it is left to undo
    }

    // The stages are recorded only when the first solo starts, so later solos share the same
    // record.
    if (on && soloStages[0] == nullptr)
        soloStages = findColumnStages();

    bool otherSolo = false;

    // Whether any other band is still soloed.
    for (int b = 0; b < numBands; ++b)
        otherSolo = otherSolo || (b != band && soloButtons[(size_t) b].getToggleState());

    if (on)
    {
        // For example, soloing band 1 mutes bands 0, 2 and 3 and unmutes band 1; soloing band 3
        // afterwards leaves 0 and 2 muted and unmutes 3.
        for (int b = 0; b < numBands; ++b)
            if (b != band && ! soloButtons[(size_t) b].getToggleState())
                setMuted (b, true);

        // The band's own mute button is switched off, so releasing the solo later leaves this band
        // unmuted.
        muteButtons[(size_t) band].setToggleState (false, juce::dontSendNotification);
        setMuted (band, false);
    }
    else if (otherSolo)
    {
        // Other solos remain, so this band returns to muted.
        setMuted (band, true);
    }
    else
    {
        // The last solo is gone: each band's mute parameter is put back from its button, which
        // kept the user's own mute all along.
        for (int b = 0; b < numBands; ++b)
            setMuted (b, muteButtons[(size_t) b].getToggleState());

        soloStages = {};
    }
}

void GraphMatrix::bypassClicked()
{
    if (auto crossover = graph.findNodeByName ("Crossover"))
        crossover->setBypassed (bypassButton.getToggleState());

    // The refresh right away enables or disables the crossover knobs for the new bypass state.
    refreshControls();
}

void GraphMatrix::showValueLabel (juce::Slider& knob)
{
    // The label is twice the knob's width, centred over it and 30 px above it.
    valueLabel.setBounds (knob.getX() - knob.getWidth() / 2, knob.getY() - 30, 2 * knob.getWidth(), 20);
    valueLabel.setText (knob.getTextFromValue (knob.getValue()), juce::dontSendNotification);
    // Opacity and visibility are set outright each time, whatever an earlier fade left them at.
    valueLabel.setAlpha (1.0f);
    valueLabel.setVisible (true);
    // Brought in front of the knobs without taking keyboard focus.
    valueLabel.toFront (false);
}

//==============================================================================
void GraphMatrix::resized()
{
    // Five columns share the width after 70 px of margins, e.g. width 570 gives w = 100. Seven
    // rows share the height after 277.5 px, floored at 0, e.g. height 697.5 gives h = 60.
    const int w = (int) ((getWidth() - 70) / 5.0);
    const int h = juce::jmax (0, (int) ((getHeight() - 277.5) / 7));
    const int pitchX = w + 10, pitchY = h + 15;

    for (int r = 0; r < FilterGraph::numRows; ++r)
        getCell (r, 0).setBounds (w + 25 + r * pitchX, 15, w, h);

    const int splitY = getCell (0, 0).getBottom() + 37;

    for (int k = 0; k < 3; ++k)
        splitKnobs[(size_t) k]->setBounds ((int) (1.5 * w - 2.5) + k * (w + 10), splitY, 55, 55);

    bypassButton.setBounds (crossoverHigh.getRight() + 70, crossoverHigh.getY() - 5, 45, 20);

    const int gainY = (int) (crossoverLow.getBottom() - 27.5);

    for (int k = 0; k < 4; ++k)
        gainKnobs[(size_t) k]->setBounds ((int) (w - 7.5) + k * (w + 10), gainY, 55, 55);

    for (int c = 1; c <= numBands; ++c)
        for (int r = 0; r < FilterGraph::numRows; ++r)
            getCell (r, c).setBounds ((int) (15 + (c - 1) * (w + 10) + pitchX / 2), gainLow.getBottom() + 30 + r * pitchY, w, h);

    // This reads the bounds of a cell placed by the loop above, so that loop must run first.
    const int knobY = (int) (getCell (3, 4).getBottom() + 26);
    const int volumeX = (int) (gainLow.getX() - 0.25 * w + 13.75);
    auto& stageCell = getCell (3, 1);
    // Mute and solo take the places of the clear and bypass buttons of column 1's last cell, moved
    // one row down into the stage box that paint() draws below the column.
    const auto muteArea = stageCell.getClearButton().getBounds() + stageCell.getPosition() + juce::Point<int> (0, pitchY);
    const auto soloArea = stageCell.getBypassButton().getBounds() + stageCell.getPosition() + juce::Point<int> (0, pitchY);

    for (int band = 0; band < numBands; ++band)
    {
        // Each band is shifted one column pitch, w + 10, to the right.
        const int dx = band * (w + 10);
        volumeKnobs[(size_t) band].setBounds (volumeX + dx, knobY, 27, 27);
        panKnobs[(size_t) band].setBounds ((int) (volumeX + 0.4 * w) + dx, knobY, 27, 27);
        muteButtons[(size_t) band].setBounds (muteArea + juce::Point<int> (dx, 0));
        soloButtons[(size_t) band].setBounds (soloArea + juce::Point<int> (dx, 0));
    }

    for (int r = 0; r < FilterGraph::numRows; ++r)
        getCell (r, 5).setBounds (15 + r * pitchX, getHeight() - h - 15, w, h);
}

void GraphMatrix::paint (juce::Graphics& g)
{
    g.fillAll (background);

    const auto in0 = getCell (0, 0).getBounds();
    const auto out3 = getCell (3, 5).getBounds();
    // The pitch is measured from the laid-out cells, so the drawing follows whatever resized()
    // placed.
    const int pitchX = getCell (1, 0).getX() - in0.getX();

    g.setColour (textColour);
    g.drawText ("IN", 0, in0.getY(), in0.getX(), in0.getHeight(), juce::Justification::centred);
    g.drawText ("OUT", out3.getRight(), out3.getY(), getWidth() - out3.getRight(), out3.getHeight(), juce::Justification::centred);

    // A 3 px bar centred on y; when x2 is left of x1 it has zero width.
    auto connector = [&g] (int x1, int x2, int y) { g.fillRect (juce::Rectangle<int> (x1, y - 1, juce::jmax (0, x2 - x1), 3)); };

    // The input box, and the input row feeding it.
    const auto inputBox = in0.translated (-pitchX, 0);
    drawBoxFrame (g, inputBox);
    g.setColour (frameInner);
    connector (inputBox.getRight(), in0.getX(), in0.getCentreY());

    for (int r = 0; r < 3; ++r)
        connector (getCell (r, 0).getRight(), getCell (r + 1, 0).getX(), in0.getCentreY());

    // The output box, fed by the output row.
    const auto outputBox = out3.translated (pitchX, 0);
    drawBoxFrame (g, outputBox);
    g.setColour (frameInner);

    for (int r = 0; r < 3; ++r)
        connector (getCell (r, 5).getRight(), getCell (r + 1, 5).getX(), out3.getCentreY());

    connector (out3.getRight(), outputBox.getX(), out3.getCentreY());

    // The crossover box.
    const auto first = getCell (0, 1).getBounds();
    const juce::Rectangle<int> crossoverBox (first.getX(), crossoverLow.getY() - 15,
                                             getCell (0, 4).getRight() - first.getX(), (int) (1.5 * crossoverLow.getHeight() + 30));
    drawBoxFrame (g, crossoverBox);
    g.setColour (frameInner);
    g.setFont (20.0f);
    g.drawText ("X-Over", juce::Rectangle<int> (crossoverBox.getX() + 10, crossoverBox.getY() + 10,
                                                gainLow.getBounds().getCentreX() - crossoverBox.getX() - 10,
                                                gainLow.getY() - crossoverBox.getY() - 10),
                juce::Justification::centred);

    // From the end of the input row down into the crossover box.
    const auto in3 = getCell (3, 0).getBounds();
    // The feed turns halfway between the bottom of the input row and the top of the crossover box.
    const float turnY = (float) (in0.getBottom() + crossoverBox.getY()) * 0.5f;
    juce::Path feed;
    feed.startNewSubPath ((float) in3.getRight(), (float) in3.getCentreY());
    feed.lineTo ((float) in3.getRight() + 5.0f, (float) in3.getCentreY());
    feed.lineTo ((float) in3.getRight() + 5.0f, turnY);
    feed.lineTo ((float) crossoverBox.getX() - 5.0f, turnY);
    feed.lineTo ((float) crossoverBox.getX() - 5.0f, (float) crossoverBox.getCentreY());
    feed.lineTo ((float) crossoverBox.getX(), (float) crossoverBox.getCentreY());
    g.strokePath (feed, juce::PathStrokeType (3.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));

    // Each split between the two bands it divides.
    const float v = (float) (crossoverLow.getHeight() / 2);
    for (int k = 0; k < 3; ++k)
    {
        // Split k lies between gain knobs k and k + 1 and is joined to both.
        const auto split = splitKnobs[(size_t) k]->getBounds().toFloat();
        const auto below = gainKnobs[(size_t) k]->getBounds().toFloat(), above = gainKnobs[(size_t) k + 1]->getBounds().toFloat();
        g.drawLine (split.getX(), split.getY() + v, below.getRight(), below.getY() + 0.7f * v, 3.0f);
        g.drawLine (split.getRight(), split.getY() + v, above.getX(), above.getY() + 0.7f * v, 3.0f);
    }

    // The band columns: rows joined top to bottom, each ending in its column stage, and
    // the stages summed into the output row.
    int busY = 0;

    for (int c = 1; c <= numBands; ++c)
    {
        g.setColour (frameInner);
        const auto top = getCell (0, c).getBounds();
        g.fillRect (top.getCentreX() - 1, crossoverBox.getBottom(), 3, juce::jmax (0, top.getY() - crossoverBox.getBottom()));

        for (int r = 0; r < FilterGraph::numRows; ++r)
        {
            const auto cell = getCell (r, c).getBounds();
            g.fillRect (cell.getCentreX() - 1, cell.getBottom(), 3, 15);
        }

        const auto last = getCell (3, c).getBounds();
        const auto stage = last.translated (0, last.getHeight() + 15);
        drawBoxFrame (g, stage);

        // busY is overwritten for each column, and the last column's value is the one the output
        // bus uses below.
        busY = (stage.getBottom() + getCell (0, 5).getY()) / 2;
        g.setColour (frameInner);
        g.fillRect (stage.getCentreX() - 1, stage.getBottom(), 3, juce::jmax (0, busY - stage.getBottom()));

        g.setColour (textColour);
        g.setFont (9.0f);
        const auto& volume = volumeKnobs[(size_t) c - 1];
        const auto& pan = panKnobs[(size_t) c - 1];
        // These scale labels are fixed text matching the ranges set in the constructor (-100..+12
        // dB and plus or minus 90 degrees) and must change with them.
        g.drawText ("-100", volume.getX() - 14, volume.getBottom() - 10, 20, 10, juce::Justification::centred);
        g.drawText ("+12", volume.getRight() - 4, volume.getBottom() - 10, 20, 10, juce::Justification::centred);
        g.drawText ("-90", pan.getX() - 14, pan.getBottom() - 10, 20, 10, juce::Justification::centred);
        g.drawText ("+90", pan.getRight() - 6, pan.getBottom() - 10, 20, 10, juce::Justification::centred);
    }

    const auto out0 = getCell (0, 5).getBounds();
    g.setColour (frameInner);
    // The bus runs left from the last column to x = 10, down the left edge, and into the first
    // cell of the output row.
    g.fillRect (10, busY - 1, getCell (0, numBands).getBounds().getCentreX() - 10, 3);
    g.fillRect (10, busY - 1, 3, juce::jmax (0, out0.getCentreY() - busY + 2));
    g.fillRect (10, out0.getCentreY() - 1, out0.getX() - 10, 3);

    g.setColour (textColour);
    g.setFont (10.0f);
    g.drawText ("v1.2.3", getWidth() - 60, getHeight() - 14, 55, 12, juce::Justification::centredRight);
}

} // namespace varnibox
