#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace varnibox
{

/** A label whose in-place editor reports every keystroke: while the editor is open, the
    listener given at construction is one of its TextEditor listeners, so it sees the text
    change as the user types rather than when editing ends. The label's own Label::Listener
    objects get no editor-shown or editor-hidden calls.

    An open editor keeps the keyboard until it loses it for real. Inside a host's window, the
    window's focus may arrive after the click that opened the editor, and JUCE then hands the
    keyboard back to the control that had it before the window lost it, without telling the
    editor: the editor would stay open, with its caret, and get no keys.  [[ message_thread ]]
*/
class LiveUpdateLabel : public juce::Label,
                        private juce::FocusChangeListener
{
public:
    /** `listener` may be null (then the label behaves as a plain label while editing); it is
        not owned and must outlive any open editor of this label. */
    explicit LiveUpdateLabel (juce::TextEditor::Listener* listener);
    ~LiveUpdateLabel() override;

protected:
    void editorShown (juce::TextEditor*) override;
    void editorAboutToBeHidden (juce::TextEditor*) override;
    void focusOfChildComponentChanged (FocusChangeType) override;

private:
    void globalFocusChanged (juce::Component*) override;

    juce::TextEditor::Listener* const listener;
    bool editorLostFocus = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LiveUpdateLabel)
};

} // namespace varnibox
