#include "ui/LiveUpdateLabel.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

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

void type (juce::Label& label, const juce::String& text)
{
    auto* editor = label.getCurrentTextEditor();
    ASSERT_NE (editor, nullptr);
    editor->insertTextAtCaret (text);
    pumpMessages (30);      // the editor reports changes through a posted message
}

TEST (LiveUpdateLabel, ListenerHearsEveryKeystrokeOnlyWhileTheEditorIsOpen)
{
    CountingListener listener;
    LabelEvents labelEvents;
    LiveUpdateLabel label (&listener);
    label.addListener (&labelEvents);
    OnScreen screen (label);

    label.showEditor();
    type (label, "a");
    type (label, "b");
    EXPECT_EQ (listener.changes, 2);
    EXPECT_EQ (listener.lastText, "ab");

    label.hideEditor (false);
    pumpMessages (30);
    EXPECT_EQ (listener.changes, 2);
    EXPECT_EQ (label.getText(), "ab");

    // Opened again it registers once, not twice: one keystroke, one call.
    label.showEditor();
    type (label, "c");
    EXPECT_EQ (listener.changes, 3);
    label.hideEditor (true);

    // The label's own listeners are not told about the editor.
    EXPECT_EQ (labelEvents.shown, 0);
    EXPECT_EQ (labelEvents.hidden, 0);
    label.removeListener (&labelEvents);
}

TEST (LiveUpdateLabel, WithoutAListenerEditsLikeAPlainLabel)
{
    LiveUpdateLabel label (nullptr);
    OnScreen screen (label);
    label.showEditor();
    type (label, "xyz");
    label.hideEditor (false);
    EXPECT_EQ (label.getText(), "xyz");
}

} // namespace
