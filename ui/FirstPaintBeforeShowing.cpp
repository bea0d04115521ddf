/*
 * Watches for the top-level window that holds the content to turn visible, and then, once only,
 * has its peer painted through WindowPlacement::paintBeforeShowing. contentMoved() picks the
 * window to watch each time the content's parents change. The listener lets go of that window
 * after the paint or when the window is deleted, and painted makes every later call do nothing.
 */
#include "ui/FirstPaintBeforeShowing.h"

#include "ui/WindowPlacement.h"

namespace varnibox
{

FirstPaintBeforeShowing::FirstPaintBeforeShowing (juce::Component& c) : content (c) {}

FirstPaintBeforeShowing::~FirstPaintBeforeShowing()
{
    stopWatching();
}

void FirstPaintBeforeShowing::contentMoved()
{
    if (painted || ! juce::JUCEApplicationBase::isStandaloneApp())
        return;

    auto* top = content.getTopLevelComponent();

    // The window already being watched: keep listening to it.
    if (top == window)
        return;

    stopWatching();

    // Shown already (or not a window of its own yet): nothing to do before it shows.
    if (top == &content || ! top->isOnDesktop() || top->isVisible())
        return;

    window = top;
    window->addComponentListener (this);
}

void FirstPaintBeforeShowing::componentVisibilityChanged (juce::Component& c)
{
    if (&c != window || ! c.isVisible())
        return;

    painted = true;
    stopWatching();

    if (auto* peer = c.getPeer())
        WindowPlacement::paintBeforeShowing (*peer);
}

void FirstPaintBeforeShowing::componentBeingDeleted (juce::Component& c)
{
    if (&c == window)
        stopWatching();
}

void FirstPaintBeforeShowing::stopWatching()
{
    if (window != nullptr)
        window->removeComponentListener (this);

    window = nullptr;
}

} // namespace varnibox
