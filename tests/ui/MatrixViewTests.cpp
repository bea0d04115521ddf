// The matrix view: which parameter each control drives, the crossover's split order and
// bypass, mute and solo, following the graph and the host, gestures, and the layout.

#include "tests/ui/MatrixTestRig.h"
#include "processor/StateChunk.h"

#include <map>
#include <vector>

namespace varnibox::test
{
namespace
{

using ParameterValues = std::map<std::pair<AudioProcessorGraph::Node*, int>, float>;

// Collects the normalised 0..1 value of every parameter of every node in the graph, keyed by node
// pointer and parameter index; nodes without a processor are skipped.
ParameterValues allParameters (MatrixRig& rig)
{
    ParameterValues values;

    for (auto* n : rig.doc().getGraph().getNodes())
        if (auto* p = n->getProcessor())
            for (auto* param : p->getParameters())
                values[{ n, param->getParameterIndex() }] = param->getValue();

    return values;
}

// Reports each key of the later snapshot that is new or whose value differs by any amount, since
// floats are compared exactly; keys found only in the earlier snapshot, such as those of a removed
// node, are not reported.
std::vector<std::pair<AudioProcessorGraph::Node*, int>> changed (const ParameterValues& before, const ParameterValues& after)
{
    std::vector<std::pair<AudioProcessorGraph::Node*, int>> result;

    for (auto& [key, value] : after)
        if (before.count (key) == 0 || before.at (key) != value)
            result.push_back (key);

    return result;
}

// Returns the normalised value, not the unit value. The tests read index 1 as the low split, 0 as
// mid, 2 as high, and 3 to 6 as the gains of bands 0 to 3.
float crossoverValue (MatrixRig& rig, int index)
{
    return rig.doc().findNodeByName ("Crossover")->getProcessor()->getParameters()[index]->getValue();
}

// Parameter 2 of a column stage is its mute, as the first test shows; a value of 1 means muted and
// 0 means open, read for the four bands in order.
std::vector<float> mutes (MatrixRig& rig)
{
    std::vector<float> m;
    for (int band = 0; band < 4; ++band)
        m.push_back (rig.matrix->findColumnStage (band)->getProcessor()->getParameters()[2]->getValue());
    return m;
}

// The lit buttons can differ from the mute parameters: a solo mutes the other bands' parameters
// without lighting their mute buttons.
std::vector<bool> muteButtons (MatrixRig& rig)
{
    std::vector<bool> m;
    for (int band = 0; band < 4; ++band)
        m.push_back (rig.matrix->getMuteButton (band).getToggleState());
    return m;
}

// triggerClick only posts the click as a message, so the pump lets the click's handler run before
// the caller checks anything.
void click (juce::Button& b)
{
    b.triggerClick();
    pumpMessages (20);
}

// Each control changes exactly one parameter of exactly one node: the crossover's for the
// knobs in the crossover box, its own column stage's for a column's controls.
TEST (MatrixView, EachControlDrivesItsOwnParameter)
{
    MatrixRig rig;
    // Lets messages posted while the rig was built be handled, so they cannot turn up inside a
    // case's before/after snapshots.
    pumpMessages (20);
    auto& m = *rig.matrix;
    auto* crossover = rig.doc().findNodeByName ("Crossover").get();

    // Each case holds a name for the failure trace, the action, the one node expected to change
    // and the index of its one changed parameter.
    struct Case { const char* what; std::function<void()> act; AudioProcessorGraph::Node* node; int index; };
    // Low moves down and high moves up, away from their neighbours, so the ordering rule cannot
    // change a second parameter; the mid step needs high to sit more than 0.05 above mid.
    std::vector<Case> cases = {
        { "crossoverLow",  [&] { m.getSplitKnob (0).setValue (m.getSplitKnob (0).getValue() - 0.05, juce::sendNotificationSync); }, crossover, 1 },
        { "crossoverMid",  [&] { m.getSplitKnob (1).setValue (m.getSplitKnob (1).getValue() + 0.05, juce::sendNotificationSync); }, crossover, 0 },
        { "crossoverHigh", [&] { m.getSplitKnob (2).setValue (m.getSplitKnob (2).getValue() + 0.05, juce::sendNotificationSync); }, crossover, 2 },
    };

    for (int band = 0; band < 4; ++band)
    {
        // Fetched once per band here; the lambdas capture band by value because they run after the
        // loop, when a reference to the loop variable would dangle.
        auto* stage = m.findColumnStage (band).get();
        // Gain knobs drive the crossover, not the column stage: band 0 writes parameter 3 and band
        // 3 writes parameter 6.
        cases.push_back ({ "gain",   [&m, band] { m.getGainKnob (band).setValue (0.8, juce::sendNotificationSync); }, crossover, 3 + band });
        cases.push_back ({ "volume", [&m, band] { m.getVolumeKnob (band).setValue (-6.0, juce::sendNotificationSync); }, stage, 0 });
        cases.push_back ({ "pan",    [&m, band] { m.getPanKnob (band).setValue (0.5, juce::sendNotificationSync); }, stage, 1 });
        cases.push_back ({ "mute",   [&m, band] { click (m.getMuteButton (band)); }, stage, 2 });
    }

    // All cases run in turn on the same rig, so earlier changes remain; each diff compares only
    // the snapshots taken around its own action.
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto before = allParameters (rig);
        c.act();
        const auto diff = changed (before, allParameters (rig));
        // ASSERT ends the whole test at the first case that changes zero or several parameters, so
        // later cases are not run.
        ASSERT_EQ (diff.size(), 1u);
        EXPECT_EQ (diff[0].first, c.node);
        EXPECT_EQ (diff[0].second, c.index);
    }

    // The knobs show the parameters in their own units.
    auto* stage = m.findColumnStage (3)->getProcessor();
    // After the loop, band 3 holds volume -6 and pan 0.5; get() returns unit values, which shows
    // that those knobs pass dB and pan units straight through rather than 0..1.
    EXPECT_NEAR (dynamic_cast<juce::AudioParameterFloat*> (stage->getParameters()[0])->get(), -6.0f, 0.01f);
    EXPECT_NEAR (dynamic_cast<juce::AudioParameterFloat*> (stage->getParameters()[1])->get(), 0.5f, 0.01f);
}

// Moving one split knob pushes the others so that low <= mid <= high always holds, in
// the knobs and in the crossover's parameters.
TEST (MatrixView, SplitFrequenciesStayInOrder)
{
    MatrixRig rig;
    auto& m = *rig.matrix;
    auto check = [&]
    {
        // The split knobs hold normalised values, so they are compared with getValue() directly,
        // within about one percent.
        const float low = crossoverValue (rig, 1), mid = crossoverValue (rig, 0), high = crossoverValue (rig, 2);
        EXPECT_LE (low, mid);
        EXPECT_LE (mid, high);
        EXPECT_NEAR (m.getSplitKnob (0).getValue(), low, 0.011);
        EXPECT_NEAR (m.getSplitKnob (1).getValue(), mid, 0.011);
        EXPECT_NEAR (m.getSplitKnob (2).getValue(), high, 0.011);
    };

    // Raising low to 0.9 must push mid (index 0) and high (index 2) up to 0.9 with it.
    m.getSplitKnob (0).setValue (0.9, juce::sendNotificationSync);
    EXPECT_NEAR (crossoverValue (rig, 0), 0.9f, 0.011f);
    EXPECT_NEAR (crossoverValue (rig, 2), 0.9f, 0.011f);
    check();

    // Lowering high to 0.1 then drags low (index 1) and mid (index 0) down to 0.1.
    m.getSplitKnob (2).setValue (0.1, juce::sendNotificationSync);
    EXPECT_NEAR (crossoverValue (rig, 1), 0.1f, 0.011f);
    EXPECT_NEAR (crossoverValue (rig, 0), 0.1f, 0.011f);
    check();

    // The fixed seed makes the 200 random moves repeat identically on every run, so a failure can
    // be reproduced.
    juce::Random random (20261214);

    for (int i = 0; i < 200; ++i)
    {
        // Any of the three knobs is set to anywhere in [0, 1), which often crosses a neighbour and
        // makes it push.
        m.getSplitKnob (random.nextInt (3)).setValue (random.nextDouble(), juce::sendNotificationSync);
        pumpMessages (1);
        check();
    }
}

// The bypass button toggles the crossover node's bypass, and while it is bypassed all three split
// knobs and all four gain knobs are disabled.
TEST (MatrixView, CrossoverBypassAndTheKnobsFollowIt)
{
    MatrixRig rig;
    auto& m = *rig.matrix;
    auto crossover = rig.doc().findNodeByName ("Crossover");

    auto knobsEnabled = [&] (bool enabled)
    {
        for (int k = 0; k < 3; ++k) EXPECT_EQ (m.getSplitKnob (k).isEnabled(), enabled);
        for (int k = 0; k < 4; ++k) EXPECT_EQ (m.getGainKnob (k).isEnabled(), enabled);
    };

    click (m.getBypassButton());
    EXPECT_TRUE (crossover->isBypassed());
    knobsEnabled (false);

    click (m.getBypassButton());
    EXPECT_FALSE (crossover->isBypassed());
    knobsEnabled (true);

    // A restored state that bypasses the crossover, and one that does not.
    for (const bool bypassed : { true, false })
    {
        // The node is set directly, as a restored state would set it, and the view is then told to
        // reread the graph.
        crossover->setBypassed (bypassed);
        m.updateFromGraph();
        EXPECT_EQ (m.getBypassButton().getToggleState(), bypassed);
        knobsEnabled (! bypassed);
    }
}

// Mute and solo as click sequences; "edit" changes the network in between, which makes
// the view refresh from the graph.
TEST (MatrixView, MuteAndSoloSequences)
{
    // Tokens are S or M with a 1-based band number, or "edit"; each case expects normalised mute
    // values and mute-button lights, for example "S2" mutes bands 1, 3 and 4 and lights no mute
    // button.
    struct Case { const char* sequence; std::vector<float> mutes; std::vector<bool> muteButtons; };
    // Other examples: "M3 S3" shows that soloing a muted band unmutes it and puts out its light;
    // "M1 S2 S2" and "M4 S2 edit S2" show that releasing a solo brings back the earlier mutes,
    // even across a refresh.
    const Case cases[] = {
        { "S2",          { 1, 0, 1, 1 }, { false, false, false, false } },
        { "S2 S2",       { 0, 0, 0, 0 }, { false, false, false, false } },
        { "S1 S2 S2",    { 0, 1, 1, 1 }, { false, false, false, false } },
        { "M3 S3",       { 1, 1, 0, 1 }, { false, false, false, false } },
        { "M1 S2 S2",    { 1, 0, 0, 0 }, { true, false, false, false } },
        { "S2 edit S2",  { 0, 0, 0, 0 }, { false, false, false, false } },
        { "M4 S2 edit S2", { 0, 0, 0, 1 }, { false, false, false, true } },
        { "S1 S2 edit S1 S2", { 0, 0, 0, 0 }, { false, false, false, false } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.sequence);
        // A fresh rig for each case keeps its mutes and solos apart from those of the other cases.
        MatrixRig rig;
        // Registers a plug-in named "Echo" with the fake format; each "edit" puts it into cell (2,
        // 2), and the pump lets the view refresh.
        const auto echo = rig.fake->add ({ "Echo" });

        for (auto step : juce::StringArray::fromTokens (c.sequence, " ", {}))
        {
            if (step == "edit")
            {
                rig.doc().addPluginToCell (echo, 2, 2);
                pumpMessages (30);
                continue;
            }

            // "S2" gives a trailing value of 2, which is band index 1.
            const int band = step.getTrailingIntValue() - 1;
            click (step.startsWith ("S") ? rig.matrix->getSoloButton (band) : rig.matrix->getMuteButton (band));
        }

        EXPECT_EQ (mutes (rig), c.mutes);
        EXPECT_EQ (muteButtons (rig), c.muteButtons);
    }
}

// Host automation and learn-mapped changes reach the knobs and buttons without a change
// message of the graph.
TEST (MatrixView, FollowsParameterChangesFromElsewhere)
{
    // Writes parameters the way a host would, through setValueNotifyingHost, and waits for the
    // view to catch up on its own.
    MatrixRig rig;
    auto& m = *rig.matrix;
    auto* stage = m.findColumnStage (1)->getProcessor();
    auto* crossover = rig.doc().findNodeByName ("Crossover")->getProcessor();

    auto* volume = dynamic_cast<juce::RangedAudioParameter*> (stage->getParameters()[0]);
    // convertTo0to1 turns -12 dB into the normalised value that setValueNotifyingHost expects.
    volume->setValueNotifyingHost (volume->convertTo0to1 (-12.0f));
    stage->getParameters()[2]->setValueNotifyingHost (1.0f);
    // Crossover parameter 4 is the gain of band 1, by the 3 + band mapping above.
    crossover->getParameters()[4]->setValueNotifyingHost (0.75f);

    // The volume knob shows dB, so it must come to read -12; the gain knob shows the normalised
    // 0.75 unchanged.
    EXPECT_TRUE (pumpUntil ([&] { return std::abs (m.getVolumeKnob (1).getValue() + 12.0) < 0.01; }, 2000));
    EXPECT_TRUE (pumpUntil ([&] { return m.getMuteButton (1).getToggleState(); }, 2000));
    EXPECT_TRUE (pumpUntil ([&] { return std::abs (m.getGainKnob (1).getValue() - 0.75) < 0.01; }, 2000));
}

/** Counts the change gestures a processor reports. */
struct GestureCounter final : public juce::AudioProcessorListener
{
    // Only the begin and end callbacks record anything, keeping the parameter index of each in the
    // order it arrived.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { begins.push_back (index); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override   { ends.push_back (index); }
    std::vector<int> begins, ends;
};

// Builds a mouse event at p inside c, with c as both event and origin component, pressure 1, one
// click, and the press fixed at (13, 13), the centre of a 27-pixel knob.
juce::MouseEvent mouseAt (juce::Component& c, juce::Point<float> p, juce::ModifierKeys mods, juce::Time downTime)
{
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p, mods, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                             &c, &c, juce::Time::getCurrentTime(), { 13.0f, 13.0f }, downTime, 1, false);
}

// A knob drag is one gesture on its parameter, so that hosts record automation properly.
TEST (MatrixView, KnobDragIsOneGesture)
{
    MatrixRig rig;
    auto& knob = rig.matrix->getVolumeKnob (2);
    auto* stage = rig.matrix->findColumnStage (2)->getProcessor();
    GestureCounter counter;
    stage->addListener (&counter);

    const auto down = juce::Time::getCurrentTime();
    const auto left = juce::ModifierKeys::leftButtonModifier;
    // An upward drag of 33 pixels from the centre raises the value from its 0 dB start, in two
    // separate drag steps.
    knob.mouseDown (mouseAt (knob, { 13.0f, 13.0f }, left, down));
    knob.mouseDrag (mouseAt (knob, { 13.0f, 0.0f }, left, down));
    knob.mouseDrag (mouseAt (knob, { 13.0f, -20.0f }, left, down));
    // The value label is visible while the drag is still under way.
    EXPECT_TRUE (rig.matrix->getValueLabel().isVisible());
    // Release is sent with no buttons held, which ends the drag.
    knob.mouseUp (mouseAt (knob, { 13.0f, -20.0f }, {}, down));

    stage->removeListener (&counter);
    // Two drag steps still make exactly one begin and one end, both for parameter 0, the volume.
    EXPECT_EQ (counter.begins, std::vector<int> { 0 });
    EXPECT_EQ (counter.ends, std::vector<int> { 0 });
    EXPECT_GT (knob.getValue(), 0.0);
    EXPECT_NEAR (dynamic_cast<juce::AudioParameterFloat*> (stage->getParameters()[0])->get(), (float) knob.getValue(), 0.01f);
}

// A double click returns a knob to its parameter's default; the value label speaks the
// column knobs' units.
TEST (MatrixView, DoubleClickResetsAndTheLabelShowsUnits)
{
    MatrixRig rig;
    auto& m = *rig.matrix;

    struct Case { const char* what; juce::Slider* knob; double away, home; };
    // Each knob is moved away to a value and must return to its default after a double click: gain
    // to 0.5 normalised, volume to 0 dB, pan to 0.
    const Case cases[] = {
        { "gain",   &m.getGainKnob (2),   0.9,  0.5 },
        { "volume", &m.getVolumeKnob (1), -40.0, 0.0 },
        { "pan",    &m.getPanKnob (3),    1.0,  0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        c.knob->setValue (c.away, juce::sendNotificationSync);
        c.knob->mouseDoubleClick (mouseAt (*c.knob, { 13.0f, 13.0f }, juce::ModifierKeys::leftButtonModifier, juce::Time::getCurrentTime()));
        EXPECT_NEAR (c.knob->getValue(), c.home, 1.0e-6);
    }

    // The volume reset reaches the parameter as well as the knob.
    EXPECT_NEAR (dynamic_cast<juce::AudioParameterFloat*> (m.findColumnStage (1)->getProcessor()->getParameters()[0])->get(), 0.0f, 0.01f);
    // 0 dB sits at exactly half of the volume knob's travel.
    EXPECT_NEAR (m.getVolumeKnob (0).valueToProportionOfLength (0.0), 0.5, 1.0e-6);

    struct Text { juce::Slider* knob; double value; const char* text; };
    // Text uses one decimal: -3.26 rounds to "-3.3 dB". Pan values are radians shown as degrees,
    // so -pi/4 gives "-45.0 deg" and pi/2 gives "90.0 deg".
    const Text texts[] = {
        { &m.getVolumeKnob (0), -3.26, "-3.3 dB" },
        { &m.getVolumeKnob (0), 12.0, "12.0 dB" },
        { &m.getPanKnob (0), -juce::MathConstants<double>::halfPi / 2, "-45.0 deg" },
        { &m.getPanKnob (0), juce::MathConstants<double>::halfPi, "90.0 deg" },
    };

    for (const auto& t : texts)
        EXPECT_EQ (t.knob->getTextFromValue (t.value), t.text);
}

// A state read rebuilds the network before the view hears of it: the controls must write
// into the new nodes, never into the ones that were destroyed.
TEST (MatrixView, ControlsReachTheNewNetworkAfterAStateRead)
{
    MatrixRig rig;
    juce::MemoryBlock state;
    // Round-trips the processor's own state, which rebuilds the network with new nodes.
    rig.filter->getStateInformation (state);
    rig.filter->setStateInformation (state.getData(), (int) state.getSize());

    // No message pumped: the view has not refreshed yet.
    rig.matrix->getVolumeKnob (0).setValue (-20.0, juce::sendNotificationSync);
    rig.matrix->getGainKnob (0).setValue (0.2, juce::sendNotificationSync);
    // Soloing band 4 must mute bands 1 to 3 of the new network, giving {1, 1, 1, 0}.
    click (rig.matrix->getSoloButton (3));

    // The stage is looked up after the writes, so it is the new network's stage that is checked.
    auto* stage = rig.matrix->findColumnStage (0)->getProcessor();
    EXPECT_NEAR (dynamic_cast<juce::AudioParameterFloat*> (stage->getParameters()[0])->get(), -20.0f, 0.01f);
    EXPECT_NEAR (crossoverValue (rig, 3), 0.2f, 0.011f);
    EXPECT_EQ (mutes (rig), (std::vector<float> { 1, 1, 1, 0 }));
}

// A lit solo belongs to the network it was pressed for. A preset, an A/B swap or the host's
// state brings a new network with its own mutes: the view shows them and no solo, and a
// release of the old solo (pressed before the view heard of the new network) unmutes nothing.
TEST (MatrixView, ASoloDoesNotOutliveTheNetworkItWasPressedFor)
{
    using Restore = std::function<void()>;
    // capture records the current state and returns an action that brings it back later, in one of
    // three ways the network can be replaced.
    struct Kind { const char* name; std::function<Restore (MatrixRig&)> capture; };
    const Kind kinds[] = {
        { "host state", [] (MatrixRig& rig) -> Restore
          {
              // Held by shared_ptr so that the copyable std::function keeps the block alive after
              // capture returns.
              auto block = std::make_shared<juce::MemoryBlock>();
              rig.filter->getStateInformation (*block);
              return [&rig, block] { rig.filter->setStateInformation (block->getData(), (int) block->getSize()); };
          } },
        { "A/B swap", [] (MatrixRig& rig) -> Restore
          {
              // Copies the current state to the stored side, so that the later swap brings it
              // back.
              rig.filter->getStateChunk().copyCurrentToStoredSide();
              return [&rig] { rig.filter->swapStoredState(); };
          } },
        { "preset", [] (MatrixRig& rig) -> Restore
          {
              // The graph's XML is owned by a shared_ptr so the restore lambda stays copyable for
              // std::function.
              std::shared_ptr<juce::XmlElement> xml (rig.doc().createXml());
              return [&rig, xml] { rig.doc().restoreFromXml (*xml); };
          } },
    };

    const auto setMute = [] (MatrixRig& rig, int band, float value)
    {
        rig.matrix->findColumnStage (band)->getProcessor()->getParameters()[2]->setValueNotifyingHost (value);
    };

    const auto soloButtons = [] (MatrixRig& rig)
    {
        std::vector<bool> lit;
        for (int band = 0; band < 4; ++band)
            lit.push_back (rig.matrix->getSoloButton (band).getToggleState());
        return lit;
    };

    for (const bool releasedBeforeTheViewHeard : { false, true })
    {
        for (const auto& kind : kinds)
        {
            SCOPED_TRACE (std::string (kind.name) + (releasedBeforeTheViewHeard ? ", released at once" : ", view refreshed"));
            MatrixRig rig;
            pumpMessages (20);

            setMute (rig, 1, 1.0f);                  // the state to come mutes band 2
            const auto restore = kind.capture (rig);
            // Unmuting after the capture makes the current network differ from the one that will
            // be restored.
            setMute (rig, 1, 0.0f);
            // Waits until the view shows the unmute, so the solo below starts from the view's true
            // picture.
            ASSERT_TRUE (pumpUntil ([&] { return ! rig.matrix->getMuteButton (1).getToggleState(); }, 2000));

            click (rig.matrix->getSoloButton (0));
            // Soloing band 1 mutes bands 2 to 4.
            ASSERT_EQ (mutes (rig), (std::vector<float> { 0, 1, 1, 1 }));

            restore();
            // The restored state brings its own mutes, with only band 2 muted, replacing those of
            // the solo.
            ASSERT_EQ (mutes (rig), (std::vector<float> { 0, 1, 0, 0 }));

            if (releasedBeforeTheViewHeard)
            {
                // As a press does: the button toggles, then its click runs.
                auto& solo = rig.matrix->getSoloButton (0);
                // Calls the handler directly with no pump in between, so it runs before the view
                // has heard of the new network.
                solo.setToggleState (false, juce::dontSendNotification);
                solo.onClick();
                EXPECT_EQ (mutes (rig), (std::vector<float> { 0, 1, 0, 0 }));
            }

            // After the pump, the view must show no lit solo and the restored network's band 2
            // mute.
            pumpMessages (50);
            EXPECT_EQ (soloButtons (rig), (std::vector<bool> { false, false, false, false }));
            EXPECT_EQ (muteButtons (rig), (std::vector<bool> { false, true, false, false }));
            EXPECT_EQ (mutes (rig), (std::vector<float> { 0, 1, 0, 0 }));

            // The view's buttons act on the new network as they show it.
            click (rig.matrix->getSoloButton (2));
            // A solo followed by a release on the new network must give back exactly its own
            // mutes, {0, 1, 0, 0}.
            click (rig.matrix->getSoloButton (2));
            EXPECT_EQ (mutes (rig), (std::vector<float> { 0, 1, 0, 0 }));
        }
    }
}

// The graph points its key target at the matrix for as long as the matrix exists, and the matrix
// clears it when it is destroyed.
TEST (MatrixView, IsTheKeyTargetWhileItExists)
{
    MatrixRig rig;
    EXPECT_EQ (rig.doc().keyTargetComponent, rig.matrix.get());
    rig.matrix.reset();
    EXPECT_EQ (rig.doc().keyTargetComponent, nullptr);
}

// Positions at the rig's 850 by 620 size. Cells are 156 wide and step 166 pixels along x per
// index: 181 to 679 over three steps. Rows step 63 pixels down: 212 to 401.
TEST (MatrixView, LayoutAtTheEditorSize)
{
    MatrixRig rig;
    auto& m = *rig.matrix;

    struct Case { const char* what; juce::Component* c; juce::Rectangle<int> bounds; };
    const Case cases[] = {
        { "input cell 0",  &m.getCell (0, 0),      { 181, 15, 156, 48 } },
        { "input cell 3",  &m.getCell (3, 0),      { 679, 15, 156, 48 } },
        { "crossoverLow",  &m.getSplitKnob (0),    { 231, 100, 55, 55 } },
        { "crossoverHigh", &m.getSplitKnob (2),    { 563, 100, 55, 55 } },
        { "bypass",        &m.getBypassButton(),   { 688, 95, 45, 20 } },
        { "gainLow",       &m.getGainKnob (0),     { 148, 127, 55, 55 } },
        { "gainHigh",      &m.getGainKnob (3),     { 646, 127, 55, 55 } },
        { "cell 1:0",      &m.getCell (0, 1),      { 98, 212, 156, 48 } },
        { "cell 4:3",      &m.getCell (3, 4),      { 596, 401, 156, 48 } },
        { "volume 1",      &m.getVolumeKnob (0),   { 122, 475, 27, 27 } },
        { "pan 1",         &m.getPanKnob (0),      { 184, 475, 27, 27 } },
        { "volume 4",      &m.getVolumeKnob (3),   { 620, 475, 27, 27 } },
        { "mute 1",        &m.getMuteButton (0),   { 232, 471, 15, 15 } },
        { "solo 1",        &m.getSoloButton (0),   { 232, 490, 15, 15 } },
        { "solo 4",        &m.getSoloButton (3),   { 730, 490, 15, 15 } },
        { "output cell 0", &m.getCell (0, 5),      { 15, 557, 156, 48 } },
        { "output cell 3", &m.getCell (3, 5),      { 513, 557, 156, 48 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (c.c->getBounds(), c.bounds) << c.what;

    // The picture: background, a cell's frame rings, and the crossover box's.
    const auto image = m.createComponentSnapshot (m.getLocalBounds(), true, 1.0f);
    // RGB channels must each lie within 8 of the expected colour; alpha is ignored.
    auto near = [] (juce::Colour a, juce::uint32 b)
    {
        const juce::Colour e (b);
        return std::abs (a.getRed() - e.getRed()) <= 8 && std::abs (a.getGreen() - e.getGreen()) <= 8 && std::abs (a.getBlue() - e.getBlue()) <= 8;
    };
    EXPECT_TRUE (near (image.getPixelAt (5, 200), 0xff233b57));
    // (182, 16) lies one pixel inside input cell 0, which starts at (181, 15), and (185, 19) lies
    // four pixels inside it, so the two checks test different frame rings.
    EXPECT_TRUE (near (image.getPixelAt (182, 16), 0xff282828));
    EXPECT_TRUE (near (image.getPixelAt (185, 19), 0xff808080));
    EXPECT_TRUE (near (image.getPixelAt (99, 86), 0xff282828));
}

} // namespace
} // namespace varnibox::test
