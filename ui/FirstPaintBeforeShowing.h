#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace varnibox
{

/** Has the standalone program's main window painted once before it first shows.

    JUCE makes that window (and puts it where it stood last) before our editor is in it, and
    shows it later: so the editor, once it lies in the window, waits for the window to turn
    visible, which JUCE tells before it maps the native window, and has it painted then
    (WindowPlacement::paintBeforeShowing says why). Left to JUCE, the first paint came after
    the window showed, and on a busy machine the window then went to the screen's corner and
    the program saved that place, so that every later start opened there too.

    Windows of ours are painted before they show by their own code, and a plug-in's editor
    lies in its host's window: this does something only in the standalone program.
    [[ message_thread ]] */
class FirstPaintBeforeShowing final : private juce::ComponentListener
{
public:
    explicit FirstPaintBeforeShowing (juce::Component& content);
    ~FirstPaintBeforeShowing() override;

    /** Call from the content's parentHierarchyChanged(). */
    void contentMoved();

private:
    void componentVisibilityChanged (juce::Component&) override;
    void componentBeingDeleted (juce::Component&) override;
    void stopWatching();

    juce::Component& content;
    juce::Component* window = nullptr;     // the top-level window watched
    bool painted = false;

    JUCE_DECLARE_NON_COPYABLE (FirstPaintBeforeShowing)
};

} // namespace varnibox
