#pragma once

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace varnibox::fuzz
{

/** Points HOME at a fresh temporary folder, so the stores a processor opens never touch
    the user's own, then starts JUCE with this thread as the message thread. The folder is
    made under TMPDIR when set (tests/fuzz/run.sh points it at its own work folder, removed
    even after a crash) and removed at exit. */
inline void startJuceInTemporaryHome()
{
    static std::string home;
    const char* base = std::getenv ("TMPDIR");
    std::string pattern = std::string (base != nullptr && *base != 0 ? base : "/tmp") + "/varnibox-fuzz-XXXXXX";

    if (const char* made = ::mkdtemp (pattern.data()))
    {
        home = made;
        ::setenv ("HOME", made, 1);

        // Plain std::filesystem: by then JUCE's own statics may be gone.
        std::atexit ([] { std::error_code ignored; std::filesystem::remove_all (home, ignored); });
    }

    // Never shut down: the fuzzer leaves through exit(), after JUCE's own statics are gone.
    juce::initialiseJuce_GUI();
}

/** Lets change messages and asynchronous updates run, so they do not pile up. */
inline void dispatchPendingMessages()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
}

} // namespace varnibox::fuzz
