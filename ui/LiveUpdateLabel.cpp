#include "ui/LiveUpdateLabel.h"

namespace varnibox
{

LiveUpdateLabel::LiveUpdateLabel (juce::TextEditor::Listener* l) : juce::Label ({}, {}), listener (l) {}

LiveUpdateLabel::~LiveUpdateLabel() = default;

void LiveUpdateLabel::editorShown (juce::TextEditor* editor)
{
    // The editor's listener list ignores a second registration of the same listener.
    if (listener != nullptr && editor != nullptr)
        editor->addListener (listener);
}

void LiveUpdateLabel::editorAboutToBeHidden (juce::TextEditor* editor)
{
    if (listener != nullptr && editor != nullptr)
        editor->removeListener (listener);
}

} // namespace varnibox
