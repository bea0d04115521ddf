#pragma once

#include <juce_core/juce_core.h>

namespace varnibox
{

/** The handful of constants in which the two editions (and the two bitnesses) differ.

    Each deliverable picks its edition once, in its plug-in factory, and hands it to
    the processor; the shared code reads everything edition-specific from here.
*/
struct Edition
{
    juce::String productName;           // "Varnibox" / "VarniboxSynth"
    bool isSynth = false;               // the network gets MIDI input and output nodes
    juce::String pluginCode;            // four-character plug-in code
    int bridgePort = 0;                 // where the bridge program listens for this edition
    juce::String settingsStoreName;     // process-wide settings store, shared by both editions
    juce::String presetsStoreName;      // per edition and bitness
    juce::String legacySettingsFile;    // the other host product's list, relative to the user's app-data folder
    juce::String bridgeSettingsStoreName;
    juce::String bridgeProgramName;     // inside the "VELK" app-data folder
    juce::String scanWorkerName;        // inside the "VELK" app-data folder

    static const Edition& effect();
    static const Edition& instrument();
};

} // namespace varnibox
