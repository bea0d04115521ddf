#pragma once

#include "processor/PresetsStore.h"
#include "base/ProcessStores.h"
#include "processor/QuadrixFilter.h"
#include "graph/FilterGraph.h"
#include "tests/processor/EngineTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace varnibox::test
{

/** A mouse click as a list or button receives it, without a real pointer. */
inline juce::MouseEvent makeClick (juce::Component& target, bool rightButton, int numberOfClicks = 1)
{
    const auto mods = rightButton ? juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier)
                                  : juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier);
    const juce::Point<float> at (5.0f, 5.0f);
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at, mods, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                             &target, &target, now, at, now, numberOfClicks, false);
}

/** The top-level windows titled `title` (alerts, dialogs) now on the desktop. */
inline juce::Array<juce::AlertWindow*> alertsTitled (const juce::String& title)
{
    juce::Array<juce::AlertWindow*> found;
    auto& desktop = juce::Desktop::getInstance();

    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i)))
            if (alert->getName() == title)
                found.add (alert);

    return found;
}

/** Closes every alert window (as its Escape would) and lets their completions run. */
inline void dismissAlerts()
{
    auto& desktop = juce::Desktop::getInstance();

    for (int i = desktop.getNumComponents(); --i >= 0;)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i)))
            alert->exitModalState (0);

    pumpMessages (50);
}

/** What the user does in a list: choose an item, then the message loop runs. */
inline void choose (juce::ComboBox& box, int id)
{
    box.setSelectedId (id, juce::sendNotificationSync);
    pumpMessages (30);
}

/** A click on a button, then the message loop runs. */
inline void press (juce::Button& b)
{
    b.triggerClick();
    pumpMessages (30);
}

} // namespace varnibox::test
