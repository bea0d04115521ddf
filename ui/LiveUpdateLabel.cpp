#include "ui/LiveUpdateLabel.h"

namespace varnibox
{

LiveUpdateLabel::LiveUpdateLabel (juce::TextEditor::Listener* l) : juce::Label ({}, {}), listener (l) {}

LiveUpdateLabel::~LiveUpdateLabel()
{
    juce::Desktop::getInstance().removeFocusChangeListener (this);
}

void LiveUpdateLabel::editorShown (juce::TextEditor* editor)
{
    // The editor's listener list ignores a second registration of the same listener.
    if (listener != nullptr && editor != nullptr)
        editor->addListener (listener);

    editorLostFocus = false;
    juce::Desktop::getInstance().addFocusChangeListener (this);
}

void LiveUpdateLabel::editorAboutToBeHidden (juce::TextEditor* editor)
{
    juce::Desktop::getInstance().removeFocusChangeListener (this);

    if (listener != nullptr && editor != nullptr)
        editor->removeListener (listener);
}

void LiveUpdateLabel::focusOfChildComponentChanged (FocusChangeType)
{
    // Told at once when the editor loses the keyboard in the ordinary way (it then closes,
    // later): a focus handed elsewhere without this call took the keyboard behind its back.
    if (getCurrentTextEditor() != nullptr && ! hasKeyboardFocus (true))
        editorLostFocus = true;
}

void LiveUpdateLabel::globalFocusChanged (juce::Component*)
{
    auto* editor = getCurrentTextEditor();

    if (editor != nullptr && ! editorLostFocus && editor->isShowing() && ! editor->hasKeyboardFocus (true))
        editor->grabKeyboardFocus();
}

} // namespace varnibox
