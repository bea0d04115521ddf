#pragma once

#include <juce_events/juce_events.h>

#include <cstdlib>

namespace varnibox::fuzz
{

/** Points HOME at a fresh temporary folder, so the stores a processor opens never touch
    the user's own, then starts JUCE with this thread as the message thread. */
inline void startJuceInTemporaryHome()
{
    char pattern[] = "/tmp/varnibox-fuzz-XXXXXX";
    if (const char* home = ::mkdtemp (pattern))
        ::setenv ("HOME", home, 1);

    // Never shut down: the fuzzer leaves through exit(), after JUCE's own statics are gone.
    juce::initialiseJuce_GUI();
}

/** Lets change messages and asynchronous updates run, so they do not pile up. */
inline void dispatchPendingMessages()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
}

} // namespace varnibox::fuzz
