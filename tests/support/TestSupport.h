#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace varnibox::test
{

/** Runs the message loop on this (the message) thread for about `ms` milliseconds. */
void pumpMessages (int ms);

/** Runs the message loop until `done` returns true or `timeoutMs` passes; says which. */
bool pumpUntil (const std::function<bool()>& done, int timeoutMs);

/** The temporary home folder this test process runs in (fresh for every process). */
juce::File testHome();

/** Where CMake put a built artefact, from the definitions the test target was given. */
juce::File buildArtefact (const char* path);

/** Copies a built companion program (e.g. VARNIBOX_COMPANION_Relaybox) into this test's
    HOME as ~/.config/VELK/<name>, executable by the user only, where the system starts it.
    Returns the installed file, or File() when the copy failed. */
juce::File installCompanion (const char* builtPath, const juce::String& name);

} // namespace varnibox::test
