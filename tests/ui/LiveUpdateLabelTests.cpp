#include "ui/LiveUpdateLabel.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

using varnibox::LiveUpdateLabel;
using varnibox::test::pumpMessages;

struct CountingListener : juce::TextEditor::Listener
{
    void textEditorTextChanged (juce::TextEditor& e) override { ++changes; lastText = e.getText(); }
    int changes = 0;
    juce::String lastText;
};

struct LabelEvents : juce::Label::Listener
{
    void labelTextChanged (juce::Label*) override {}
    void editorShown (juce::Label*, juce::TextEditor&) override { ++shown; }
    void editorHidden (juce::Label*, juce::TextEditor&) override { ++hidden; }
    int shown = 0, hidden = 0;
};

// The label's editor closes as soon as the label is without keyboard focus, so it lives in a
// window on the screen, as in the editor.
struct OnScreen
{
    explicit OnScreen (juce::Component& c)
    {
        window.setBounds (50, 50, 200, 60);
        c.setBounds (10, 10, 120, 24);
        window.addAndMakeVisible (c);
        window.addToDesktop (0);
        window.setVisible (true);
        window.toFront (true);
        pumpMessages (50);
    }

    ~OnScreen() { window.removeAllChildren(); }

    juce::Component window;
};


// Other test programs open windows on the same X server and take its keyboard focus, which
// closes a label's editor. A run that lost its editor on the way says so and is tried again.
TEST (LiveUpdateLabel, ListenerHearsEveryKeystrokeOnlyWhileTheEditorIsOpen)
{
    struct Outcome { bool undisturbed = true; int changesAfterTyping = 0, changesAfterClosing = 0, changesAfterReopening = 0;
                     juce::String lastText, textAfterClosing; int shown = 0, hidden = 0; };

    const auto attempt = []
    {
        Outcome o;
        CountingListener listener;
        LabelEvents labelEvents;
        LiveUpdateLabel label (&listener);
        label.addListener (&labelEvents);
        OnScreen screen (label);

        const auto typeIfOpen = [&] (const juce::String& text)
        {
            if (auto* editor = label.getCurrentTextEditor())
            {
                editor->insertTextAtCaret (text);
                pumpMessages (30);      // the editor reports changes through a posted message
            }
            o.undisturbed = o.undisturbed && label.getCurrentTextEditor() != nullptr;
        };

        label.showEditor();
        typeIfOpen ("a");
        typeIfOpen ("b");
        o.changesAfterTyping = listener.changes;
        o.lastText = listener.lastText;

        label.hideEditor (false);
        pumpMessages (30);
        o.changesAfterClosing = listener.changes;
        o.textAfterClosing = label.getText();

        // Opened again it registers once, not twice: one keystroke, one call.
        label.showEditor();
        typeIfOpen ("c");
        o.changesAfterReopening = listener.changes;
        label.hideEditor (true);

        o.shown = labelEvents.shown;
        o.hidden = labelEvents.hidden;
        label.removeListener (&labelEvents);
        return o;
    };

    auto o = attempt();
    for (int retry = 0; retry < 5 && ! o.undisturbed; ++retry)
        o = attempt();

    ASSERT_TRUE (o.undisturbed) << "the editor kept closing: another window took the focus every time";
    EXPECT_EQ (o.changesAfterTyping, 2);
    EXPECT_EQ (o.lastText, "ab");
    EXPECT_EQ (o.changesAfterClosing, 2);
    EXPECT_EQ (o.textAfterClosing, "ab");
    EXPECT_EQ (o.changesAfterReopening, 3);

    // The label's own listeners are not told about the editor.
    EXPECT_EQ (o.shown, 0);
    EXPECT_EQ (o.hidden, 0);
}

TEST (LiveUpdateLabel, WithoutAListenerEditsLikeAPlainLabel)
{
    // As above, a run whose editor closed before the typing is tried again.
    for (int tries = 0; tries < 6; ++tries)
    {
        LiveUpdateLabel label (nullptr);
        OnScreen screen (label);
        label.showEditor();

        auto* editor = label.getCurrentTextEditor();
        if (editor == nullptr)
            continue;

        editor->insertTextAtCaret ("xyz");
        pumpMessages (30);
        label.hideEditor (false);
        EXPECT_EQ (label.getText(), "xyz");
        return;
    }

    FAIL() << "the editor kept closing: another window took the focus every time";
}


// Inside a host's window the window's focus can come after the click that opened the editor;
// JUCE then gives the keyboard back to the control that had it when the window lost it,
// without telling the editor. The open editor still gets the keys typed next. Runs on a
// display of its own, where no other test takes the keyboard away.
TEST (LiveUpdateLabelOnTheDesktop, OpenEditorKeepsTheKeysWhenItsWindowGetsTheFocusBackLate)
{
    if (std::getenv ("VARNIBOX_OWN_DISPLAY") == nullptr)
        GTEST_SKIP() << "needs a display of its own (on_own_display.sh)";

    CountingListener listener;
    LiveUpdateLabel label (&listener);
    label.setEditable (true, false, false);
    juce::TextButton other ("other");
    OnScreen screen (label);
    other.setBounds (140, 10, 50, 24);
    screen.window.addAndMakeVisible (other);

    auto* peer = screen.window.getPeer();
    ASSERT_NE (peer, nullptr);
    ASSERT_TRUE (varnibox::test::pumpUntil ([&] { screen.window.toFront (true); return peer->isFocused(); }, 5000));
    other.grabKeyboardFocus();
    ASSERT_TRUE (other.hasKeyboardFocus (false));

    // The host takes the window's focus; then a click opens the editor, which takes the
    // window's focus again at once; the window's own focus notice arrives after that.
    peer->handleFocusLoss();
    label.showEditor();
    auto* editor = label.getCurrentTextEditor();
    ASSERT_NE (editor, nullptr);
    peer->handleFocusGain();

    EXPECT_TRUE (varnibox::test::pumpUntil ([&] { return editor->hasKeyboardFocus (false); }, 2000));
    peer->handleKeyPress (juce::KeyPress ('x', {}, 'x'));
    pumpMessages (30);
    ASSERT_EQ (label.getCurrentTextEditor(), editor);
    EXPECT_EQ (editor->getText(), "x");
    EXPECT_EQ (listener.lastText, "x");
}

} // namespace
