#pragma once

// Shared by the bridge client's tests: switching the diagnostic log on and reading it.

#include "outofprocess/BridgeLog.h"

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <sys/stat.h>

namespace varnibox::test
{

/** Points XDG_RUNTIME_DIR into this test's HOME, so the audio pipes of the test and of any
    bridge it starts (which inherits it) go away with HOME, even after a killed bridge. */
inline void keepAudioPipesInTestHome()
{
    const auto dir = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("run");
    ::mkdir (dir.getFullPathName().toRawUTF8(), 0700);
    ::setenv ("XDG_RUNTIME_DIR", dir.getFullPathName().toRawUTF8(), 1);
}

inline void switchBridgeLogOn (bool on = true)
{
    const auto file = bridgeSettingsOptions().getDefaultFile();
    file.getParentDirectory().createDirectory();
    file.replaceWithText (juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"writeBridgeLogs\" val=\"")
                          + (on ? "1" : "0") + "\"/>\n</PROPERTIES>\n");
    refreshBridgeLogSetting();
}

/** The log's texts, without their time stamps and the header. */
inline juce::StringArray bridgeLogTexts()
{
    juce::StringArray lines, texts;
    lines.addLines (bridgeLogFile().loadFileAsString());

    for (auto& l : lines)
        if (l.length() > 14 && l.substring (0, 13).containsOnly ("0123456789") && l[13] == ' ')
            texts.add (l.substring (14));

    return texts;
}

inline bool bridgeLogHas (const juce::String& text)
{
    return bridgeLogTexts().contains (text);
}

} // namespace varnibox::test
